#include "image/image.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/pictures.h"
#include "testing/testing.h"

namespace veltrano::image {
namespace {

namespace fs = std::filesystem;

// A 48 x 32 RGB picture of four flat quadrants, easy to recognise after lossy coding.
cv::Mat quadrants_rgb() {
  cv::Mat rgb(32, 48, CV_8UC3);
  rgb(cv::Rect(0, 0, 24, 16)).setTo(cv::Scalar(220, 30, 40));
  rgb(cv::Rect(24, 0, 24, 16)).setTo(cv::Scalar(20, 200, 60));
  rgb(cv::Rect(0, 16, 24, 16)).setTo(cv::Scalar(30, 40, 210));
  rgb(cv::Rect(24, 16, 24, 16)).setTo(cv::Scalar(240, 230, 20));
  return rgb;
}

void write_rgb_with_opencv(const fs::path& path, const cv::Mat& rgb, const std::vector<int>& params = {}) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imwrite(path.string(), bgr, params)) << path;
}

// Largest channel difference at the centres of the four quadrants (away
// from the edges that lossy chroma subsampling smears).
int quadrant_centre_difference(const cv::Mat& decoded) {
  const cv::Mat expected = quadrants_rgb();
  int worst = 0;
  for (const cv::Point p : {cv::Point(12, 8), cv::Point(36, 8), cv::Point(12, 24), cv::Point(36, 24)}) {
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(decoded.at<cv::Vec3b>(p)[c] - expected.at<cv::Vec3b>(p)[c]));
    }
  }
  return worst;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

int max_difference(const cv::Mat& a, const cv::Mat& b) {
  double max_value = 0;
  const cv::Mat diff = cv::abs(a - b) + cv::abs(b - a);
  cv::minMaxLoc(diff.reshape(1), nullptr, &max_value);
  return static_cast<int>(max_value);
}

// --- GIF fixtures written with giflib's encoder --------------------------

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<GifByteType> indices;  // row-major, width * height
  bool interlace = false;
  std::vector<GifColorType> local_palette;  // empty: use the global one
  std::optional<int> transparent_index;
};

ColorMapObject* make_map(const std::vector<GifColorType>& colours) {
  int count = 2;
  while (count < static_cast<int>(colours.size())) count *= 2;
  std::vector<GifColorType> padded = colours;
  padded.resize(count, GifColorType{0, 0, 0});
  return GifMakeMapObject(count, padded.data());
}

void write_gif(const fs::path& path, int screen_w, int screen_h, int background,
               const std::vector<GifColorType>& palette, const std::vector<GifFrame>& frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr) << GifErrorString(error);
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = make_map(palette);
  ASSERT_EQ(EGifPutScreenDesc(gif, screen_w, screen_h, 8, background, global), GIF_OK);
  GifFreeMapObject(global);
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 10, NO_TRANSPARENT_COLOR};
    if (f.transparent_index) gcb.TransparentColor = *f.transparent_index;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext), GIF_OK);
    ColorMapObject* local = f.local_palette.empty() ? nullptr : make_map(f.local_palette);
    ASSERT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local), GIF_OK);
    if (local != nullptr) GifFreeMapObject(local);
    std::vector<int> rows;
    if (f.interlace) {
      const int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int r = offsets[pass]; r < f.height; r += steps[pass]) rows.push_back(r);
    } else {
      for (int r = 0; r < f.height; ++r) rows.push_back(r);
    }
    for (int r : rows) {
      std::vector<GifByteType> line(f.indices.begin() + r * f.width, f.indices.begin() + (r + 1) * f.width);
      ASSERT_EQ(EGifPutLine(gif, line.data(), f.width), GIF_OK);
    }
  }
  ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK) << GifErrorString(error);
}

GifFrame full_frame(int w, int h, GifByteType (*index_at)(int x, int y)) {
  GifFrame f;
  f.width = w;
  f.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.indices.push_back(index_at(x, y));
  return f;
}

const std::vector<GifColorType> kPalette = {
    {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}, {200, 100, 50}};

cv::Vec3b rgb_of(int index) {
  return {kPalette[index].Red, kPalette[index].Green, kPalette[index].Blue};
}

// --- decoding -------------------------------------------------------------

TEST(DecodeTest, EveryStillImageExtensionDecodesToRgb) {
  testing::Scratch scratch;
  const cv::Mat expected = quadrants_rgb();
  struct Case {
    std::string name;
    std::vector<int> params;
    int tolerance;
  };
  const Case cases[] = {
      {"a.jpg", {cv::IMWRITE_JPEG_QUALITY, 95}, 8},
      {"a.jpeg", {cv::IMWRITE_JPEG_QUALITY, 95}, 8},
      {"a.png", {}, 0},
      {"a.bmp", {}, 0},
      {"a.webp", {cv::IMWRITE_WEBP_QUALITY, 101}, 0},  // above 100: lossless
      {"a.tiff", {}, 0},
      {"a.tif", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_rgb_with_opencv(scratch / c.name, expected, c.params);
    const ImagePtr img = decode_image(scratch / c.name);
    ASSERT_FALSE(img->is_grey());
    ASSERT_EQ(img->width(), 48);
    ASSERT_EQ(img->height(), 32);
    if (c.tolerance == 0) {
      EXPECT_EQ(max_difference(img->mat(), expected), 0);
    } else {
      EXPECT_LE(quadrant_centre_difference(img->mat()), c.tolerance);
    }
  }
}

TEST(DecodeTest, GifGivesPaletteColoursInRgb) {
  testing::Scratch scratch;
  const GifFrame frame = full_frame(7, 5, [](int x, int y) { return GifByteType((x + y) % 6); });
  write_gif(scratch / "a.gif", 7, 5, 0, kPalette, {frame});
  const ImagePtr img = decode_image(scratch / "a.gif");
  ASSERT_EQ(img->width(), 7);
  ASSERT_EQ(img->height(), 5);
  ASSERT_EQ(img->channels(), 3);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(img->mat().at<cv::Vec3b>(y, x), rgb_of((x + y) % 6));
}

TEST(DecodeTest, AnimatedGifGivesItsFirstFrame) {
  testing::Scratch scratch;
  const GifFrame first = full_frame(6, 4, [](int, int) { return GifByteType(1); });
  const GifFrame second = full_frame(6, 4, [](int, int) { return GifByteType(3); });
  write_gif(scratch / "anim.gif", 6, 4, 0, kPalette, {first, second});
  const ImagePtr img = decode_image(scratch / "anim.gif");
  ASSERT_EQ(img->width(), 6);
  ASSERT_EQ(img->height(), 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(img->mat().at<cv::Vec3b>(y, x), rgb_of(1));

  // Damage after the first frame does not matter: only the first is read.
  const std::string bytes = read_file(scratch / "anim.gif");
  write_file(scratch / "cut.gif", bytes.substr(0, bytes.size() - 6));
  EXPECT_EQ(decode_image(scratch / "cut.gif")->mat().at<cv::Vec3b>(3, 5), rgb_of(1));
}

// GIFs that ffmpeg makes (animated, with an optimised palette or its fixed
// 8-bit one) decode to ffmpeg's own first frame, pixel for pixel; decoding the
// file with a sink and decoding its bytes from memory give the same pixels,
// and the sink sees the whole file, the frames after the first included.
TEST(DecodeTest, FfmpegMadeGifsDecodeToTheirFirstFrameWhateverTheReading) {
  testing::Scratch scratch;
  struct Case {
    std::string name;
    std::vector<std::string> make;
  };
  const Case cases[] = {
      {"palette.gif",
       {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-filter_complex",
        "split[a][b];[a]palettegen[p];[b][p]paletteuse"}},
      {"rgb8.gif", {"-f", "lavfi", "-i", "mandelbrot=size=97x61:rate=5", "-t", "1", "-pix_fmt", "rgb8"}},
      {"still.gif", {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-pix_fmt", "rgb8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path gif = scratch / c.name;
    std::vector<std::string> make = c.make;
    make.push_back(gif.string());
    testing::run_ffmpeg(make);
    const fs::path raw = scratch / (c.name + ".rgb");
    testing::run_ffmpeg({"-i", gif.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});

    const ImagePtr img = decode_image(gif);
    const std::string pixels = read_file(raw);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(img->width()) * img->height() * 3);
    const cv::Mat expected(img->height(), img->width(), CV_8UC3, const_cast<char*>(pixels.data()));
    EXPECT_EQ(max_difference(img->mat(), expected), 0);

    const std::string bytes = read_file(gif);
    std::string seen;
    const ImagePtr hashed = decode_image(gif, [&seen](std::span<const unsigned char> piece) {
      seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    EXPECT_TRUE(seen == bytes) << seen.size() << " of " << bytes.size() << " bytes seen";
    EXPECT_EQ(max_difference(hashed->mat(), expected), 0);
    const ImagePtr from_memory = decode_image_bytes(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), gif.string());
    EXPECT_EQ(max_difference(from_memory->mat(), expected), 0);
  }
}

// A GIF costs what its first image needs: it is decoded from pieces as they
// arrive and the rest of the file is never waited for. Fed through a pipe
// whose writer holds it open after the whole GIF, the decoding ends while
// the pipe is still open.
TEST(DecodeTest, GifIsDecodedWithoutReadingPastItsFirstImage) {
  testing::Scratch scratch;
  const GifFrame first = full_frame(6, 4, [](int x, int) { return GifByteType(x % 3); });
  const GifFrame second = full_frame(6, 4, [](int, int) { return GifByteType(3); });
  write_gif(scratch / "anim.gif", 6, 4, 0, kPalette, {first, second});
  const std::string bytes = read_file(scratch / "anim.gif");
  const fs::path pipe = scratch / "stream.gif";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> decoded{false};
  std::atomic<bool> closed{false};
  std::thread writer([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    if (fd < 0) return;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "short write";
    // A reader that waits for the end of the file is let go after a minute.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!decoded && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    closed = true;
    ::close(fd);
  });
  std::optional<ImagePtr> img;
  try {
    img = decode_image(pipe);
  } catch (const ImageError& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_FALSE(closed) << "the decoding waited for the end of the file";
  decoded = true;
  writer.join();
  ASSERT_TRUE(img.has_value());
  for (int x = 0; x < 6; ++x) EXPECT_EQ((*img)->mat().at<cv::Vec3b>(3, x), rgb_of(x % 3));
}

// A first frame smaller than the logical screen lands at its offset on a
// canvas of the screen's size filled with the background colour.
TEST(DecodeTest, GifFrameSmallerThanScreenIsPlacedOnBackground) {
  testing::Scratch scratch;
  GifFrame frame = full_frame(3, 2, [](int x, int) { return GifByteType(x == 0 ? 2 : 3); });
  frame.left = 4;
  frame.top = 1;
  write_gif(scratch / "small.gif", 8, 5, 5, kPalette, {frame});
  const ImagePtr img = decode_image(scratch / "small.gif");
  ASSERT_EQ(img->width(), 8);
  ASSERT_EQ(img->height(), 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 4 && x < 7 && y >= 1 && y < 3;
      const cv::Vec3b want = inside ? rgb_of(x == 4 ? 2 : 3) : rgb_of(5);
      EXPECT_EQ(img->mat().at<cv::Vec3b>(y, x), want) << x << "," << y;
    }
  }
}

TEST(DecodeTest, GifLocalPaletteInterlaceAndTransparencyKeepStoredColours) {
  testing::Scratch scratch;
  GifFrame frame = full_frame(5, 11, [](int, int y) { return GifByteType(y % 4); });
  frame.interlace = true;
  frame.local_palette = {{1, 2, 3}, {40, 50, 60}, {70, 80, 90}, {10, 20, 30}};
  frame.transparent_index = 3;
  write_gif(scratch / "local.gif", 5, 11, 0, kPalette, {frame});
  const ImagePtr img = decode_image(scratch / "local.gif");
  for (int y = 0; y < 11; ++y) {
    const GifColorType c = frame.local_palette[y % 4];
    EXPECT_EQ(img->mat().at<cv::Vec3b>(y, 2), cv::Vec3b(c.Red, c.Green, c.Blue)) << "row " << y;
  }
}

// Content decides, not the suffix: a GIF named .png and a PNG named .gif.
TEST(DecodeTest, FormatIsRecognisedByContent) {
  testing::Scratch scratch;
  write_gif(scratch / "really_gif.png", 2, 2, 0, kPalette,
            {full_frame(2, 2, [](int, int) { return GifByteType(2); })});
  EXPECT_EQ(decode_image(scratch / "really_gif.png")->mat().at<cv::Vec3b>(1, 1), rgb_of(2));

  write_rgb_with_opencv(scratch / "really_png.png", quadrants_rgb());
  fs::rename(scratch / "really_png.png", scratch / "really_png.gif");
  EXPECT_EQ(max_difference(decode_image(scratch / "really_png.gif")->mat(), quadrants_rgb()), 0);
}

TEST(DecodeTest, PngAlphaIsDroppedWithoutCompositing) {
  testing::Scratch scratch;
  cv::Mat bgra(4, 4, CV_8UC4, cv::Scalar(30, 20, 10, 0));  // RGB (10,20,30), fully transparent
  bgra.at<cv::Vec4b>(0, 0) = {60, 50, 40, 128};
  ASSERT_TRUE(cv::imwrite((scratch / "alpha.png").string(), bgra));
  const ImagePtr img = decode_image(scratch / "alpha.png");
  ASSERT_EQ(img->channels(), 3);
  EXPECT_EQ(img->mat().at<cv::Vec3b>(2, 2), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(img->mat().at<cv::Vec3b>(0, 0), cv::Vec3b(40, 50, 60));
}

TEST(DecodeTest, GreyAndSixteenBitFilesBecomeEightBitRgb) {
  testing::Scratch scratch;
  ASSERT_TRUE(cv::imwrite((scratch / "grey.png").string(), cv::Mat(3, 3, CV_8UC1, cv::Scalar(77))));
  const ImagePtr grey = decode_image(scratch / "grey.png");
  ASSERT_EQ(grey->channels(), 3);
  EXPECT_EQ(grey->mat().at<cv::Vec3b>(1, 1), cv::Vec3b(77, 77, 77));

  cv::Mat deep(3, 3, CV_16UC3, cv::Scalar(0x1000, 0x8000, 0xff00));  // B, G, R
  ASSERT_TRUE(cv::imwrite((scratch / "deep.png").string(), deep));
  const ImagePtr eight = decode_image(scratch / "deep.png");
  ASSERT_EQ(eight->mat().type(), CV_8UC3);
  EXPECT_EQ(eight->mat().at<cv::Vec3b>(1, 1), cv::Vec3b(0xff, 0x80, 0x10));
}

TEST(DecodeTest, MultiPageTiffGivesItsFirstPage) {
  testing::Scratch scratch;
  const std::vector<cv::Mat> pages = {cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3)),
                                      cv::Mat(4, 5, CV_8UC3, cv::Scalar(200, 100, 50))};
  ASSERT_TRUE(cv::imwritemulti((scratch / "pages.tiff").string(), pages));
  const ImagePtr img = decode_image(scratch / "pages.tiff");
  EXPECT_EQ(img->mat().at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
}

// A JPEG stored sideways with EXIF orientation 6 keeps its stored layout.
TEST(DecodeTest, JpegOrientationTagIsNotApplied) {
  testing::Scratch scratch;
  write_rgb_with_opencv(scratch / "plain.jpg", quadrants_rgb(), {cv::IMWRITE_JPEG_QUALITY, 95});
  const std::string jpeg = read_file(scratch / "plain.jpg");
  // APP1 "Exif": big-endian TIFF header, one IFD entry: Orientation (0x0112), SHORT, 1, value 6.
  const std::string app1(
      "\xFF\xE1\x00\x22"
      "Exif\x00\x00"
      "MM\x00\x2A\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
      "\x00\x00\x00\x00",
      36);
  write_file(scratch / "sideways.jpg", jpeg.substr(0, 2) + app1 + jpeg.substr(2));
  // The tag is real: a decoder that honours it turns the picture.
  EXPECT_EQ(cv::imread((scratch / "sideways.jpg").string(), cv::IMREAD_COLOR).size(), cv::Size(32, 48));

  const ImagePtr img = decode_image(scratch / "sideways.jpg");
  ASSERT_EQ(img->width(), 48);
  ASSERT_EQ(img->height(), 32);
  EXPECT_LE(quadrant_centre_difference(img->mat()), 8);
}

TEST(DecodeTest, UndecodableOrMissingFileThrowsNamingTheFile) {
  testing::Scratch scratch;
  write_file(scratch / "text.jpg", "this is not an image");
  write_file(scratch / "empty.png", "");
  write_file(scratch / "cut.gif", "GIF89a\x10\x00");
  const std::string names[] = {"text.jpg", "empty.png", "cut.gif", "missing.png"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    try {
      decode_image(scratch / name);
      ADD_FAILURE() << "no error";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find((scratch / name).string()), std::string::npos) << e.what();
    }
  }
}

TEST(DecodeTest, PathWithUnusualBytesDecodes) {
  testing::Scratch scratch;
  const fs::path odd = scratch / std::string("caf\xE9 -x [1]:\xC3\xA9.png");
  write_rgb_with_opencv(scratch / "plain.png", quadrants_rgb());
  fs::rename(scratch / "plain.png", odd);
  EXPECT_EQ(decode_image(odd)->width(), 48);
}

// --- hostile files: bounded memory and time ---------------------------------

// The message of a file that no decoder reads.
std::string undecodable(const fs::path& path) { return "Cannot decode image file " + path.string(); }

// The ImageError message of decoding `path` ("" when it decodes).
std::string decode_error(const fs::path& path) {
  try {
    decode_image(path);
  } catch (const ImageError& e) {
    return e.what();
  }
  return "";
}

// A GIF of a few dozen bytes may claim a huge canvas through its logical
// screen or its image's offset: above 50 million pixels it is refused before
// the canvas is allocated; at exactly 50 million it still decodes.
TEST(DecodeTest, GifCanvasAboveFiftyMegapixelsIsRefused) {
  testing::Scratch scratch;
  const GifFrame dot = full_frame(1, 1, [](int, int) { return GifByteType(2); });
  GifFrame far_dot = dot;
  far_dot.left = 65535;
  far_dot.top = 65535;
  struct Case {
    std::string name;
    int screen_w, screen_h;
    GifFrame frame;
  };
  const Case refused[] = {
      {"screen.gif", 12000, 12000, dot},
      {"offset.gif", 1, 1, far_dot},
      {"just_over.gif", 10001, 5000, dot},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    write_gif(scratch / c.name, c.screen_w, c.screen_h, 0, kPalette, {c.frame});
    ASSERT_LT(fs::file_size(scratch / c.name), 100u);
    const std::string error = decode_error(scratch / c.name);
    EXPECT_EQ(error.rfind("Cannot decode GIF image " + (scratch / c.name).string() + ": ", 0), 0u) << error;
  }

  write_gif(scratch / "limit.gif", 10000, 5000, 4, kPalette, {dot});
  const ImagePtr img = decode_image(scratch / "limit.gif");
  ASSERT_EQ(img->width(), 10000);
  ASSERT_EQ(img->height(), 5000);
  EXPECT_EQ(img->mat().at<cv::Vec3b>(0, 0), rgb_of(2));
  EXPECT_EQ(img->mat().at<cv::Vec3b>(4999, 9999), rgb_of(4));
}

// OpenCV's decoders refuse a canvas above MAX_DECODED_PIXELS before they
// allocate it (this executable starts with the limit in force, as the
// program does): a 64-byte BMP claiming 16400 x 16400 pixels fails as an
// undecodable file, while the same kind of file at a normal size decodes.
TEST(DecodeTest, OpenCvCanvasAboveThePixelLimitIsRefused) {
  testing::Scratch scratch;
  ASSERT_GT(16400ull * 16400ull, MAX_DECODED_PIXELS);
  testing::write_flat_rle_bmp(scratch / "bomb.bmp", 16400, 16400);
  EXPECT_EQ(decode_error(scratch / "bomb.bmp"), undecodable(scratch / "bomb.bmp"));

  testing::write_flat_rle_bmp(scratch / "flat.bmp", 300, 200);
  const ImagePtr flat = decode_image(scratch / "flat.bmp");
  ASSERT_EQ(flat->width(), 300);
  ASSERT_EQ(flat->height(), 200);
  EXPECT_EQ(flat->mat().at<cv::Vec3b>(199, 299), cv::Vec3b(48, 32, 16));
}

// A file is judged by its first bytes before the rest is read. The files
// here are sparse: zeros match no signature and fail exactly as any
// undecodable file does; a known signature on a file above 2^31 - 1 bytes is
// refused by its size, a GIF's too; a GIF header followed by zeros below that
// size fails as the GIF that it is not, from its first bytes.
TEST(DecodeTest, HugeFilesAreRefusedBeforeTheyAreRead) {
  testing::Scratch scratch;
  struct Case {
    std::string name;
    std::string head;
    std::uintmax_t size;
    std::string prefix;
    std::string suffix;
  };
  const std::uintmax_t gib3 = std::uintmax_t{3} << 30;
  const Case cases[] = {
      {"zeros.jpg", "", gib3, "Cannot decode image file ", ""},
      {"huge.bmp", "BM", gib3, "Image file too large to decode: ", ""},
      {"huge.gif", "GIF89a", gib3, "Image file too large to decode: ", ""},
      {"big.gif", "GIF89a", std::uintmax_t{2047} << 20, "Cannot decode GIF image ", ": Wrong record type detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch / c.name;
    write_file(path, c.head);
    fs::resize_file(path, c.size);
    EXPECT_EQ(decode_error(path), c.prefix + path.string() + c.suffix);
  }
}

// Whatever the suffix, every format that OpenCV writes on this build decodes
// exactly as OpenCV itself reads it: the first-bytes judgement lets every
// format of the decoders through.
TEST(DecodeTest, EveryOpenCvFormatDecodesAsOpenCvReadsIt) {
  testing::Scratch scratch;
  cv::Mat noisy(37, 53, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(noisy, cv::RNG::UNIFORM, 0, 256);
  struct Case {
    std::string ext;
    std::vector<int> params;
  };
  const Case cases[] = {
      {".jpg", {cv::IMWRITE_JPEG_QUALITY, 80}},
      {".png", {}},
      {".bmp", {}},
      {".webp", {cv::IMWRITE_WEBP_QUALITY, 80}},
      {".tiff", {}},
      {".ppm", {}},
      {".pam", {}},
      {".ras", {}},
      {".hdr", {}},
      {".pfm", {}},
      {".jp2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    const fs::path written = scratch / ("written" + c.ext);
    ASSERT_TRUE(cv::imwrite(written.string(), noisy, c.params));
    const cv::Mat bgr = cv::imread(written.string(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_EQ(bgr.type(), CV_8UC3);
    cv::Mat expected;
    cv::cvtColor(bgr, expected, cv::COLOR_BGR2RGB);
    const fs::path renamed = scratch / ("renamed" + c.ext + ".jpg");
    fs::rename(written, renamed);
    const ImagePtr img = decode_image(renamed);
    ASSERT_EQ(img->mat().size(), expected.size());
    EXPECT_EQ(max_difference(img->mat(), expected), 0);
  }
}

// --- encoding -------------------------------------------------------------

TEST(EncodeTest, PngRoundTripsExactlyAndHasNoPhysChunk) {
  testing::Scratch scratch;
  const ImagePtr rgb = make_image(quadrants_rgb());
  encode_png(*rgb, scratch / "out.png");
  EXPECT_EQ(max_difference(decode_image(scratch / "out.png")->mat(), rgb->mat()), 0);
  const std::string bytes = read_file(scratch / "out.png");
  EXPECT_EQ(bytes.find("pHYs"), std::string::npos);
  EXPECT_EQ(encode_png_bytes(*rgb), bytes);

  const ImagePtr grey = make_image(cv::Mat(2, 3, CV_8UC1, cv::Scalar(99)));
  encode_png(*grey, scratch / "grey.png");
  EXPECT_EQ(decode_image(scratch / "grey.png")->mat().at<cv::Vec3b>(1, 2), cv::Vec3b(99, 99, 99));
}

TEST(EncodeTest, JpegKeepsColourOrderAndQualityChangesSize) {
  testing::Scratch scratch;
  cv::Mat noisy(64, 64, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(noisy, cv::RNG::UNIFORM, 0, 256);
  noisy(cv::Rect(0, 0, 32, 32)).setTo(cv::Scalar(250, 10, 10));
  const ImagePtr img = make_image(noisy);
  encode_jpeg(*img, scratch / "q30.jpg", 30);
  encode_jpeg(*img, scratch / "q95.jpg", 95);
  EXPECT_LT(fs::file_size(scratch / "q30.jpg"), fs::file_size(scratch / "q95.jpg"));
  const cv::Vec3b corner = decode_image(scratch / "q95.jpg")->mat().at<cv::Vec3b>(8, 8);
  EXPECT_GT(corner[0], 200);
  EXPECT_LT(corner[2], 60);
}

TEST(EncodeTest, FailuresThrow) {
  testing::Scratch scratch;
  const ImagePtr img = make_image(quadrants_rgb());
  EXPECT_THROW(encode_png(*img, scratch / "no_such_dir" / "x.png"), ImageError);
  EXPECT_THROW(encode_jpeg(*img, scratch / "no_such_dir" / "x.jpg", 75), ImageError);
  EXPECT_THROW(encode_jpeg(*img, scratch / "x.jpg", 0), ImageError);
}

// --- the image type, crop and RGB conversion -------------------------------

TEST(ImageTest, AcceptsOnlyEightBitRgbOrGreyAndOwnsItsPixels) {
  EXPECT_THROW(Image(cv::Mat()), ImageError);
  EXPECT_THROW(Image(cv::Mat(2, 2, CV_8UC4)), ImageError);
  EXPECT_THROW(Image(cv::Mat(2, 2, CV_16UC3)), ImageError);

  cv::Mat big(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  const Image part(big(cv::Rect(2, 2, 4, 3)));
  big.setTo(cv::Scalar(0, 0, 0));
  EXPECT_TRUE(part.mat().isContinuous());
  EXPECT_EQ(part.mat().at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(part.width(), 4);
  EXPECT_EQ(part.height(), 3);
}

TEST(ImageTest, CropTakesTheHalfOpenBox) {
  cv::Mat grey(4, 6, CV_8UC1);
  for (int i = 0; i < 24; ++i) grey.at<uchar>(i / 6, i % 6) = static_cast<uchar>(i);
  const ImagePtr img = make_image(grey);
  const ImagePtr part = crop(*img, Box{1, 2, 4, 4});
  ASSERT_EQ(part->width(), 3);
  ASSERT_EQ(part->height(), 2);
  EXPECT_TRUE(part->is_grey());
  EXPECT_EQ(part->mat().at<uchar>(0, 0), 13);
  EXPECT_EQ(part->mat().at<uchar>(1, 2), 21);

  const Box bad[] = {{0, 0, 0, 4}, {2, 0, 1, 4}, {0, 0, 7, 4}, {-1, 0, 3, 3}, {0, 0, 6, 5}};
  for (const Box& b : bad) EXPECT_THROW(crop(*img, b), ImageError);
}

TEST(ImageTest, ToRgbRepeatsGreyAndKeepsRgbHandle) {
  const ImagePtr rgb = make_image(quadrants_rgb());
  EXPECT_EQ(to_rgb(rgb), rgb);
  const ImagePtr grey = make_image(cv::Mat(2, 2, CV_8UC1, cv::Scalar(42)));
  const ImagePtr converted = to_rgb(grey);
  ASSERT_EQ(converted->channels(), 3);
  EXPECT_EQ(converted->mat().at<cv::Vec3b>(1, 1), cv::Vec3b(42, 42, 42));
}

}  // namespace
}  // namespace veltrano::image

/*
 * Checks the steps that prepare a source image: the texture test that decides whether it is worth
 * searching, and loading, which converts to grey, trims black bars and can also return the file's
 * digest. Small generated matrices feed has_texture directly. The loading tests write real files
 * into a scratch folder and compare the decoded pixels exactly, which is why the pictures are
 * stored without loss.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/grey.h"

#include "precise/engine.h"
#include "testing/testing.h"
#include "util/md5.h"

namespace veltrano::precise::detail {
namespace {

// Builds an image from literal rows. The width comes from the first row, so there must be at least
// one row and all rows must be equally long.
cv::Mat grey(const std::vector<std::vector<int>>& rows) {
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), CV_8UC1);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) m.at<unsigned char>(r, c) = static_cast<unsigned char>(rows[r][c]);
  return m;
}

cv::Mat checkerboard(int h, int w, int a, int b) {
  cv::Mat m(h, w, CV_8UC1);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) m.at<unsigned char>(r, c) = static_cast<unsigned char>((r + c) % 2 ? a : b);
  return m;
}

// Brightness rises by dr per row and dc per column from 10. The steepest use peaks at 10 + 39 * 2
// + 39 * 3 = 205; beyond 255 the cast would wrap and put edges into a ramp that should have none.
cv::Mat ramp(int h, int w, int dr, int dc) {
  cv::Mat m(h, w, CV_8UC1);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) m.at<unsigned char>(r, c) = static_cast<unsigned char>(10 + r * dr + c * dc);
  return m;
}

cv::Mat noise(int h, int w) {
  cv::Mat m(h, w, CV_8UC1);
  cv::RNG rng(42);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// The measure is the variance of the Laplacian over interior pixels. Images under three pixels on
// a side have no interior, a single interior pixel has no variance, and a ramp has a Laplacian of
// zero throughout. The checkerboard shows that strong contrast alone does not count as texture.
TEST(HasTexture, TableOfImages) {
  struct Case {
    std::string name;
    cv::Mat img;
    bool textured;
  };
  const Case cases[] = {
      {"uniform", cv::Mat(50, 60, CV_8UC1, cv::Scalar(128)), false},
      {"two rows", noise(2, 50), false},
      {"two columns", noise(50, 2), false},
      {"3x3 has one interior pixel", noise(3, 3), false},
      {"ramp along rows", ramp(40, 40, 0, 3), false},
      {"ramp along both", ramp(40, 40, 2, 3), false},
      {"checkerboard, strong contrast", checkerboard(30, 30, 0, 255), false},
      // Interior Laplacian values 0, 1, 1, 2: variance exactly 0.5 counts.
      {"variance exactly 0.5", grey({{0, 0, 1, 1, 2, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}), true},
      // Values 0, 1, 1, 1: variance 0.1875.
      {"variance below 0.5", grey({{0, 0, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}), false},
      {"noise", noise(64, 80), true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_texture(c.img), c.textured) << c.name;
}

TEST(LoadSource, GreyConversionAndBarsTrimmed) {
  testing::Scratch scratch;
  // A noisy picture inside black letterbox bars, stored as a lossless PNG (BGR on disk).
  cv::Mat pic(60, 80, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(pic, cv::RNG::UNIFORM, 0, 256);
  cv::Mat framed(100, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  // Rows 20 to 79 hold the picture, which leaves 20 black rows above and 20 below.
  pic.copyTo(framed(cv::Rect(0, 20, 80, 60)));
  const auto framed_path = scratch / "framed.png";
  ASSERT_TRUE(cv::imwrite(framed_path.string(), framed));

  image::ImagePtr src = load_source(framed_path);
  ASSERT_TRUE(src->is_grey());
  EXPECT_EQ(src->width(), 80);
  EXPECT_EQ(src->height(), 60);

  // BT.601 of the picture's RGB pixels, bars gone.
  cv::Mat rgb;
  // OpenCV wrote the matrix as BGR, while grey_from_rgb weights the channels in RGB order; without
  // the swap red and blue would get each other's weights.
  cv::cvtColor(pic, rgb, cv::COLOR_BGR2RGB);
  const cv::Mat expected = image::grey_from_rgb(rgb);
  // A zero maximum difference means that trimming took exactly the bars and no picture row.
  EXPECT_EQ(cv::norm(src->mat(), expected, cv::NORM_INF), 0.0);
}

// The verdicts' keys hash the whole file, also when decoding reads only a part
// of it (an animated GIF's first frame): the digest is the file's MD5, and
// the image is the one load_source gives.
TEST(LoadSource, DigestIsTheWholeFilesMd5) {
  testing::Scratch scratch;
  // Two seconds at 10 frames per second give 20 frames, so the first frame is only a small part of
  // the file's bytes.
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10:duration=2", "-pix_fmt", "rgb8",
                       (scratch / "anim.gif").string()});
  cv::Mat pic(40, 50, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(pic, cv::RNG::UNIFORM, 0, 256);
  ASSERT_TRUE(cv::imwrite((scratch / "noise.png").string(), pic));
  for (const char* name : {"anim.gif", "noise.png"}) {
    SCOPED_TRACE(name);
    const LoadedSource loaded = load_source_with_digest(scratch / name);
    EXPECT_EQ(loaded.bytes_md5, util::md5_file_hex(scratch / name));
    EXPECT_EQ(cv::norm(loaded.image->mat(), load_source(scratch / name)->mat(), cv::NORM_INF), 0.0);
  }
  EXPECT_THROW(load_source_with_digest(scratch / "missing.gif"), image::ImageError);
}

TEST(LoadSource, MissingFileFailsWithTheImageError) {
  testing::Scratch scratch;
  EXPECT_THROW(load_source(scratch / "missing.png"), image::ImageError);
}

}  // namespace
}  // namespace veltrano::precise::detail

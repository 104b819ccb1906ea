#include "image/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"

namespace veltrano::image::detail {

namespace {

// No real GIF comes near this; larger canvases are decompression bombs.
constexpr long long MAX_GIF_PIXELS = 50'000'000;

// giflib's input: the caller's reader, and the error it threw, which must not
// cross giflib's C frames; giflib sees a short read and fails.
struct Input {
  const GifRead* read;
  std::exception_ptr error;
};

int read_input(GifFileType* gif, GifByteType* buffer, int length) {
  auto* input = static_cast<Input*>(gif->UserData);
  if (input->error || length <= 0) return 0;
  try {
    return static_cast<int>((*input->read)(buffer, static_cast<size_t>(length)));
  } catch (...) {
    input->error = std::current_exception();
    return 0;
  }
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

[[noreturn]] void fail(const std::string& name, int error) {
  const char* text = GifErrorString(error);
  throw ImageError("Cannot decode GIF image " + name + ": " +
                   (text != nullptr ? text : "unknown error"));
}

// Skips the data blocks of an extension record.
void skip_extension(GifFileType* gif, const std::string& name) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(name, gif->Error);
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(name, gif->Error);
  }
}

// The palette indices of the current image, rows in display order.
std::vector<GifByteType> read_indices(GifFileType* gif, const std::string& name) {
  const GifImageDesc& desc = gif->Image;
  const int w = desc.Width;
  const int h = desc.Height;
  std::vector<GifByteType> indices(static_cast<size_t>(w) * static_cast<size_t>(h));
  auto read_row = [&](int row) {
    if (DGifGetLine(gif, indices.data() + static_cast<size_t>(row) * w, w) == GIF_ERROR) {
      fail(name, gif->Error);
    }
  };
  if (desc.Interlace) {
    constexpr std::array<int, 4> offsets = {0, 4, 2, 1};
    constexpr std::array<int, 4> steps = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = offsets[pass]; row < h; row += steps[pass]) read_row(row);
    }
  } else {
    for (int row = 0; row < h; ++row) read_row(row);
  }
  return indices;
}

cv::Vec3b palette_colour(const ColorMapObject* map, int index) {
  if (map == nullptr) {
    // No palette at all: show the index as a grey level.
    return {static_cast<uchar>(index), static_cast<uchar>(index), static_cast<uchar>(index)};
  }
  if (index < 0 || index >= map->ColorCount) return {0, 0, 0};
  const GifColorType& c = map->Colors[index];
  return {c.Red, c.Green, c.Blue};
}

// Refuses a canvas of more than MAX_GIF_PIXELS, before its memory is allocated.
void check_size(long long width, long long height, const std::string& name) {
  if (width * height > MAX_GIF_PIXELS) {
    throw ImageError("Cannot decode GIF image " + name + ": too large (" + std::to_string(width) + " x " +
                     std::to_string(height) + ")");
  }
}

// The first image's canvas, its bytes taken from `input`.
cv::Mat decode_first_image(Input& input, const std::string& name) {
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, read_input, &error));
  if (!gif) fail(name, error);

  GifRecordType record = UNDEFINED_RECORD_TYPE;
  for (;;) {
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) fail(name, gif->Error);
    if (record == TERMINATE_RECORD_TYPE) {
      throw ImageError("Cannot decode GIF image " + name + ": it holds no image");
    }
    if (record == EXTENSION_RECORD_TYPE) {
      skip_extension(gif.get(), name);
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      break;
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) fail(name, gif->Error);
  const GifImageDesc desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0) {
    throw ImageError("Cannot decode GIF image " + name + ": empty image");
  }
  const int left = std::max(0, desc.Left);
  const int top = std::max(0, desc.Top);
  const int canvas_w = std::max(gif->SWidth, left + desc.Width);
  const int canvas_h = std::max(gif->SHeight, top + desc.Height);
  // The canvas holds the image: this also bounds the index buffer.
  check_size(canvas_w, canvas_h, name);
  const std::vector<GifByteType> indices = read_indices(gif.get(), name);

  const ColorMapObject* global = gif->SColorMap;
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : global;
  cv::Vec3b background(0, 0, 0);
  if (global != nullptr && gif->SBackGroundColor < global->ColorCount) {
    background = palette_colour(global, gif->SBackGroundColor);
  }

  cv::Mat rgb(canvas_h, canvas_w, CV_8UC3, cv::Scalar(background[0], background[1], background[2]));
  std::array<cv::Vec3b, 256> colours;
  for (int i = 0; i < 256; ++i) colours[i] = palette_colour(map, i);
  for (int y = 0; y < desc.Height; ++y) {
    const GifByteType* src = indices.data() + static_cast<size_t>(y) * desc.Width;
    auto* dst = rgb.ptr<cv::Vec3b>(top + y) + left;
    for (int x = 0; x < desc.Width; ++x) dst[x] = colours[src[x]];
  }
  return rgb;
}

}  // namespace

bool is_gif(const unsigned char* data, size_t size) {
  return size >= 4 && std::memcmp(data, "GIF8", 4) == 0;
}

cv::Mat decode_gif(const GifRead& read, const std::string& name) {
  Input input{&read, nullptr};
  try {
    return decode_first_image(input, name);
  } catch (const ImageError&) {
    // The reader's own error (a read error, a file too large) says more than
    // giflib's report of the short read it caused.
    if (input.error) std::rethrow_exception(input.error);
    throw;
  }
}

}  // namespace veltrano::image::detail

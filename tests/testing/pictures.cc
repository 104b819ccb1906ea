/*
 * Makes image files for tests, either drawn with a seeded generator or assembled byte by byte. The
 * two PNG makers fill a matrix and share one writer; the BMP maker builds its headers by hand,
 * since its claimed size must not depend on the data stored. A file that cannot be written ends in
 * std::runtime_error.
 */
#include "testing/pictures.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace veltrano::testing {
namespace {

// OpenCV picks the format from the file suffix, so the path must end in .png to get a PNG.
void write_png(const std::filesystem::path& path, const cv::Mat& img) {
  if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void draw_shapes(const std::filesystem::path& path, int width, int height, int seed) {
  cv::Mat img(height, width, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::RNG rng(seed);
  for (int i = 0; i < 40; ++i) {
    const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Point b(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    if (i % 2 == 0) {
      cv::rectangle(img, a, b, colour, cv::FILLED);
    } else {
      // The upper end is excluded: a height of 240 gives radii from 5 to 59. The height must be at
      // least 24 for the range to hold a value.
      cv::circle(img, a, rng.uniform(5, height / 4), colour, cv::FILLED);
    }
  }
  write_png(path, img);
}

void draw_noise(const std::filesystem::path& path, int width, int height, int seed) {
  cv::Mat img(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(5, 5), 1.5);
  write_png(path, img);
}

void write_flat_rle_bmp(const std::filesystem::path& path, int width, int height) {
  std::string bytes;
  // Appends the low `size` bytes of `value`, lowest first as BMP wants them: put(40, 4) adds 28 00
  // 00 00 in hex.
  auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::string palette("\x10\x20\x30\x00", 4);  // blue, green, red, unused
  // The length is given because a plain C string would stop at the leading zero byte and come out
  // empty.
  const std::string data("\x00\x01", 2);              // end of bitmap
  // File header, info header and palette take 14 + 40 + 4 = 58 bytes, so the data starts at 58 and
  // the file is 60 bytes long.
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size());
  bytes += "BM";
  put(offset + static_cast<std::uint32_t>(data.size()), 4);
  put(0, 4);
  put(offset, 4);
  put(40, 4);  // BITMAPINFOHEADER
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);  // planes
  put(8, 2);  // bits per pixel
  put(1, 4);  // BI_RLE8
  put(static_cast<std::uint32_t>(data.size()), 4);
  put(2835, 4);
  put(2835, 4);
  put(1, 4);  // colours used
  put(0, 4);
  bytes += palette + data;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace veltrano::testing

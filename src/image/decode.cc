#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/gif.h"
#include "image/image.h"

namespace veltrano::image {

namespace {

// The whole file's bytes; throws ImageError naming the file when it cannot be read.
std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    throw ImageError("Cannot open image file " + path.string() + ": " + std::strerror(errno));
  }
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  const bool failed = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  if (failed) {
    throw ImageError("Cannot read image file " + path.string() + ": " + std::strerror(read_errno));
  }
  return bytes;
}

}  // namespace

ImagePtr decode_image(const std::filesystem::path& path) {
  const std::vector<unsigned char> bytes = read_bytes(path);
  const std::string name = path.string();
  if (detail::is_gif(bytes.data(), bytes.size())) {
    return make_image(detail::decode_gif(bytes.data(), bytes.size(), name));
  }
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw ImageError("Image file too large to decode: " + name);
  }
  cv::Mat bgr;
  if (!bytes.empty()) {
    try {
      const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1,
                           const_cast<unsigned char*>(bytes.data()));
      bgr = cv::imdecode(buffer, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
      bgr.release();
    }
  }
  if (bgr.empty() || bgr.type() != CV_8UC3) {
    throw ImageError("Cannot decode image file " + name);
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return make_image(std::move(rgb));
}

}  // namespace veltrano::image

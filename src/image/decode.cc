#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/gif.h"
#include "image/image.h"

namespace veltrano::image {

namespace {

// OpenCV takes the encoded bytes as one matrix row of int columns.
constexpr size_t MAX_ENCODED_BYTES = static_cast<size_t>(std::numeric_limits<int>::max());

[[noreturn]] void throw_undecodable(const std::string& name) {
  throw ImageError("Cannot decode image file " + name);
}

[[noreturn]] void throw_too_large(const std::string& name) {
  throw ImageError("Image file too large to decode: " + name);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Appends up to `limit` more bytes of `f` to `bytes` (all that is left when
// `limit` is larger); throws ImageError naming the file on a read error.
void read_more(std::FILE* f, size_t limit, std::vector<unsigned char>& bytes, const std::string& name) {
  unsigned char chunk[65536];
  while (limit > 0) {
    const size_t n = std::fread(chunk, 1, std::min(limit, sizeof chunk), f);
    bytes.insert(bytes.end(), chunk, chunk + n);
    limit -= n;
    if (n == 0 || std::feof(f) != 0 || std::ferror(f) != 0) break;
  }
  if (std::ferror(f) != 0) {
    throw ImageError("Cannot read image file " + name + ": " + std::strerror(errno));
  }
}

// True when one of OpenCV's decoders recognises the signature of the file at `name`.
bool opencv_reads(const std::string& name) {
  try {
    return cv::haveImageReader(name);
  } catch (const cv::Exception&) {
    return false;
  }
}

// The running program's file, by its own path while that still names it (a
// process started through /proc/self/exe would be listed as "exe").
std::string own_executable() {
  std::error_code ec;
  const std::filesystem::path named = std::filesystem::read_symlink("/proc/self/exe", ec);
  struct stat by_name {};
  struct stat running {};
  if (!ec && ::stat(named.c_str(), &by_name) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
      by_name.st_dev == running.st_dev && by_name.st_ino == running.st_ino) {
    return named.string();
  }
  return "/proc/self/exe";
}

}  // namespace

// The whole file's bytes, read only once its first bytes show the signature
// of a format that decode_image reads: GIF, or one that OpenCV's decoders
// recognise (OpenCV judges the file's leading bytes, as it does when it
// decodes). Any other file is refused as undecodable before the rest is read,
// however large it is. Throws ImageError naming the file.
std::vector<unsigned char> read_image_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    throw ImageError("Cannot open image file " + name + ": " + std::strerror(errno));
  }
  std::vector<unsigned char> bytes;
  read_more(file.get(), 4, bytes, name);
  const bool gif = detail::is_gif(bytes.data(), bytes.size());
  if (!gif && !opencv_reads(name)) throw_undecodable(name);
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (!gif && size > MAX_ENCODED_BYTES) throw_too_large(name);
    bytes.reserve(static_cast<size_t>(std::min<unsigned long long>(size, MAX_ENCODED_BYTES)) + 1);
  }
  // Beyond OpenCV's bound only a file that grew while read: stop reading there.
  read_more(file.get(), gif ? std::numeric_limits<size_t>::max() : MAX_ENCODED_BYTES + 1 - bytes.size(),
            bytes, name);
  return bytes;
}

ImagePtr decode_image(const std::filesystem::path& path) {
  const std::vector<unsigned char> bytes = read_image_file(path);
  return decode_image_bytes(bytes, path.string());
}

ImagePtr decode_image_bytes(std::span<const unsigned char> bytes, const std::string& name) {
  if (detail::is_gif(bytes.data(), bytes.size())) {
    return make_image(detail::decode_gif(bytes.data(), bytes.size(), name));
  }
  if (bytes.size() > MAX_ENCODED_BYTES) throw_too_large(name);
  cv::Mat bgr;
  if (!bytes.empty()) {
    try {
      const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1,
                           const_cast<unsigned char*>(bytes.data()));
      bgr = cv::imdecode(buffer, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
      // Also OpenCV's refusal of a canvas above its pixel limit.
      bgr.release();
    }
  }
  if (bgr.empty() || bgr.type() != CV_8UC3) throw_undecodable(name);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return make_image(std::move(rgb));
}

void enforce_decoded_pixel_limit(char** argv) {
  static constexpr char variable[] = "OPENCV_IO_MAX_IMAGE_PIXELS";
  const std::string wanted = std::to_string(MAX_DECODED_PIXELS);
  const char* current = std::getenv(variable);
  if (current != nullptr && wanted == current) return;
  if (::setenv(variable, wanted.c_str(), 1) != 0) return;
  ::execv(own_executable().c_str(), argv);
  // Not started again: OpenCV keeps the bound it read at load time.
}

}  // namespace veltrano::image

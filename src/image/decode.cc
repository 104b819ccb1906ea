#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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
#include "util/fd.h"

namespace veltrano::image {

namespace {

// OpenCV takes the encoded bytes as one matrix row of int columns; GIF files
// are held to the same bound.
constexpr size_t MAX_ENCODED_BYTES = static_cast<size_t>(std::numeric_limits<int>::max());

// Image files are read in pieces of this size.
constexpr size_t PIECE_BYTES = size_t{1} << 16;

[[noreturn]] void throw_undecodable(const std::string& name) {
  throw ImageError("Cannot decode image file " + name);
}

[[noreturn]] void throw_too_large(const std::string& name) {
  throw ImageError("Image file too large to decode: " + name);
}

// An open image file read front to back in pieces, each read once and handed
// to the sink (when there is one) as it arrives. Takes what a read gives, so
// a decoder is never held up for bytes it does not need yet. Never reads more
// than MAX_ENCODED_BYTES + 1 bytes: a file that reaches beyond (one that grew
// since its size was checked) is refused as too large. Throws ImageError
// naming the file.
class PieceReader {
 public:
  PieceReader(int fd, const std::string& name, const ByteSink* sink) : fd_(fd), name_(name), sink_(sink) {}

  // The next `size` bytes (fewer only at the end of the file), left unread.
  std::span<const unsigned char> peek(size_t size) {
    while (end_ - pos_ < size && fill()) {
    }
    return {buffer_.data() + pos_, std::min(size, end_ - pos_)};
  }

  // Copies the next `size` bytes to `out`; fewer only at the end of the file.
  size_t read(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      if (pos_ == end_ && !fill()) break;
      const size_t n = std::min(size - done, end_ - pos_);
      std::memcpy(out + done, buffer_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return done;
  }

  // Appends every byte not read yet to `bytes`.
  void read_rest(std::vector<unsigned char>& bytes) {
    do {
      bytes.insert(bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
      pos_ = end_;
    } while (fill());
  }

  // Reads the rest of the file, only for the sink.
  void skip_rest() {
    pos_ = end_;
    while (fill()) pos_ = end_;
  }

 private:
  // Reads the next piece behind the unread bytes; false at the end of the file.
  bool fill() {
    if (pos_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buffer_.empty()) buffer_.resize(PIECE_BYTES);
    const size_t room = std::min<unsigned long long>(buffer_.size() - end_, MAX_ENCODED_BYTES + 1 - total_);
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_.data() + end_, room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw ImageError("Cannot read image file " + name_ + ": " + std::strerror(errno));
    if (n == 0) return false;
    const std::span<const unsigned char> piece(buffer_.data() + end_, static_cast<size_t>(n));
    end_ += piece.size();
    total_ += piece.size();
    if (total_ > MAX_ENCODED_BYTES) throw_too_large(name_);
    if (sink_ != nullptr && *sink_) (*sink_)(piece);
    return true;
  }

  int fd_;
  const std::string& name_;
  const ByteSink* sink_;
  std::vector<unsigned char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  unsigned long long total_ = 0;
};

// True when one of OpenCV's decoders recognises the signature of the file at `name`.
bool opencv_reads(const std::string& name) {
  try {
    return cv::haveImageReader(name);
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

namespace {

// The file is judged by its first bytes: a GIF, or a format whose signature
// one of OpenCV's decoders recognises (OpenCV judges the file's leading bytes,
// as it does when it decodes). Any other file is refused as undecodable before
// the rest is read, however large it is; a file above MAX_ENCODED_BYTES is
// refused by its size. A GIF is decoded from pieces read as the decoder asks
// for them, up to the end of its first image (and then, for a sink, the rest
// is read in pieces); any other file is read whole and decoded from memory.
ImagePtr decode_file(const std::filesystem::path& path, const ByteSink* sink) {
  const std::string name = path.string();
  const util::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) throw ImageError("Cannot open image file " + name + ": " + std::strerror(errno));
  PieceReader reader(fd, name, sink);
  const std::span<const unsigned char> head = reader.peek(4);
  const bool gif = detail::is_gif(head.data(), head.size());
  if (!gif && !opencv_reads(name)) throw_undecodable(name);
  struct stat st {};
  unsigned long long size = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<unsigned long long>(st.st_size);
  if (size > MAX_ENCODED_BYTES) throw_too_large(name);
  if (gif) {
    cv::Mat rgb = detail::decode_gif([&reader](unsigned char* buffer, size_t n) { return reader.read(buffer, n); },
                                     name);
    if (sink != nullptr && *sink) reader.skip_rest();
    return make_image(std::move(rgb));
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(static_cast<size_t>(size) + 1);
  reader.read_rest(bytes);
  return decode_image_bytes(bytes, name);
}

}  // namespace

ImagePtr decode_image(const std::filesystem::path& path) { return decode_file(path, nullptr); }

ImagePtr decode_image(const std::filesystem::path& path, const ByteSink& sink) { return decode_file(path, &sink); }

ImagePtr decode_image_bytes(std::span<const unsigned char> bytes, const std::string& name) {
  if (detail::is_gif(bytes.data(), bytes.size())) {
    size_t pos = 0;
    const auto read = [&bytes, &pos](unsigned char* buffer, size_t n) {
      n = std::min(n, bytes.size() - pos);
      if (n > 0) std::memcpy(buffer, bytes.data() + pos, n);
      pos += n;
      return n;
    };
    return make_image(detail::decode_gif(read, name));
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

}  // namespace veltrano::image

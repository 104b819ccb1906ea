// Image: the immutable 8-bit RGB or grey picture that every subsystem passes
// around, plus its decoding and encoding.
//
// Used by media (frame samples, still-image variants, border trimming),
// fingerprint (hashes), precise (templates, frames), report (thumbnails) and
// desktop (preview). Images are shared as `ImagePtr` handles; where "the very
// same image" matters (a crop that trimmed nothing, the template cache's key)
// callers compare handles, never pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace veltrano::image {

// A decoding, encoding or pixel-operation failure of the image facility.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Half-open crop box in pixels: columns left..right-1, rows top..bottom-1.
struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Box&) const = default;
};

// An immutable 8-bit picture: CV_8UC3 in R, G, B channel order, or CV_8UC1 grey.
// The pixels are owned by the image (never a view into another image's data)
// and are never changed after construction.
class Image {
 public:
  // Takes `pixels` (CV_8UC3 holding RGB, or CV_8UC1); throws ImageError for any
  // other type or for an empty matrix. The matrix is cloned when it shares data
  // with a larger one, so the image owns a continuous buffer.
  explicit Image(cv::Mat pixels);

  int width() const { return pixels_.cols; }
  int height() const { return pixels_.rows; }
  bool is_grey() const { return pixels_.channels() == 1; }
  int channels() const { return pixels_.channels(); }
  // Read-only pixels; do not modify through this handle.
  const cv::Mat& mat() const { return pixels_; }

 private:
  cv::Mat pixels_;
};

using ImagePtr = std::shared_ptr<const Image>;

// Wraps `pixels` (see Image) in a shared handle.
ImagePtr make_image(cv::Mat pixels);

// Decodes the file at `path` into 8-bit RGB: JPEG, PNG, BMP, WebP and TIFF
// through OpenCV, GIF through giflib. Takes the first image of a multi-image
// file, applies no orientation tag, drops alpha without compositing.
// Throws ImageError when the file cannot be read or decoded. A file whose
// leading bytes are the signature of no format that is read is refused before
// the rest of it is read, and a file of more than 2^31 - 1 bytes by its size.
// A GIF is read only up to the end of its first image, in pieces as they are
// decoded.
ImagePtr decode_image(const std::filesystem::path& path);

// Receives the bytes of a file in the order they are read.
using ByteSink = std::function<void(std::span<const unsigned char> bytes)>;

// decode_image that also hands every byte of the file that it decoded to
// `sink`, in order and each once, as it reads them: the whole file, a GIF's
// bytes after its first image included (read after that image, in bounded
// pieces). For a caller that must examine (e.g. hash) the very bytes decoded,
// reading the file once. When decoding fails, `sink` may have seen only a part
// of the file. Throws as decode_image does.
ImagePtr decode_image(const std::filesystem::path& path, const ByteSink& sink);

// Decodes an image file's bytes exactly as decode_image decodes the file;
// `name` names the file in error messages. Throws ImageError when the bytes
// cannot be decoded.
ImagePtr decode_image_bytes(std::span<const unsigned char> bytes, const std::string& name);

// The most pixels an image that OpenCV decodes may have: above the largest
// real photographs (medium-format backs near 150 million, most stitched
// panoramas), below the multi-gigabyte canvases that a few bytes of header can
// claim. A larger image is refused before its memory is allocated, once the
// program's start has put this limit in force for OpenCV (OpenCV reads it
// from OPENCV_IO_MAX_IMAGE_PIXELS when its image library is loaded).
inline constexpr std::uint64_t MAX_DECODED_PIXELS = std::uint64_t{1} << 28;

// Writes `img` as a JPEG of the given quality (1..100). Throws ImageError on failure.
void encode_jpeg(const Image& img, const std::filesystem::path& path, int quality);
// Encodes `img` as JPEG bytes of the given quality in memory. Throws ImageError on failure.
std::string encode_jpeg_bytes(const Image& img, int quality);
// Writes `img` as a PNG (no pHYs chunk). Throws ImageError on failure.
void encode_png(const Image& img, const std::filesystem::path& path);
// Encodes `img` as PNG bytes in memory (for toolkit photo images and reports).
std::string encode_png_bytes(const Image& img);

// A new image holding the pixels of `box` in the input's own pixel format.
// Throws ImageError when the box is empty or leaves the image.
ImagePtr crop(const Image& img, const Box& box);

// RGB copy of `img` (a grey image's value repeated in three channels; an RGB
// image is returned as the same handle when `img` is already RGB).
ImagePtr to_rgb(const ImagePtr& img);

}  // namespace veltrano::image

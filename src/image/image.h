// Image: the immutable 8-bit RGB or grey picture that every subsystem passes
// around, plus its decoding and encoding.
//
// Used by media (frame samples, still-image variants, border trimming),
// fingerprint (hashes), precise (templates, frames), report (thumbnails) and
// desktop (preview). Images are shared as `ImagePtr` handles; where "the very
// same image" matters (a crop that trimmed nothing, the template cache's key)
// callers compare handles, never pixels.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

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
// Throws ImageError when the file cannot be read or decoded.
ImagePtr decode_image(const std::filesystem::path& path);

// Writes `img` as a JPEG of the given quality (1..100). Throws ImageError on failure.
void encode_jpeg(const Image& img, const std::filesystem::path& path, int quality);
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

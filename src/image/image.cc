/*
 * Checks pixels as they enter an Image, encodes images as JPEG or PNG, and derives cropped or RGB
 * versions. Both formats share one encoding step, which yields a byte vector that is either
 * written to a file or copied into a string. Encoding finishes before the output file is opened,
 * so an encoding failure leaves an earlier file untouched. Derived pictures go through make_image,
 * and so through the constructor's checks.
 */
#include "image/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace veltrano::image {

namespace {

// Writes `bytes` to `path`, replacing any earlier file.
void write_file(const std::filesystem::path& path, const std::vector<uchar>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    throw ImageError("Cannot write image file " + path.string() + ": " + std::strerror(errno));
  }
  const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  const bool write_failed = written != bytes.size();
  // Saved at once because fclose may overwrite errno. The close is checked too, since buffered
  // bytes may reach the disk only then, and a full disk can first show up there.
  const int write_errno = errno;
  const bool close_failed = std::fclose(f) != 0;
  if (write_failed || close_failed) {
    throw ImageError("Cannot write image file " + path.string() + ": " +
                     std::strerror(write_failed ? write_errno : errno));
  }
}

// Encodes `img` with OpenCV's encoder for `ext` (RGB is handed over as BGR).
std::vector<uchar> encode(const Image& img, const std::string& ext, const std::vector<int>& params) {
  cv::Mat native;
  if (img.is_grey()) {
    native = img.mat();
  } else {
    cv::cvtColor(img.mat(), native, cv::COLOR_RGB2BGR);
  }
  std::vector<uchar> bytes;
  bool ok = false;
  // OpenCV reports some failures by exception and others by returning false; both become
  // ImageError, so callers handle one type.
  try {
    ok = cv::imencode(ext, native, bytes, params);
  } catch (const cv::Exception& e) {
    throw ImageError("Cannot encode image as " + ext + ": " + e.what());
  }
  if (!ok) throw ImageError("Cannot encode image as " + ext);
  return bytes;
}

// The JPEG encoding of `img` at `quality` (1..100).
std::vector<uchar> encode_jpeg_data(const Image& img, int quality) {
  if (quality < 1 || quality > 100) {
    throw ImageError("JPEG quality out of range 1..100: " + std::to_string(quality));
  }
  return encode(img, ".jpg", {cv::IMWRITE_JPEG_QUALITY, quality});
}

}  // namespace

Image::Image(cv::Mat pixels) {
  if (pixels.empty()) throw ImageError("Empty image");
  if (pixels.type() != CV_8UC3 && pixels.type() != CV_8UC1) {
    throw ImageError("Unsupported pixel format (only 8-bit RGB or grey)");
  }
  // Own a continuous buffer: never a view into a larger matrix or foreign memory.
  if (pixels.u == nullptr || pixels.isSubmatrix() || !pixels.isContinuous()) {
    pixels_ = pixels.clone();
  } else {
    // No pixels are copied on this path, so the caller must not go on writing through another
    // cv::Mat header that shares the buffer.
    pixels_ = std::move(pixels);
  }
}

ImagePtr make_image(cv::Mat pixels) { return std::make_shared<const Image>(std::move(pixels)); }

void encode_jpeg(const Image& img, const std::filesystem::path& path, int quality) {
  write_file(path, encode_jpeg_data(img, quality));
}

std::string encode_jpeg_bytes(const Image& img, int quality) {
  const std::vector<uchar> bytes = encode_jpeg_data(img, quality);
  return std::string(bytes.begin(), bytes.end());
}

void encode_png(const Image& img, const std::filesystem::path& path) {
  write_file(path, encode(img, ".png", {}));
}

std::string encode_png_bytes(const Image& img) {
  const std::vector<uchar> bytes = encode(img, ".png", {});
  return std::string(bytes.begin(), bytes.end());
}

ImagePtr crop(const Image& img, const Box& box) {
  // Right and bottom are exclusive and may equal the image size: in a 100 x 50 image, the box (10,
  // 0, 100, 50) is valid and gives 90 x 50 pixels.
  if (box.left < 0 || box.top < 0 || box.right > img.width() || box.bottom > img.height() ||
      box.left >= box.right || box.top >= box.bottom) {
    throw ImageError("Crop box (" + std::to_string(box.left) + ", " + std::to_string(box.top) +
                     ", " + std::to_string(box.right) + ", " + std::to_string(box.bottom) +
                     ") is empty or leaves the " + std::to_string(img.width()) + " x " +
                     std::to_string(img.height()) + " image");
  }
  const cv::Rect rect(box.left, box.top, box.right - box.left, box.bottom - box.top);
  // The clone matters most when the box covers the whole image: OpenCV does not mark such a view
  // as a submatrix, so the constructor would keep it and two images would share one buffer.
  return make_image(img.mat()(rect).clone());
}

ImagePtr to_rgb(const ImagePtr& img) {
  if (!img) throw ImageError("No image");
  if (!img->is_grey()) return img;
  cv::Mat rgb;
  cv::cvtColor(img->mat(), rgb, cv::COLOR_GRAY2RGB);
  return make_image(std::move(rgb));
}

}  // namespace veltrano::image

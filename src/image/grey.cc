#include "image/grey.h"

#include <cmath>

namespace veltrano::image {

namespace {

// 0.299 R + 0.587 G + 0.114 B evaluated in double precision, left to right,
// and rounded to the nearest integer, half to even on the double's exact value.
uchar luma_double(int r, int g, int b) {
  const double v = 0.299 * r + 0.587 * g + 0.114 * b;
  return static_cast<uchar>(std::nearbyint(v));
}

}  // namespace

// The exact luma is n / 1000 with n = 299 R + 587 G + 114 B. Unless n ends in
// 500, its distance to the nearest half is at least 0.001, far beyond the
// double formula's error (below 1e-12), so integer rounding of n / 1000 gives
// the double formula's result. Only at those decimal ties is the double value
// itself (which may sit just above or below the half) evaluated.
cv::Mat grey_from_rgb(const cv::Mat& rgb) {
  if (rgb.type() != CV_8UC3) throw ImageError("Grey conversion needs an 8-bit RGB image");
  cv::Mat grey(rgb.rows, rgb.cols, CV_8UC1);
  for (int y = 0; y < rgb.rows; ++y) {
    const uchar* src = rgb.ptr<uchar>(y);
    uchar* dst = grey.ptr<uchar>(y);
    for (int x = 0; x < rgb.cols; ++x) {
      const int r = src[3 * x];
      const int g = src[3 * x + 1];
      const int b = src[3 * x + 2];
      const int n = 299 * r + 587 * g + 114 * b;
      dst[x] = n % 1000 == 500 ? luma_double(r, g, b) : static_cast<uchar>((n + 500) / 1000);
    }
  }
  return grey;
}

ImagePtr to_grey(const ImagePtr& img) {
  if (!img) throw ImageError("No image");
  if (img->is_grey()) return img;
  return make_image(grey_from_rgb(img->mat()));
}

}  // namespace veltrano::image

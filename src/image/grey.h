// BT.601 grey: the one grey conversion of the system (hashes, border trimming,
// precise matcher templates and frames).
#pragma once

#include <opencv2/core.hpp>

#include "image/image.h"

namespace veltrano::image {

// 8-bit grey by ITU-R BT.601 luma: 0.299 R + 0.587 G + 0.114 B, rounded to the
// nearest integer (computed in double precision, not a fixed-point shortcut).
// A grey input is returned as the same handle.
ImagePtr to_grey(const ImagePtr& img);

// The same conversion on a raw CV_8UC3 RGB matrix, into a CV_8UC1 matrix.
cv::Mat grey_from_rgb(const cv::Mat& rgb);

}  // namespace veltrano::image

/*
 * Reduces large images, then detects and describes keypoints in one call. Both public routes end
 * in the same helper and differ only in the detector: the one held by setup(), or one created for
 * each returned function.
 */
#include "precise/sift_describe.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "precise/constants.h"
#include "precise/engine_setup.h"

namespace veltrano::precise::detail {
namespace {

SiftDescription describe_with(cv::SIFT& detector, const cv::Mat& gray_u8) {
  const cv::Size size = sift_size(gray_u8.cols, gray_u8.rows);
  cv::Mat work = gray_u8;
  if (size.width != gray_u8.cols || size.height != gray_u8.rows) {
    cv::resize(gray_u8, work, size, 0.0, 0.0, cv::INTER_AREA);
  }
  SiftDescription out;
  detector.detectAndCompute(work, cv::noArray(), out.keypoints, out.descriptors);
  if (out.keypoints.empty()) out.descriptors = cv::Mat();
  return out;
}

}  // namespace

cv::Size sift_size(int w, int h) {
  const int longer = std::max(w, h);
  if (longer <= SIFT_MAX_SIDE) return {w, h};
  const double scale = static_cast<double>(SIFT_MAX_SIDE) / static_cast<double>(longer);
  // Truncation can reach 0 on extreme shapes: for 5000 x 3 the scale is 0.24, the height 0.72
  // truncates to 0 and is raised to 1.
  const int nw = static_cast<int>(std::trunc(static_cast<double>(w) * scale));
  const int nh = static_cast<int>(std::trunc(static_cast<double>(h) * scale));
  return {std::max(1, nw), std::max(1, nh)};
}

SiftDescription sift_describe(const cv::Mat& gray_u8) {
  const Setup& s = setup();
  if (!s.has_sift) return {};
  return describe_with(*s.sift_engine, gray_u8);
}

SiftDescribeFn make_sift_describe() {
  if (!HAS_SIFT()) {
    return [](const cv::Mat&) { return SiftDescription{}; };
  }
  cv::Ptr<cv::SIFT> detector = cv::SIFT::create(500);
  // The captured pointer keeps the detector alive as long as the function; copies of the function
  // share it.
  return [detector](const cv::Mat& gray_u8) { return describe_with(*detector, gray_u8); };
}

}  // namespace veltrano::precise::detail

// SIFT description of 8-bit grey images (sources and frames) for the SIFT stage
// of the whole-video scans. sift_describe uses the shared detector and serves
// the thread that calls the batch driver; make_sift_describe gives each worker
// task a detector of its own. Without SIFT every description is empty.
#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace veltrano::precise::detail {

// Keypoints in the coordinates of the image as the detector saw it (after any
// reduction) and their descriptors, one CV_32F row of 128 per keypoint;
// `descriptors` is empty when there is no keypoint or SIFT is unavailable.
struct SiftDescription {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
};

using SiftDescribeFn = std::function<SiftDescription(const cv::Mat& gray_u8)>;

// The size (width, height) an image of w x h is described at: unchanged when
// max(w, h) <= SIFT_MAX_SIDE, else each side times 1200 / max(w, h) truncated
// toward zero, but at least 1.
cv::Size sift_size(int w, int h);

// The description of `gray_u8` (CV_8UC1) by the shared detector; empty without
// SIFT. Throws cv::Exception on errors of the resize or the detector.
SiftDescription sift_describe(const cv::Mat& gray_u8);

// A describe function with its own detector (nfeatures 500), for one thread;
// without SIFT a function that returns empty descriptions. Throws
// cv::Exception when the detector cannot be created.
SiftDescribeFn make_sift_describe();

}  // namespace veltrano::precise::detail

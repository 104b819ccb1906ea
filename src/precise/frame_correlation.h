// FrameCache: one grey frame prepared for many normalised cross-correlation
// queries. The scans make one per frame they read, on their own thread, and
// ask it for the best score of each source template at each scale.
//
// With OpenCV correlation available (HAS_CV2) the coefficient comes from
// cv::matchTemplate (TM_CCOEFF_NORMED); otherwise the same coefficient is
// computed through cv::dft. On both paths frame windows whose local population
// standard deviation is below MIN_STD score 0.
//
// Not thread-safe: one object is used by one thread. ncc() reuses per-thread
// scratch buffers, so queries allocate nothing of ours in steady state.
#pragma once

#include <opencv2/core.hpp>

namespace veltrano::precise::detail {

class FrameCache {
 public:
  // Takes `gray_f32` (CV_32FC1, grey values 0..255) without copying it; the
  // caller does not change it afterwards. Throws std::invalid_argument for a
  // matrix that is not a single-channel 2-D float matrix.
  explicit FrameCache(const cv::Mat& gray_f32);

  // Population standard deviation of every th x tw window, CV_64FC1 of rh
  // rows by rw columns; element (y, x) is the window whose top-left pixel is
  // (row y, column x). Callers pass rh = ih - th + 1, rw = iw - tw + 1.
  cv::Mat loc_std(int th, int tw, int rh, int rw) const;

  // Best correlation coefficient of `templ` (CV_32FC1) over every placement
  // inside the frame, clipped to [0, 1]: 0.0 when it does not fit or its
  // population standard deviation (taken in single precision, the template's
  // own) is below 0.5. Errors of the correlation
  // (e.g. a template of another element type) propagate as cv::Exception.
  double ncc(const cv::Mat& templ) const;

  int ih = 0;       // frame height
  int iw = 0;       // frame width
  cv::Mat img;      // the frame itself (CV_32FC1)
  cv::Mat fft;      // the frame's real spectrum (CCS packed, CV_64F) without OpenCV correlation, else empty
  cv::Mat c;        // summed-area table of the frame, CV_64FC1 (ih+1) x (iw+1)
  cv::Mat c2;       // summed-area table of the squared frame, likewise

 private:
  bool use_fft_ = false;
};

}  // namespace veltrano::precise::detail

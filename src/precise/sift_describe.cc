#include "precise/sift_describe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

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
  return [detector](const cv::Mat& gray_u8) { return describe_with(*detector, gray_u8); };
}

std::vector<SiftDescription> sift_describe_each(std::span<const cv::Mat> grays, int threads) {
  const std::size_t n = grays.size();
  std::vector<SiftDescription> out(n);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Images are handed out in order and none after a failure, so every image
  // before the first failing one is described.
  const auto work = [&](SiftDescribeFn describe) {
    while (!failed.load()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        out[i] = describe(grays[i]);
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
    }
  };
  const std::size_t n_threads = std::min(n, static_cast<std::size_t>(std::max(1, threads)));
  if (n_threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = sift_describe(grays[i]);
    return out;
  }
  // The detectors are made here, so that a detector that cannot be made fails
  // before any description starts.
  std::vector<SiftDescribeFn> detectors;
  for (std::size_t t = 0; t < n_threads; ++t) detectors.push_back(make_sift_describe());
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < n_threads; ++t) pool.emplace_back(work, std::move(detectors[t]));
  }
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return out;
}

}  // namespace veltrano::precise::detail

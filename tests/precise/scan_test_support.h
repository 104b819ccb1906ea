// Fixtures shared by the scan tests: textured pictures drawn from a seed,
// frames built around them, and a scratch home whose caches the precise
// matcher follows.
#pragma once

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "precise/engine_setup.h"
#include "precise/frame_streams.h"
#include "precise/source_item.h"
#include "testing/testing.h"

namespace veltrano::precise::scantest {

// A picture of random filled shapes (RGB) with soft edges: texture that
// survives video coding and gives SIFT keypoints.
inline cv::Mat shapes_picture(int w, int h, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(rng.uniform(60, 190), rng.uniform(60, 190),
                                        rng.uniform(60, 190)));
  const int n = std::max(40, w * h / 1500);
  for (int i = 0; i < n; ++i) {
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    const cv::Point c(rng.uniform(0, w), rng.uniform(0, h));
    const int r = rng.uniform(std::max(3, w / 60), std::max(4, w / 10));
    switch (rng.uniform(0, 3)) {
      case 0:
        cv::circle(img, c, r, colour, cv::FILLED, cv::LINE_AA);
        break;
      case 1:
        cv::rectangle(img, c, c + cv::Point(r, r * 2 / 3), colour, cv::FILLED, cv::LINE_AA);
        break;
      default:
        cv::line(img, c, c + cv::Point(rng.uniform(-r, r), rng.uniform(-r, r)), colour,
                 std::max(1, r / 6), cv::LINE_AA);
    }
  }
  cv::GaussianBlur(img, img, cv::Size(3, 3), 0.8);
  return img;
}

// Writes an RGB matrix as a PNG (OpenCV writes BGR; the channel order of these
// random pictures does not matter for grey-level tests beyond consistency).
inline std::filesystem::path write_png(const std::filesystem::path& path, const cv::Mat& rgb) {
  if (!cv::imwrite(path.string(), rgb)) throw std::runtime_error("cannot write " + path.string());
  return path;
}

// An RGB image whose three channels repeat one grey matrix.
inline image::ImagePtr grey_rgb(const cv::Mat& grey) {
  cv::Mat rgb;
  cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  return image::make_image(rgb);
}

// A SourceItem over grey pixels.
inline SourceItem item_of(const std::filesystem::path& p, const cv::Mat& grey) {
  return SourceItem{p, grey, grey.cols, grey.rows};
}

// A grey frame `fw` x `fh` filled with `fill`, with `picture` pasted at (x, y).
inline cv::Mat frame_with(int fw, int fh, const cv::Mat& picture, int x, int y, int fill = 0) {
  cv::Mat frame(fh, fw, CV_8UC1, cv::Scalar(fill));
  picture.copyTo(frame(cv::Rect(x, y, picture.cols, picture.rows)));
  return frame;
}

inline cv::Mat to_grey_mat(const cv::Mat& rgb) {
  cv::Mat g;
  cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
  return g;
}

// A scratch folder whose HOME the precise matcher's caches follow; the set-up
// is made again on entry and on exit.
class ScratchHome {
 public:
  explicit ScratchHome(detail::Capabilities caps = {}) { detail::reset_setup_for_testing(caps); }
  ~ScratchHome() { detail::reset_setup_for_testing(); }
  const std::filesystem::path& path() const { return scratch_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return scratch_ / name; }

 private:
  testing::Scratch scratch_;
};

// A frame stream over in-memory frames at the given times.
inline detail::FrameStream stream_of(const std::vector<std::pair<double, image::ImagePtr>>& frames) {
  std::vector<detail::Frame> v;
  for (const auto& [ts, img] : frames) v.push_back(detail::Frame{ts, img});
  return detail::FrameStream::from_frames(std::move(v));
}

}  // namespace veltrano::precise::scantest

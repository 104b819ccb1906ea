#include "testing/pictures.h"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace veltrano::testing {
namespace {

void write_png(const std::filesystem::path& path, const cv::Mat& img) {
  if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void draw_shapes(const std::filesystem::path& path, int width, int height, int seed) {
  cv::Mat img(height, width, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::RNG rng(seed);
  for (int i = 0; i < 40; ++i) {
    const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Point b(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    if (i % 2 == 0) {
      cv::rectangle(img, a, b, colour, cv::FILLED);
    } else {
      cv::circle(img, a, rng.uniform(5, height / 4), colour, cv::FILLED);
    }
  }
  write_png(path, img);
}

void draw_noise(const std::filesystem::path& path, int width, int height, int seed) {
  cv::Mat img(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(5, 5), 1.5);
  write_png(path, img);
}

}  // namespace veltrano::testing

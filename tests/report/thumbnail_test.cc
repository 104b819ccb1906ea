#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "image/image.h"
#include "report/excel_report.h"
#include "report_fixtures.h"
#include "testing/testing.h"

namespace veltrano::report {
namespace {

// The bounding box of the pixels that differ from the #F0F0F0 canvas.
cv::Rect picture_box(const image::Image& img) {
  int left = img.width(), top = img.height(), right = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (img.mat().at<cv::Vec3b>(y, x) != cv::Vec3b(240, 240, 240)) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
      }
    }
  }
  return right < 0 ? cv::Rect() : cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

TEST(SaveThumbnail, FitsAndCentresOnGreyCanvas) {
  veltrano::testing::Scratch scratch;
  struct Case {
    int width, height;
    cv::Rect placed;
  };
  const Case cases[] = {
      {320, 180, {0, 7, 80, 45}},   // wide: fitted to the width
      {50, 100, {25, 0, 30, 60}},   // tall: fitted to the height
      {40, 30, {20, 15, 40, 30}},   // already fits: not enlarged
      {81, 60, {0, 0, 80, 59}},     // odd spare pixel falls to the bottom
      {1000, 10, {0, 29, 80, 1}},   // a side never drops below one pixel
  };
  for (const auto& c : cases) {
    // A picture with no pixel equal to the canvas colour, so its box shows.
    cv::Mat pixels(c.height, c.width, CV_8UC3, cv::Scalar(10, 120, 200));
    const auto source = image::make_image(pixels);
    const auto path = scratch / ("t" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png");
    detail::save_thumbnail(source, path);
    const auto written = image::decode_image(path);
    ASSERT_EQ(written->width(), THUMB_W);
    ASSERT_EQ(written->height(), THUMB_H);
    EXPECT_EQ(picture_box(*written), c.placed) << c.width << "x" << c.height;
    EXPECT_EQ(source->width(), c.width);  // the record's image is untouched
  }
}

TEST(SaveThumbnail, GreyImageBecomesRgbWithOtherSize) {
  veltrano::testing::Scratch scratch;
  const auto grey = image::make_image(cv::Mat(30, 40, CV_8UC1, cv::Scalar(77)));
  const auto path = scratch / "grey.png";
  detail::save_thumbnail(grey, path, 20, 20);
  const auto written = image::decode_image(path);
  ASSERT_EQ(written->width(), 20);
  ASSERT_EQ(written->height(), 20);
  EXPECT_EQ(written->mat().at<cv::Vec3b>(10, 10), cv::Vec3b(77, 77, 77));
  EXPECT_EQ(written->mat().at<cv::Vec3b>(0, 0), cv::Vec3b(240, 240, 240));
  EXPECT_EQ(written->mat().at<cv::Vec3b>(19, 10), cv::Vec3b(240, 240, 240));
}

}  // namespace
}  // namespace veltrano::report

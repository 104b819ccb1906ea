#include "image/resample.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace veltrano::image {
namespace {

int max_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double max_value = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &max_value);
  return static_cast<int>(max_value);
}

cv::Mat random_rgb(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

const Filter kFilters[] = {Filter::Lanczos, Filter::Bilinear};

TEST(ResizeTest, GivesExactlyTheRequestedSizeInTheInputFormat) {
  const ImagePtr rgb = make_image(random_rgb(100, 80, 1));
  const ImagePtr grey = make_image(cv::Mat(80, 100, CV_8UC1, cv::Scalar(3)));
  const cv::Size sizes[] = {{7, 3}, {1, 1}, {320, 1}, {1, 200}, {250, 200}, {99, 81}, {32, 32}};
  for (Filter f : kFilters) {
    for (const cv::Size s : sizes) {
      for (const ImagePtr& img : {rgb, grey}) {
        const ImagePtr out = resize(*img, s.width, s.height, f);
        EXPECT_EQ(out->width(), s.width);
        EXPECT_EQ(out->height(), s.height);
        EXPECT_EQ(out->channels(), img->channels());
      }
    }
  }
  EXPECT_THROW(resize(*rgb, 0, 5, Filter::Lanczos), ImageError);
  EXPECT_THROW(resize(*rgb, 5, -1, Filter::Bilinear), ImageError);
}

TEST(ResizeTest, ConstantImageStaysConstant) {
  const int values[] = {0, 1, 137, 254, 255};
  const cv::Size sizes[] = {{13, 9}, {1, 1}, {300, 7}, {1000, 700}};
  for (Filter f : kFilters) {
    for (int v : values) {
      const ImagePtr img = make_image(cv::Mat(97, 131, CV_8UC3, cv::Scalar(v, 255 - v, v / 2)));
      for (const cv::Size s : sizes) {
        const cv::Mat out = resize(*img, s.width, s.height, f)->mat();
        EXPECT_EQ(max_difference(out, cv::Mat(s, CV_8UC3, cv::Scalar(v, 255 - v, v / 2))), 0)
            << v << " to " << s;
      }
    }
  }
}

TEST(ResizeTest, SameSizeGivesEqualPixels) {
  const ImagePtr img = make_image(random_rgb(37, 23, 2));
  for (Filter f : kFilters) {
    const ImagePtr out = resize(*img, 37, 23, f);
    EXPECT_EQ(max_difference(out->mat(), img->mat()), 0);
  }
}

// Shrinking widens the filter, so a one-pixel checkerboard averages to mid
// grey instead of aliasing to black or white.
TEST(ResizeTest, ShrinkingIsAntialiased) {
  cv::Mat board(64, 64, CV_8UC1);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) board.at<uchar>(y, x) = (x + y) % 2 == 0 ? 255 : 0;
  const ImagePtr img = make_image(board);
  for (Filter f : kFilters) {
    const cv::Mat out = resize(*img, 16, 16, f)->mat();
    double lo = 0, hi = 0;
    cv::minMaxLoc(out, &lo, &hi);
    EXPECT_GE(lo, 124) << static_cast<int>(f);
    EXPECT_LE(hi, 131) << static_cast<int>(f);
  }
}

// Hand-computed triangle filter: shrinking 4 -> 2 doubles the radius to 2, so
// output 0 (centre 1.0) weighs inputs 0, 1, 2 by 0.75, 0.75, 0.25 and output 1
// (centre 3.0) weighs inputs 1, 2, 3 by 0.25, 0.75, 0.75, normalised by 1.75.
TEST(ResizeTest, BilinearWeightsWidenWhenShrinking) {
  const cv::Mat row = (cv::Mat_<uchar>(1, 4) << 0, 100, 200, 255);
  const cv::Mat out = resize(*make_image(row), 2, 1, Filter::Bilinear)->mat();
  EXPECT_EQ(out.at<uchar>(0, 0), 71);   // (75 + 50) / 1.75 = 71.4
  EXPECT_EQ(out.at<uchar>(0, 1), 209);  // (25 + 150 + 191.25) / 1.75 = 209.3

  // Enlarging keeps radius 1: 2 -> 4 puts outputs at input positions 0.25 and 0.75 past centres.
  const cv::Mat two = (cv::Mat_<uchar>(1, 2) << 0, 200);
  const cv::Mat wide = resize(*make_image(two), 4, 1, Filter::Bilinear)->mat();
  const std::vector<int> expected = {0, 50, 150, 200};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(wide.at<uchar>(0, x), expected[x]) << x;
}

// Lanczos overshoots at a hard edge; values are clamped into 0..255 instead of
// wrapping around.
TEST(ResizeTest, LanczosOvershootIsClamped) {
  cv::Mat step(1, 12, CV_8UC1, cv::Scalar(0));
  step(cv::Rect(6, 0, 6, 1)).setTo(255);
  const cv::Mat out = resize(*make_image(step), 48, 1, Filter::Lanczos)->mat();
  for (int x = 0; x < 18; ++x) EXPECT_LE(out.at<uchar>(0, x), 10) << x;
  for (int x = 30; x < 48; ++x) EXPECT_GE(out.at<uchar>(0, x), 245) << x;
  EXPECT_EQ(out.at<uchar>(0, 0), 0);
  EXPECT_EQ(out.at<uchar>(0, 47), 255);
}

// Horizontal and vertical passes treat their axis alike: transposing the
// input transposes the output (up to the rounding of the 8-bit intermediate).
TEST(ResizeTest, AxesAreTreatedAlike) {
  cv::Mat grey(40, 60, CV_8UC1);
  cv::RNG(3).fill(grey, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat a = resize(*make_image(grey), 17, 11, Filter::Lanczos)->mat();
  const cv::Mat b = resize(*make_image(grey.t()), 11, 17, Filter::Lanczos)->mat();
  EXPECT_LE(max_difference(a, b.t()), 1);
}

// At scale 1 with a whole-pixel offset both filters copy the boxed pixels.
TEST(ResizeTest, SourceBoxSelectsTheRegion) {
  const ImagePtr img = make_image(random_rgb(20, 12, 6));
  for (Filter f : kFilters) {
    const cv::Mat out = resize(*img, 10, 8, f, SourceBox{5, 3, 15, 11})->mat();
    EXPECT_EQ(max_difference(out, img->mat()(cv::Rect(5, 3, 10, 8))), 0) << static_cast<int>(f);
  }
  EXPECT_THROW(resize(*img, 5, 5, Filter::Lanczos, SourceBox{0, 0, 21, 10}), ImageError);
  EXPECT_THROW(resize(*img, 5, 5, Filter::Lanczos, SourceBox{5, 0, 5, 10}), ImageError);
}

TEST(ReduceTest, AveragesBlocksIncludingPartialOnes) {
  cv::Mat grey(3, 5, CV_8UC1);
  for (int i = 0; i < 15; ++i) grey.at<uchar>(i / 5, i % 5) = static_cast<uchar>(i);
  const cv::Mat out = reduce(*make_image(grey), 2, 2)->mat();
  ASSERT_EQ(out.size(), cv::Size(3, 2));
  const std::vector<int> expected = {
      3,  5,  7,   // (0+1+5+6)/4, (2+3+7+8)/4, (4+9)/2 = 6.5 rounds up
      11, 13, 14,  // (10+11)/2 = 10.5 rounds up, (12+13)/2 = 12.5, 14 alone
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.at<uchar>(i / 3, i % 3), expected[i]) << i;

  const ImagePtr rgb = make_image(random_rgb(7, 4, 5));
  const cv::Mat columns = reduce(*rgb, 3, 1)->mat();
  ASSERT_EQ(columns.size(), cv::Size(3, 4));
  const cv::Vec3b p = rgb->mat().at<cv::Vec3b>(2, 6);
  EXPECT_EQ(columns.at<cv::Vec3b>(2, 2), p);  // a one-pixel last block
  EXPECT_EQ(max_difference(reduce(*rgb, 1, 1)->mat(), rgb->mat()), 0);
  EXPECT_THROW(reduce(*rgb, 0, 1), ImageError);
}

TEST(FitTest, SizeKeepsAspectAndNeverEnlarges) {
  struct Case {
    int w, h, box_w, box_h, want_w, want_h;
  };
  const Case cases[] = {
      {4000, 3000, 320, 320, 320, 240}, {3000, 4000, 320, 320, 240, 320},
      {1920, 1080, 320, 320, 320, 180}, {640, 481, 320, 320, 320, 241},
      {300, 200, 320, 320, 300, 200},   {320, 320, 320, 320, 320, 320},
      {321, 320, 320, 320, 320, 319},   {1000, 1, 320, 320, 320, 1},
      {1, 1000, 320, 320, 1, 320},      {5000, 2, 320, 320, 320, 1},
      {1920, 1080, 80, 60, 80, 45},     {3000, 4000, 80, 60, 45, 60},
      {4000, 3000, 80, 60, 80, 60},     {1000, 1000, 60, 45, 45, 45},
      {500, 100, 280, 210, 280, 56},    {200, 300, 280, 210, 140, 210},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_size(c.w, c.h, c.box_w, c.box_h), cv::Size(c.want_w, c.want_h))
        << c.w << "x" << c.h << " into " << c.box_w << "x" << c.box_h;
  }
}

TEST(FitTest, ImageThatFitsIsTheSameHandle) {
  const ImagePtr img = make_image(random_rgb(300, 200, 4));
  EXPECT_EQ(fit_within(img, 320, 320), img);
  EXPECT_EQ(fit_within(img, 300, 200), img);
  const ImagePtr smaller = fit_within(img, 299, 320);
  EXPECT_NE(smaller, img);
  EXPECT_EQ(smaller->mat().size(), cv::Size(299, 199));
}

// With the whole-number pre-reduction (also with a partial last block) the
// thumbnail stays close to a direct Lanczos resize of the full image.
TEST(FitTest, PreReducedThumbnailMatchesDirectResize) {
  struct Case {
    int w, h;
  };
  const Case cases[] = {{1003, 20}, {4000, 3000}, {1921, 1081}, {30, 2005}};
  for (const Case& c : cases) {
    // A smooth picture: a sharp one would differ through the box pre-filter.
    cv::Mat grey(c.h, c.w, CV_8UC1);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        grey.at<uchar>(y, x) = static_cast<uchar>(127.5 + 120 * std::sin(x * 6.0 / c.w) * std::cos(y * 5.0 / c.h));
    const ImagePtr img = make_image(grey);
    const ImagePtr thumb = fit_within(img, 320, 320);
    const cv::Size size = fit_size(c.w, c.h, 320, 320);
    ASSERT_EQ(thumb->mat().size(), size);
    const ImagePtr direct = resize(*img, size.width, size.height, Filter::Lanczos);
    EXPECT_LE(max_difference(thumb->mat(), direct->mat()), 2) << c.w << "x" << c.h;
  }
}

// 1001 columns reduce by 5 into 201 with a one-pixel last block: the Lanczos
// step must read 200.2 reduced columns, or the edge at column 900 moves.
TEST(FitTest, PartialLastBlockKeepsFeaturesInPlace) {
  cv::Mat grey(10, 1001, CV_8UC1, cv::Scalar(0));
  grey(cv::Rect(900, 0, 101, 10)).setTo(255);
  const ImagePtr img = make_image(grey);
  const ImagePtr thumb = fit_within(img, 100, 100);
  ASSERT_EQ(thumb->mat().size(), cv::Size(100, 1));
  const ImagePtr direct = resize(*img, 100, 1, Filter::Lanczos);
  EXPECT_LE(max_difference(thumb->mat(), direct->mat()), 6);
}

}  // namespace
}  // namespace veltrano::image

/*
 * Checks the conversion of RGB matrices and images to 8-bit grey. Fixed samples pin known values,
 * and a sweep over all colours compares grey_from_rgb with the weighted sum computed in doubles.
 * The remaining tests cover to_grey on image handles and the matrix types that grey_from_rgb
 * refuses.
 */
#include "image/grey.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veltrano::image {
namespace {

TEST(GreyTest, KnownLumaValues) {
  struct Case {
    uchar r, g, b, grey;
  };
  // For example, (100, 150, 200) gives 29.9 + 88.05 + 22.8 = 140.75, which rounds to 141.
  const Case cases[] = {
      {255, 0, 0, 76},    {0, 255, 0, 150},   {0, 0, 255, 29},  {100, 150, 200, 141},
      {255, 255, 255, 255}, {0, 0, 0, 0},     {1, 1, 1, 1},     {128, 128, 128, 128},
  };
  cv::Mat rgb(1, static_cast<int>(std::size(cases)), CV_8UC3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    rgb.at<cv::Vec3b>(0, static_cast<int>(i)) = {cases[i].r, cases[i].g, cases[i].b};
  }
  const cv::Mat grey = grey_from_rgb(rgb);
  ASSERT_EQ(grey.type(), CV_8UC1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(grey.at<uchar>(0, static_cast<int>(i)), cases[i].grey)
        << int(cases[i].r) << "," << int(cases[i].g) << "," << int(cases[i].b);
  }
}

// Every one of the 2^24 colours gives the double-precision formula's value,
// rounded to nearest with ties to even, including the decimal ties.
TEST(GreyTest, MatchesDoubleFormulaForEveryColour) {
  cv::Mat rgb(4096, 4096, CV_8UC3);
  for (int i = 0; i < 4096 * 4096; ++i) {
    // The index is the colour: i = 0x010203 stores (1, 2, 3) at row 16, column 515.
    rgb.at<cv::Vec3b>(i / 4096, i % 4096) = {static_cast<uchar>(i >> 16), static_cast<uchar>(i >> 8),
                                             static_cast<uchar>(i)};
  }
  const cv::Mat grey = grey_from_rgb(rgb);
  // Counted rather than expected per pixel, since a wrong formula could otherwise print millions
  // of failures.
  int mismatches = 0;
  for (int i = 0; i < 4096 * 4096; ++i) {
    const cv::Vec3b p = rgb.at<cv::Vec3b>(i / 4096, i % 4096);
    const double v = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    // nearbyint follows the current rounding mode, which by default sends ties to even.
    if (grey.at<uchar>(i / 4096, i % 4096) != static_cast<uchar>(std::nearbyint(v))) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(GreyTest, GreyInputIsTheSameHandleAndRgbBecomesGrey) {
  const ImagePtr grey = make_image(cv::Mat(3, 4, CV_8UC1, cv::Scalar(9)));
  EXPECT_EQ(to_grey(grey), grey);

  const ImagePtr rgb = make_image(cv::Mat(3, 4, CV_8UC3, cv::Scalar(255, 0, 0)));
  const ImagePtr converted = to_grey(rgb);
  ASSERT_TRUE(converted->is_grey());
  EXPECT_EQ(converted->width(), 4);
  EXPECT_EQ(converted->height(), 3);
  // The comparison yields a mask that is nonzero where a pixel differs from 76, the grey of pure
  // red.
  EXPECT_EQ(cv::countNonZero(converted->mat() != 76), 0);
}

TEST(GreyTest, RejectsNonRgbMatrix) {
  EXPECT_THROW(grey_from_rgb(cv::Mat(2, 2, CV_8UC1)), ImageError);
  EXPECT_THROW(grey_from_rgb(cv::Mat(2, 2, CV_8UC4)), ImageError);
}

}  // namespace
}  // namespace veltrano::image

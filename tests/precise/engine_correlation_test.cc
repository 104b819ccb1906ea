/*
 * Tests the normalised correlation score that a FrameCache gives for the best position of a
 * template in a frame. Most cases run twice, once through OpenCV's template matching and once
 * through the FFT path, and a separate test compares the two on the same inputs. The path is
 * chosen in the setup, which therefore has to be reset before a FrameCache is built. Scores lie
 * between 0 and 1: negative correlation, templates with too little contrast and nearly flat
 * windows all give 0, and the limits of those rules are tested from both sides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "precise/engine.h"

namespace veltrano::precise::detail {
namespace {

// Whole grey levels from 0 to 255 stored as floats; the upper bound 256 is exclusive. A fixed seed
// makes the same picture in each run.
cv::Mat noise_f32(int h, int w, int seed) {
  cv::Mat u8(h, w, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(u8, cv::RNG::UNIFORM, 0, 256);
  cv::Mat f;
  u8.convertTo(f, CV_32F);
  return f;
}

// Runs each test once with OpenCV's template matching and once with the FFT path.
class NccPaths : public ::testing::TestWithParam<bool> {
 protected:
  // Both capabilities are switched together: true selects OpenCV and false the FFT.
  void SetUp() override { reset_setup_for_testing(Capabilities{GetParam(), GetParam()}); }
  void TearDown() override { reset_setup_for_testing(); }
};

TEST_P(NccPaths, ExactCropScoresOneAndNeverMore) {
  const cv::Mat frame = noise_f32(90, 120, 1);
  FrameCache fc(frame);
  // The transform is prepared only when the FFT path will use it.
  EXPECT_EQ(fc.fft.empty(), GetParam());
  for (const cv::Rect r : {cv::Rect(10, 20, 30, 25), cv::Rect(0, 0, 8, 8), cv::Rect(90, 60, 30, 30)}) {
    const double s = fc.ncc(frame(r).clone());
    EXPECT_NEAR(s, 1.0, 1e-5) << r;
    // Rounding could lift a perfect match slightly above 1, so the upper limit is checked without
    // a tolerance.
    EXPECT_LE(s, 1.0);
  }
}

TEST_P(NccPaths, TemplatesThatCannotScore) {
  const cv::Mat frame = noise_f32(60, 80, 2);
  FrameCache fc(frame);
  // Scores -1 at the place it was cut from, but other places may match slightly by chance, hence a
  // bound instead of zero.
  cv::Mat negative = 255.0f - frame(cv::Rect(5, 5, 20, 20));
  struct Case {
    std::string name;
    cv::Mat templ;
  };
  // The first has no deviation to divide by. The others exceed the 80 x 60 frame by one pixel in
  // one direction, so there is no position to try.
  const Case cases[] = {
      {"flat", cv::Mat(10, 10, CV_32F, cv::Scalar(77))},
      {"one pixel wider", noise_f32(10, 81, 3)},
      {"one pixel higher", noise_f32(61, 10, 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(fc.ncc(c.templ), 0.0) << c.name;
  // The negative of a region correlates at most weakly anywhere.
  EXPECT_LT(fc.ncc(negative), 0.5);
}

TEST_P(NccPaths, NegativeImageScoresZero) {
  // A frame made of one ramp: a reversed ramp correlates negatively everywhere.
  cv::Mat frame(20, 40, CV_32F);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) frame.at<float>(y, x) = static_cast<float>(x * 5);
  // Falls by 5 per column where the frame rises by 5, so each window gives -1 and the best score
  // is raised to 0.
  cv::Mat templ(10, 10, CV_32F);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) templ.at<float>(y, x) = static_cast<float>(200 - x * 5);
  EXPECT_EQ(FrameCache(frame).ncc(templ), 0.0);
}

TEST_P(NccPaths, TemplateDeviationBoundaryIsHalfAGreyLevel) {
  // The frame holds 100 + 10 t for a 0/1 pattern t; the coefficient is scale-free.
  cv::Mat frame(40, 40, CV_32F, cv::Scalar(100));
  // Half the cells are 1, so the mean is 0.5 and each cell differs from it by 0.5, which puts the
  // deviation exactly on the limit.
  cv::Mat t(8, 8, CV_32F);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) t.at<float>(y, x) = static_cast<float>((x + 2 * y) % 4 < 2 ? 1 : 0);
  frame(cv::Rect(12, 9, 8, 8)) = 100.0f + 10.0f * t;  // bright cells, 32 of 64
  FrameCache fc(frame);
  EXPECT_NEAR(fc.ncc(t), 1.0, 1e-5);  // deviation exactly 0.5: scored
  cv::Mat lower = t.clone();
  // Darkens bright cells of the first row until 31 are left, which takes a single change. The
  // deviation falls to about 0.49976, just under the limit.
  for (int x = 0; x < 8 && cv::countNonZero(lower) > 31; ++x)
    if (lower.at<float>(0, x) == 1.0f) lower.at<float>(0, x) = 0.0f;
  ASSERT_EQ(cv::countNonZero(lower), 31);  // deviation sqrt(31*33)/64 < 0.5
  EXPECT_EQ(fc.ncc(lower), 0.0);
}

TEST_P(NccPaths, TemplateDeviationIsTakenInSinglePrecision) {
  // 128 x 128 cells of alternating columns, one bright cell turned dark: 8191
  // of 16384 bright. The exact deviation sqrt(0.25 - 2^-28) lies a hair below
  // 0.5; in the template's own single precision it is 0.5, so it is scored.
  cv::Mat t(128, 128, CV_32F);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) t.at<float>(y, x) = static_cast<float>(x % 2 == 0 ? 1 : 0);
  // Column 40 is even and therefore bright, so this lowers the count from 8192 to 8191.
  t.at<float>(77, 40) = 0.0f;
  ASSERT_EQ(cv::countNonZero(t), 8191);
  cv::Mat frame(140, 140, CV_32F, cv::Scalar(100));
  frame(cv::Rect(6, 5, 128, 128)) = 100.0f + 10.0f * t;
  EXPECT_NEAR(FrameCache(frame).ncc(t), 1.0, 1e-5);
}

TEST_P(NccPaths, LocalDeviationBoundaryMasksNearlyFlatWindows) {
  // A flat frame with one 2x2 window whose deviation is exactly 1.0 (99, 101,
  // 99, 101), and, in a second frame, just below 1.0.
  for (const float d : {1.0f, 0.99f}) {
    cv::Mat frame(12, 12, CV_32F, cv::Scalar(100));
    frame.at<float>(4, 4) = 100.0f - d;
    frame.at<float>(5, 4) = 100.0f - d;
    frame.at<float>(4, 5) = 100.0f + d;
    frame.at<float>(5, 5) = 100.0f + d;
    // Dark left and bright right, like the window at (4, 4). Its own deviation is 5, so only the
    // window's limit decides the score.
    cv::Mat t = (cv::Mat_<float>(2, 2) << 10, 20, 10, 20);
    FrameCache fc(frame);
    // A 2 x 2 window fits at 12 - 2 + 1 = 11 positions each way.
    const cv::Mat ls = fc.loc_std(2, 2, 11, 11);
    if (d == 1.0f) {
      EXPECT_EQ(ls.at<double>(4, 4), 1.0);
      EXPECT_NEAR(fc.ncc(t), 1.0, 1e-5);
    } else {
      EXPECT_LT(ls.at<double>(4, 4), 1.0);
      // Windows that overlap the patch only in part vary even less, so none of them can score in
      // its place.
      EXPECT_EQ(fc.ncc(t), 0.0);
    }
  }
}

TEST_P(NccPaths, TemplateAsLargeAsTheFrameHasOneWindow) {
  const cv::Mat frame = noise_f32(30, 40, 5);
  FrameCache fc(frame);
  cv::Mat t = frame.clone();
  t(cv::Rect(0, 0, 20, 30)) = 255.0f - t(cv::Rect(0, 0, 20, 30));  // half reversed
  double m1, s1, m2, s2;
  cv::Scalar mm, ss;
  cv::meanStdDev(frame, mm, ss);
  m1 = mm[0], s1 = ss[0];
  cv::meanStdDev(t, mm, ss);
  m2 = mm[0], s2 = ss[0];
  double sum = 0;
  // Computes the coefficient directly over the single window of 30 * 40 = 1200 pixels, as a
  // reference that shares no code with either path.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) sum += (frame.at<float>(y, x) - m1) * (t.at<float>(y, x) - m2);
  const double coeff = sum / (1200.0 * s1 * s2);
  EXPECT_NEAR(fc.ncc(t), std::max(0.0, coeff), 1e-4);
  EXPECT_EQ(FrameCache(cv::Mat(30, 40, CV_32F, cv::Scalar(9))).ncc(t), 0.0);  // flat frame
}

INSTANTIATE_TEST_SUITE_P(BothPaths, NccPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OpenCV" : "FFT"; });

TEST(FrameCache, PathsAgreeOnRandomFrames) {
  const cv::Mat base = noise_f32(72, 128, 11);
  cv::Mat frame;
  cv::GaussianBlur(base, frame, cv::Size(5, 5), 1.5);  // smooth noise: scores spread over (0, 1)
  cv::RNG rng(12);
  std::vector<cv::Mat> templates;
  for (int i = 0; i < 12; ++i) {
    const int w = rng.uniform(8, 60), h = rng.uniform(8, 50);
    // The upper bounds are exclusive, so the crop stays inside the 128 x 72 frame.
    const int x = rng.uniform(0, 128 - w), y = rng.uniform(0, 72 - h);
    cv::Mat t = frame(cv::Rect(x, y, w, h)).clone();
    cv::Mat n(h, w, CV_32F);
    // The noise grows with i, from an exact copy at 0 to a deviation of 44 at 11, which spreads
    // the scores to be compared.
    rng.fill(n, cv::RNG::NORMAL, 0.0, 4.0 * i);
    templates.push_back(t + n);
  }
  templates.push_back(noise_f32(20, 30, 13));
  std::vector<double> opencv_scores;
  reset_setup_for_testing(Capabilities{true, true});
  {
    FrameCache fc(frame);
    for (const cv::Mat& t : templates) opencv_scores.push_back(fc.ncc(t));
  }
  reset_setup_for_testing(Capabilities{false, false});
  // Built after the switch, since a cache made earlier would have been prepared for the other
  // path.
  FrameCache fc(frame);
  for (std::size_t i = 0; i < templates.size(); ++i) {
    EXPECT_NEAR(fc.ncc(templates[i]), opencv_scores[i], 1e-4) << i;
  }
  reset_setup_for_testing();
}

TEST(FrameCache, LocalDeviationMatchesDirectComputation) {
  const cv::Mat frame = noise_f32(20, 25, 21);
  FrameCache fc(frame);
  ASSERT_EQ(fc.c.size(), cv::Size(26, 21));
  EXPECT_EQ(fc.c.at<double>(0, 5), 0.0);
  EXPECT_DOUBLE_EQ(fc.c.at<double>(20, 25), cv::sum(frame)[0]);
  const cv::Mat ls = fc.loc_std(5, 7, 16, 19);
  // cv::Size takes the width first: 20 - 5 + 1 = 16 rows and 25 - 7 + 1 = 19 columns of window
  // positions.
  ASSERT_EQ(ls.size(), cv::Size(19, 16));
  // The first and last positions catch indexing that is off by one at the edges.
  for (const cv::Point p : {cv::Point(0, 0), cv::Point(18, 15), cv::Point(7, 3)}) {
    cv::Scalar m, s;
    cv::meanStdDev(frame(cv::Rect(p.x, p.y, 7, 5)), m, s);
    EXPECT_NEAR(ls.at<double>(p.y, p.x), s[0], 1e-9) << p;
  }
}

TEST(FrameCache, RejectsWhatIsNotAFloatFrame) {
  EXPECT_THROW(FrameCache(cv::Mat(10, 10, CV_8UC1, cv::Scalar(1))), std::invalid_argument);
  EXPECT_THROW(FrameCache(cv::Mat(10, 10, CV_32FC3)), std::invalid_argument);
  reset_setup_for_testing();
  FrameCache fc(noise_f32(20, 20, 3));
  // A template of the wrong type is reported by cv::Exception, not by the std::invalid_argument
  // that a bad frame gives.
  EXPECT_THROW(fc.ncc(cv::Mat(5, 5, CV_8UC1, cv::Scalar(3))), cv::Exception);
}

}  // namespace
}  // namespace veltrano::precise::detail

#include "media/borders.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace veltrano::media {
namespace {

using image::Box;

// An RGB picture of random pixels (every row and column busy) with the
// rectangle [left, right) x [top, bottom) kept and everything else black.
image::ImagePtr framed_noise(int w, int h, int left, int top, int right, int bottom, int channels = 3) {
  cv::Mat noise(h, w, channels == 3 ? CV_8UC3 : CV_8UC1);
  cv::RNG rng(12345);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat out = cv::Mat::zeros(h, w, noise.type());
  noise(cv::Rect(left, top, right - left, bottom - top)).copyTo(out(cv::Rect(left, top, right - left, bottom - top)));
  return image::make_image(out);
}

struct BoxCase {
  const char* name;
  int w, h;
  Box content;                 // the noisy picture inside black bars
  std::optional<Box> expected;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class ContentBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(ContentBoxTest, FindsThePictureInsideUniformBars) {
  const BoxCase& c = GetParam();
  const image::ImagePtr img =
      framed_noise(c.w, c.h, c.content.left, c.content.top, c.content.right, c.content.bottom);
  EXPECT_EQ(content_box(*img), c.expected);

  const image::ImagePtr trimmed = crop_to_content(img);
  if (c.expected) {
    ASSERT_NE(trimmed, img);
    EXPECT_EQ(trimmed->width(), c.expected->right - c.expected->left);
    EXPECT_EQ(trimmed->height(), c.expected->bottom - c.expected->top);
  } else {
    EXPECT_EQ(trimmed, img) << "nothing trimmed must give the very same handle";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ContentBoxTest,
    ::testing::Values(
        BoxCase{"letterbox", 640, 480, {0, 60, 640, 420}, Box{0, 60, 640, 420}},
        BoxCase{"pillarbox", 800, 450, {100, 0, 700, 450}, Box{100, 0, 700, 450}},
        BoxCase{"tall_picture_in_pillarbox", 800, 450, {300, 0, 500, 450}, std::nullopt},
        BoxCase{"strip_too_wide", 800, 450, {0, 200, 800, 250}, std::nullopt},
        BoxCase{"three_black_rows_is_97_percent", 200, 100, {0, 0, 200, 97}, std::nullopt},
        BoxCase{"four_black_rows", 200, 100, {0, 0, 200, 96}, Box{0, 0, 200, 96}},
        // Analysed at 800 x 600: the runs (75, 525) and (30, 610) map back
        // by truncation (left, top) and half-to-even rounding (right, bottom).
        BoxCase{"scaled", 1000, 750, {38, 94, 762, 656}, Box{37, 93, 762, 656}},
        BoxCase{"all_busy", 640, 480, {0, 0, 640, 480}, std::nullopt},
        BoxCase{"one_pixel", 1, 1, {0, 0, 1, 1}, std::nullopt},
        BoxCase{"thin_strip", 5000, 3, {0, 0, 5000, 3}, std::nullopt}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

TEST(ContentBox, RoundedEdgeIsClampedToTheImage) {
  // 802 x 601 is analysed at 800 x 600; a row run reaching the last work row
  // maps to round(601.5) = 602, one past the image.
  const image::ImagePtr img = framed_noise(802, 601, 20, 0, 782, 601);
  const std::optional<Box> box = content_box(*img);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->top, 0);
  EXPECT_EQ(box->bottom, 601);
  EXPECT_NEAR(box->left, 20, 2);
  EXPECT_NEAR(box->right, 782, 2);
}

TEST(ContentBox, UniformImageHasNoBox) {
  const image::ImagePtr img = image::make_image(cv::Mat(300, 400, CV_8UC3, cv::Scalar(90, 20, 200)));
  EXPECT_EQ(crop_to_content(img), img);
}

TEST(ContentBox, NoisyBarsAreNotTrimmed) {
  // Bar rows alternating 0 and 4 have spread 2.0: flat, but not uniform.
  cv::Mat m = framed_noise(640, 480, 0, 60, 640, 420)->mat().clone();
  for (int y = 0; y < 480; ++y) {
    if (y >= 60 && y < 420) continue;
    for (int x = 1; x < 640; x += 2) m.at<cv::Vec3b>(y, x) = cv::Vec3b(4, 4, 4);
  }
  const image::ImagePtr img = image::make_image(m);
  EXPECT_FALSE(content_box(*img).has_value());
}

TEST(ContentBox, GreyStaysGrey) {
  const image::ImagePtr img = framed_noise(640, 480, 0, 60, 640, 420, 1);
  const image::ImagePtr trimmed = crop_to_content(img);
  ASSERT_NE(trimmed, img);
  EXPECT_TRUE(trimmed->is_grey());
  EXPECT_EQ(cv::norm(trimmed->mat(), img->mat()(cv::Rect(0, 60, 640, 360)), cv::NORM_INF), 0.0);
}

// Spreads for one direction: `n` lines of `base`, with [from, to) set to a value.
struct Fill {
  int from, to;
  float value;
};

struct SpanCase {
  const char* name;
  int n;
  std::vector<Fill> fills;
  std::optional<std::pair<int, int>> expected;
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class BusySpanTest : public ::testing::TestWithParam<SpanCase> {};

TEST_P(BusySpanTest, PicksTheContentRun) {
  const SpanCase& c = GetParam();
  std::vector<float> spreads(static_cast<std::size_t>(c.n), 0.0f);
  for (const Fill& f : c.fills) {
    for (int i = f.from; i < f.to; ++i) spreads[static_cast<std::size_t>(i)] = f.value;
  }
  EXPECT_EQ(detail::busy_span(spreads), c.expected);
}

std::vector<Fill> strays(int first, int count, std::vector<Fill> base) {
  for (int k = 0; k < count; ++k) base.push_back({first + 2 * k, first + 2 * k + 1, 9.0f});
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BusySpanTest,
    ::testing::Values(
        SpanCase{"run_of_40_percent", 100, {{30, 70, 9.0f}}, std::make_pair(30, 70)},
        SpanCase{"run_of_39_percent", 100, {{30, 69, 9.0f}}, std::nullopt},
        SpanCase{"no_busy_line", 100, {}, std::nullopt},
        SpanCase{"all_busy", 100, {{0, 100, 9.0f}}, std::make_pair(0, 100)},
        SpanCase{"run_reaching_the_end", 100, {{45, 100, 9.0f}}, std::make_pair(45, 100)},
        SpanCase{"eight_percent_stray", 100, strays(70, 8, {{10, 60, 9.0f}}), std::make_pair(10, 60)},
        SpanCase{"nine_percent_stray", 100, strays(70, 9, {{10, 60, 9.0f}}), std::nullopt},
        SpanCase{"two_equal_runs", 100, {{0, 40, 9.0f}, {60, 100, 9.0f}}, std::nullopt},
        // A spread of exactly 4.0 is flat: it splits the run into 30 + 29.
        SpanCase{"spread_4_is_flat", 100, {{20, 80, 9.0f}, {50, 51, 4.0f}}, std::nullopt},
        SpanCase{"spread_above_4_is_busy", 100, {{20, 80, 9.0f}, {50, 51, 4.0001f}}, std::make_pair(20, 80)},
        // 45 of 50 flat outside lines below 1.5 is exactly 90 %.
        SpanCase{"ninety_percent_uniform", 100, {{0, 50, 9.0f}, {95, 100, 1.5f}}, std::make_pair(0, 50)},
        SpanCase{"eighty_eight_percent_uniform", 100, {{0, 50, 9.0f}, {94, 100, 1.5f}}, std::nullopt},
        // Busy stray lines take no part in the share: 38 of 42 flat lines.
        SpanCase{"strays_not_in_share", 100, strays(51, 8, {{0, 50, 9.0f}, {96, 100, 2.0f}}),
                 std::make_pair(0, 50)}),
    [](const ::testing::TestParamInfo<SpanCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrano::media

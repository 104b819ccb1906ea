// The correlation steps every scan shares (template sizing, bucket bests,
// candidates) and the correlation scans built on them.
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "precise/constants.h"
#include "precise/ncc_scan.h"
#include "scan_test_support.h"

namespace veltrano::precise::detail {
namespace {

using scantest::frame_with;
using scantest::grey_rgb;
using scantest::item_of;
using scantest::stream_of;

// One row of the sizing table: source size, frame size, scale and the template size wanted. An
// empty expected value means that scale is skipped for that frame because the template would be
// wider or higher than the frame.
struct SizeCase {
  int sw_src, sh_src, fw, fh;
  double sf;
  std::optional<cv::Size> expected;
};

// Each side is source side x base x scale with the fraction dropped. For 400 x 300 at 0.5 in a
// 1280-wide frame, base is 1280 / 1574 = 0.813, so 162.6 x 121.98 becomes 162 x 121. A side never
// goes below 8: 20 x 10 at 0.5 would be 8 x 4 and is raised to 8 x 8. A template may equal the
// frame's width or height but not exceed it, and one side too long is enough to skip it: 1574 x
// 100 at 1.2 is 1536 wide.
TEST(TemplateSize, WorkedSizes) {
  const SizeCase cases[] = {
      {400, 300, 1280, 720, 0.5, cv::Size(162, 121)},
      {400, 300, 1280, 720, 1.0, cv::Size(325, 243)},
      {400, 300, 1280, 720, 1.35, cv::Size(439, 329)},
      {1574, 885, 1280, 720, 1.0, cv::Size(1280, 719)},  // as wide as the frame: tried
      {1574, 885, 1280, 720, 1.1, std::nullopt},         // 1408 x 791: skipped
      {1574, 100, 1280, 720, 1.2, std::nullopt},
      {20, 10, 1280, 720, 0.5, cv::Size(8, 8)},
      {20, 10, 1280, 720, 1.2, cv::Size(19, 9)},
      {90, 90, 1574, 720, 0.7, cv::Size(62, 62)},  // 90 x 1.0 x 0.7 lies just below 63
      {100, 50, 1280, 720, 0.5, cv::Size(40, 20)},
      {100, 50, 1280, 720, 0.7, cv::Size(56, 28)},
      {100, 50, 1280, 720, 0.9, cv::Size(73, 36)},
      {100, 50, 1280, 720, 1.0, cv::Size(81, 40)},
      {100, 50, 1280, 720, 1.1, cv::Size(89, 44)},
      {100, 50, 1280, 720, 1.2, cv::Size(97, 48)},
      {100, 50, 1280, 720, 1.35, cv::Size(109, 54)},
      {500, 720, 1574, 720, 1.0, cv::Size(500, 720)},  // exactly as high: tried
      {500, 721, 1574, 720, 1.0, std::nullopt},
  };
  for (const SizeCase& c : cases) {
    // The expected sizes depend on this exact double arithmetic. Rounding, or another way of
    // forming the product, would change rows that lie just under a whole number, such as 90 at
    // 0.7.
    const double base = static_cast<double>(c.fw) / NATIVE_VIDEO_W;
    EXPECT_EQ(template_size(c.sw_src, c.sh_src, c.fw, c.fh, base, c.sf), c.expected)
        << c.sw_src << "x" << c.sh_src << " at " << c.sf << " in " << c.fw << "x" << c.fh;
  }
}

// Buckets are 8 seconds long, so 7.999 falls in bucket 0 and 8.0 in bucket 1. An equal score
// replaces nothing, which keeps the earliest time of a tie.
TEST(BucketScorer, BucketsAndBestsNeedStrictlyGreaterScores) {
  struct Step {
    double ts, score;
  };
  // Scores start from 0.0, so the 0.0 at 30 s neither raises a best nor leaves an entry for bucket
  // 3. The 0.0 at 8 s likewise leaves bucket 1 to be filled by the 0.4 at 15 s.
  const Step steps[] = {{0.0, 0.3}, {7.0, 0.5}, {7.999, 0.5}, {8.0, 0.0}, {15.0, 0.4},
                        {16.0, 0.6}, {17.0, 0.6}, {30.0, 0.0}};
  BucketScorer s;
  std::vector<bool> rose;
  for (const Step& st : steps) rose.push_back(s.add(time_bucket(st.ts), st.score, st.ts));
  // add() reports a rise of the overall best, not of the bucket's: 0.4 at 15 s becomes the best of
  // bucket 1 but returns false because 0.5 already stands.
  EXPECT_EQ(rose, (std::vector<bool>{true, true, false, false, false, true, false, false}));
  const BucketTable expected = {{0, {0.5, 7.0}}, {1, {0.4, 15.0}}, {2, {0.6, 16.0}}};
  // Must stop the test on a mismatch, since the loop below indexes both tables by position.
  ASSERT_EQ(s.buckets().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.buckets()[i].first, expected[i].first);
    EXPECT_EQ(s.buckets()[i].second.score, expected[i].second.score);
    EXPECT_EQ(s.buckets()[i].second.ts, expected[i].second.ts);
  }
  EXPECT_EQ(s.overall().score, 0.6);
  EXPECT_EQ(s.overall().ts, 16.0);
}

TEST(BucketScorer, StopsAtExactly099) {
  BucketScorer below;
  below.add(0, 0.9899, 0.0);
  EXPECT_FALSE(below.saturated());
  BucketScorer at;
  at.add(0, 0.99, 0.0);
  EXPECT_TRUE(at.saturated());
}

// Sorting 0.5, 0.7, 0.7, 0.6 gives 0.7 at 9 s, 0.7 at 17 s and 0.6 at 25 s. The tied pair stays in
// table order and the 0.5 is dropped as fourth.
TEST(TopCandidates, StableDescendingFirstThreeWithTheFrameOnTheFirst) {
  const image::ImagePtr frame = grey_rgb(cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)));
  const BucketTable table = {{0, {0.5, 1.0}}, {1, {0.7, 9.0}}, {2, {0.7, 17.0}}, {3, {0.6, 25.0}}};
  const std::vector<NccCandidate> c = top_candidates(table, frame);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].score, 0.7);
  EXPECT_EQ(c[0].ts, 9.0);
  EXPECT_EQ(c[0].frame, frame);
  EXPECT_EQ(c[1].ts, 17.0);
  EXPECT_EQ(c[1].frame, nullptr);
  EXPECT_EQ(c[2].score, 0.6);
  EXPECT_EQ(c[2].frame, nullptr);
  EXPECT_TRUE(top_candidates({}, frame).empty());
}

// A textured grey source and frames 1574 pixels wide (base 1.0), so a scale of
// 1.0 searches the source at its own size.
class CorrelationScan : public ::testing::Test {
 protected:
  // Both frames share size, paste position and background and differ only in the picture, so a
  // difference in score comes from the picture alone.
  void SetUp() override {
    source_ = scantest::to_grey_mat(scantest::shapes_picture(120, 90, 7));
    item_ = item_of("src.png", source_);
    exact_ = grey_rgb(frame_with(1574, 160, source_, 300, 40, 20));
    other_ = grey_rgb(frame_with(
        1574, 160, scantest::to_grey_mat(scantest::shapes_picture(120, 90, 99)), 300, 40, 20));
  }
  // The exact frame with noise of the given spread over the pasted picture.
  image::ImagePtr noisy(double sigma, unsigned seed = 3) const {
    // Signed 16-bit values hold negative noise and sums outside 0 to 255; the conversion back to 8
    // bits then clamps them. The fixed seed makes repeated calls with one sigma give the same
    // pixels.
    cv::Mat noise(source_.size(), CV_16SC1);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    cv::Mat pic;
    source_.convertTo(pic, CV_16SC1);
    pic += noise;
    pic.convertTo(pic, CV_8UC1);
    return grey_rgb(frame_with(1574, 160, pic, 300, 40, 20));
  }
  // Scores a single frame directly, outside any scan, so that a test can tell on which side of
  // 0.99 a frame lies before checking what the scan did with it.
  double score_of(const image::ImagePtr& frame, std::span<const double> scales) const {
    return frame_ncc(prepare_frame(frame), image::make_image(source_), item_.width, item_.height,
                     scales);
  }

  cv::Mat source_;
  SourceItem item_;
  image::ImagePtr exact_;
  image::ImagePtr other_;
  // In these frames the scales give templates of 60 x 45 and 120 x 90; only the second has the
  // size of the pasted picture.
  static constexpr std::array<double, 2> kScales = {0.5, 1.0};
};

// A source that was never scored still gets an entry, with score 0.0, time 0.0 and no frame, so
// callers can look up each item they passed in. Without items the result is empty.
TEST_F(CorrelationScan, EmptyInputsGiveStartRecords) {
  FrameStream none = stream_of({});
  auto r = ncc_scan_batch({item_}, none, kScales);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at("src.png").score, 0.0);
  EXPECT_EQ(r.at("src.png").ts, 0.0);
  EXPECT_EQ(r.at("src.png").frame, nullptr);

  FrameStream one = stream_of({{4.0, exact_}});
  EXPECT_TRUE(ncc_scan_batch({}, one, kScales).empty());

  FrameStream again = stream_of({{4.0, exact_}});
  const std::vector<double> no_scales;
  EXPECT_EQ(ncc_scan_batch({item_}, again, no_scales).at("src.png").score, 0.0);
}

TEST_F(CorrelationScan, OneFrameStreamFindsThePastedSource) {
  FrameStream s = stream_of({{12.5, exact_}});
  const NccBest b = ncc_scan_batch({item_}, s, kScales).at("src.png");
  EXPECT_GT(b.score, 0.999);
  EXPECT_EQ(b.ts, 12.5);
  EXPECT_EQ(b.frame, exact_);  // the full-colour frame, not its grey conversion
}

TEST_F(CorrelationScan, TiesKeepTheEarlierFrame) {
  // Same pixels as exact_ but a separate image, so comparing pointers shows which of the two equal
  // frames was kept.
  const image::ImagePtr twin = grey_rgb(frame_with(1574, 160, source_, 300, 40, 20));
  FrameStream s = stream_of({{1.0, other_}, {2.0, exact_}, {3.0, twin}});
  const NccBest b = ncc_scan_batch({item_}, s, kScales).at("src.png");
  EXPECT_EQ(b.ts, 2.0);
  EXPECT_EQ(b.frame, exact_);
}

TEST_F(CorrelationScan, SourcesAtOrAbove099AreNotScoredOnLaterFrames) {
  // A near copy before the exact one: the exact frame replaces it only while
  // the near copy scored below 0.99.
  for (double sigma : {1.5, 12.0}) {
    const image::ImagePtr near = noisy(sigma);
    const double s_near = score_of(near, kScales);
    // The exact frame must score higher; otherwise keeping the near copy could be put down to the
    // strictly-greater rule instead of the stop at 0.99.
    ASSERT_LT(s_near, score_of(exact_, kScales));
    FrameStream s = stream_of({{1.0, near}, {2.0, exact_}});
    const NccBest b = ncc_scan_batch({item_}, s, kScales).at("src.png");
    EXPECT_EQ(b.ts, s_near >= 0.99 ? 1.0 : 2.0) << "near copy scored " << s_near;
  }
  // These two checks make sure the loop went through both outcomes: sigma 1.5 ends the search at
  // the near copy, sigma 12 lets the exact frame replace it.
  ASSERT_GE(score_of(noisy(1.5), kScales), 0.99);
  ASSERT_LT(score_of(noisy(12.0), kScales), 0.99);
}

TEST_F(CorrelationScan, CoarseCandidatesKeepOneBestPerBucket) {
  const image::ImagePtr near = noisy(12.0);
  // The times fall in buckets 0, 0, 1 and 2, so the first two frames compete for one candidate.
  FrameStream s = stream_of({{0.0, other_}, {3.0, near}, {9.0, exact_}, {17.0, other_}});
  const auto all = ncc_coarse_candidates({item_}, s, kScales);
  const std::vector<NccCandidate>& c = all.at("src.png");
  // The exact frame reaches 0.99, so the frame at 17 s is not scored: two
  // candidates only.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].ts, 9.0);
  EXPECT_EQ(c[0].frame, exact_);
  EXPECT_EQ(c[1].ts, 3.0);  // bucket 0's best is the near copy, not the unrelated frame at 0
  EXPECT_EQ(c[1].frame, nullptr);
  EXPECT_GT(c[0].score, c[1].score);

  // Without the exact frame nothing reaches 0.99, so the frame at 17 s is scored and bucket 2
  // yields a candidate. The full frame goes with the overall best, now the near copy.
  FrameStream weak = stream_of({{0.0, other_}, {3.0, near}, {17.0, other_}});
  const std::vector<NccCandidate> w = ncc_coarse_candidates({item_}, weak, kScales).at("src.png");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].ts, 3.0);
  EXPECT_EQ(w[0].frame, near);
  EXPECT_EQ(w[1].ts, 17.0);

  // With no frames the source keeps its entry, but its candidate list is empty.
  FrameStream none = stream_of({});
  EXPECT_TRUE(ncc_coarse_candidates({item_}, none, kScales).at("src.png").empty());
}

// The winning scale must score strictly higher than those before it, starting from the first in
// the list. At 1.0 the template is the pasted picture itself, so 1.0 beats 0.5 and 1.35.
TEST_F(CorrelationScan, BestScaleOfOneFrame) {
  const image::ImagePtr pil = image::make_image(source_);
  const std::vector<double> scales = {0.5, 1.0, 1.35};
  EXPECT_EQ(best_sf(pil, exact_, scales), 1.0);
  // Nothing fits a frame smaller than every template: the first scale.
  const image::ImagePtr tiny = grey_rgb(cv::Mat(30, 1574, CV_8UC1, cv::Scalar(5)));
  // Even the smallest template, 60 x 45 at 0.5, is higher than the 30-pixel frame.
  EXPECT_EQ(best_sf(pil, tiny, scales), 0.5);
  // A flat frame scores 0.0 everywhere: the first scale.
  const image::ImagePtr flat = grey_rgb(cv::Mat(160, 1574, CV_8UC1, cv::Scalar(5)));
  // The larger scale is listed first here to show that the fallback follows list order, not size.
  EXPECT_EQ(best_sf(pil, flat, std::vector<double>{1.0, 0.5}), 1.0);
  // An empty list has no first scale to fall back on, so the call throws.
  EXPECT_THROW(best_sf(pil, exact_, std::vector<double>{}), std::invalid_argument);
}

}  // namespace
}  // namespace veltrano::precise::detail

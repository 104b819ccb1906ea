// SIFT verification (on crafted descriptors with known geometry, and on real
// pictures), the SIFT-only scan, the SIFT confidence and the difference-hash
// prefilter.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "precise/constants.h"
#include "precise/prefilter.h"
#include "precise/sift_describe.h"
#include "precise/sift_verify.h"
#include "scan_test_support.h"

namespace veltrano::precise::detail {
namespace {

// Keypoints and descriptors built match by match: each source descriptor has
// a copy in the frame (distance 0, so it passes the ratio test), placed either
// where the mapping (x, y) -> (scale x + 50, scale y + 30) sends it or at a
// random place; "ambiguous" source descriptors have two copies in the frame
// and fail the ratio test.
class Crafted {
 public:
  // The seed is fixed, so the same sequence of calls builds the same points and descriptors on
  // every run.
  explicit Crafted(double scale = 1.5) : scale_(scale), rng_(1234) {}

  void consistent(int n) {
    for (int i = 0; i < n; ++i) {
      const cv::Point2f p(static_cast<float>(rng_.uniform(0.0, 300.0)),
                          static_cast<float>(rng_.uniform(0.0, 300.0)));
      // The default scale of 1.5 sends a source point (100, 200) to (200, 330), so these matches
      // agree on one geometry.
      add(p, {static_cast<float>(p.x * scale_ + 50.0), static_cast<float>(p.y * scale_ + 30.0)}, 1);
    }
  }
  // These matches pass the ratio test as the consistent ones do, but their targets are spread over
  // 5000 x 5000, where landing on the mapping by chance is very unlikely. They raise the number of
  // good matches without adding inliers.
  void random(int n) {
    for (int i = 0; i < n; ++i) {
      add({static_cast<float>(rng_.uniform(0.0, 300.0)), static_cast<float>(rng_.uniform(0.0, 300.0))},
          {static_cast<float>(rng_.uniform(0.0, 5000.0)),
           static_cast<float>(rng_.uniform(0.0, 5000.0))},
          1);
    }
  }
  // With two identical copies the nearest and second nearest distances are both 0, so neither is
  // clearly better. Such entries raise only the number of source keypoints, which lets a case test
  // the share of all keypoints apart from the share of good matches.
  void ambiguous(int n) {
    for (int i = 0; i < n; ++i) add({1.0f, 1.0f}, {400.0f, 400.0f}, 2);
  }
  int inliers() const { return sift_inliers(skp_, sd_, fkp_, fd_); }

  // Public so that a test can pass some of the parts and replace others. Row i of a descriptor
  // matrix belongs to keypoint i of its vector, so both must grow together.
  std::vector<cv::KeyPoint> skp_, fkp_;
  cv::Mat sd_, fd_;

 private:
  void add(cv::Point2f s, cv::Point2f f, int copies) {
    cv::Mat v(1, 128, CV_32F);
    // Two vectors drawn this way lie roughly 460 apart (128 dimensions, each with a mean squared
    // difference of about 1667), so an unrelated descriptor is far from competing with an exact
    // copy.
    rng_.fill(v, cv::RNG::UNIFORM, 0.0, 100.0);
    skp_.emplace_back(s, 4.0f);
    sd_.push_back(v);
    for (int c = 0; c < copies; ++c) {
      fkp_.emplace_back(f, 4.0f);
      fd_.push_back(v);
    }
  }
  double scale_;
  cv::RNG rng_;
};

TEST(SiftInliers, DecisionsOnCraftedMatches) {
  struct Case {
    const char* name;
    double scale;
    int consistent, random, ambiguous;
    int expected;
  };
  // Each limit is tried on both sides while the other limits hold. The 14-match case has 24 source
  // keypoints, so only its good matches are too few; 4 of 15 is about 27 % and 6 of 20 is 30 %. In
  // the last two cases 8 or 7 of 15 good matches are well above 30 %, which leaves the share of
  // the 100 source keypoints to decide.
  const Case cases[] = {
      {"15 good matches, all on the mapping", 1.5, 15, 0, 0, 15},
      {"14 good matches are too few", 1.5, 14, 0, 10, 0},
      {"4 inliers of 15 good fall below 30 %", 1.5, 4, 11, 0, 0},
      {"6 inliers of 20 good are exactly 30 %", 1.5, 6, 14, 0, 6},
      {"an enlargement by 20 passes", 20.0, 15, 0, 0, 15},
      {"an enlargement by 30 fails the scale test", 30.0, 15, 0, 0, 0},
      {"8 inliers of 100 source keypoints are exactly 8 %", 1.5, 8, 7, 85, 8},
      {"7 inliers of 100 source keypoints fall below 8 %", 1.5, 7, 8, 85, 0},
  };
  for (const Case& c : cases) {
    Crafted m(c.scale);
    m.consistent(c.consistent);
    m.random(c.random);
    m.ambiguous(c.ambiguous);
    EXPECT_EQ(m.inliers(), c.expected) << c.name;
  }
}

TEST(SiftInliers, RatioTestIsStrict) {
  // Query i lies 3.0 from its nearer and `second` from its second frame
  // descriptor; every other descriptor is far away.
  for (const auto& [second, expected] : {std::pair{4.0f, 0}, std::pair{4.1f, 15}}) {
    std::vector<cv::KeyPoint> skp, fkp;
    cv::Mat sd = cv::Mat::zeros(15, 128, CV_32F);
    cv::Mat fd = cv::Mat::zeros(30, 128, CV_32F);
    cv::RNG rng(5);
    for (int i = 0; i < 15; ++i) {
      // Each query has its own axis, so frame descriptors of another query are at least 1414 away
      // (1000 times the square root of 2). The offsets in columns 100 and 101 then set the two
      // nearest distances alone.
      sd.at<float>(i, i) = 1000.0f;
      fd.at<float>(2 * i, i) = 1000.0f;
      fd.at<float>(2 * i, 100) = 3.0f;
      fd.at<float>(2 * i + 1, i) = 1000.0f;
      fd.at<float>(2 * i + 1, 101) = second;
      const cv::Point2f p(static_cast<float>(rng.uniform(0.0, 300.0)),
                          static_cast<float>(rng.uniform(0.0, 300.0)));
      skp.emplace_back(p, 4.0f);
      fkp.emplace_back(cv::Point2f(p.x * 0.5f + 10.0f, p.y * 0.5f + 10.0f), 4.0f);
      // Added second in each pair to stay in step with descriptor row 2 * i + 1.
      fkp.emplace_back(cv::Point2f(600.0f, 600.0f), 4.0f);
    }
    EXPECT_EQ(sift_inliers(skp, sd, fkp, fd), expected) << "second distance " << second;
  }
}

TEST(SiftInliers, MissingDescriptorsOrTooFewKeypointsGiveZero) {
  Crafted m;
  m.consistent(20);
  EXPECT_EQ(sift_inliers(m.skp_, cv::Mat(), m.fkp_, m.fd_), 0);
  EXPECT_EQ(sift_inliers(m.skp_, m.sd_, m.fkp_, cv::Mat()), 0);
  const std::vector<cv::KeyPoint> three(m.skp_.begin(), m.skp_.begin() + 3);
  // The rows are cut along with the keypoints, so the count of three is what gives zero, not a
  // mismatch between the two.
  EXPECT_EQ(sift_inliers(three, m.sd_.rowRange(0, 3), m.fkp_, m.fd_), 0);
}

// A picture, and frames that show it turned and reduced among other shapes.
class RealSift : public ::testing::Test {
 protected:
  void SetUp() override {
    picture_ = scantest::to_grey_mat(scantest::shapes_picture(400, 300, 11));
    cv::Mat background = scantest::to_grey_mat(scantest::shapes_picture(1280, 720, 12));
    // Turns by 8 degrees and reduces to 0.8 about the centre of the 400 x 300 picture. The crop
    // below then trims the border the reduction leaves around it.
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(200, 150), 8.0, 0.8);
    cv::Mat warped;
    cv::warpAffine(picture_, warped, rot, picture_.size());
    shown_ = background.clone();
    warped(cv::Rect(40, 40, 320, 220)).copyTo(shown_(cv::Rect(500, 300, 320, 220)));
    unrelated_ = scantest::to_grey_mat(scantest::shapes_picture(1280, 720, 13));
  }
  cv::Mat picture_, shown_, unrelated_;
};

TEST_F(RealSift, FindsTheShownPictureOnly) {
  const SiftDescription src = sift_describe(picture_);
  // With too few source keypoints the zero expected for the unrelated frame would prove nothing.
  ASSERT_GE(src.keypoints.size(), static_cast<std::size_t>(SIFT_MIN_KP));
  EXPECT_GE(sift_inliers(src, sift_describe(shown_)), SIFT_MATCH_KP);
  EXPECT_EQ(sift_inliers(src, sift_describe(unrelated_)), 0);
}

TEST_F(RealSift, SiftOnlyScanKeepsTheEarliestBestFrame) {
  const image::ImagePtr a = scantest::grey_rgb(unrelated_);
  const image::ImagePtr b = scantest::grey_rgb(shown_);
  // Same pixels as b in a separate image, so the two tie on inliers and the result shows which one
  // was kept.
  const image::ImagePtr b2 = scantest::grey_rgb(shown_.clone());
  const cv::Mat plain(120, 160, CV_8UC1, cv::Scalar(90));  // no keypoints at all
  const std::vector<SourceItem> list = {scantest::item_of("pic.png", picture_),
                                        scantest::item_of("plain.png", plain)};
  // The unrelated frame comes first, so an expected time of 1.0 cannot be confused with the 0.0 of
  // a source without evidence.
  FrameStream s = scantest::stream_of({{0.0, a}, {1.0, b}, {2.0, b2}});
  const auto best = sift_scan_all(list, s);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_GE(best.at("pic.png").inliers, SIFT_MATCH_KP);
  EXPECT_EQ(best.at("pic.png").ts, 1.0);
  EXPECT_EQ(best.at("pic.png").frame, b);
  EXPECT_EQ(best.at("plain.png").inliers, 0);
  EXPECT_EQ(best.at("plain.png").frame, nullptr);
}

TEST_F(RealSift, WithoutSiftEverySourceHasNoEvidence) {
  // The destructor resets the set-up to its defaults, so the reduced capabilities do not reach
  // later tests.
  scantest::ScratchHome home(Capabilities{true, false});
  // The frame does show the picture, so the zero below comes from the capabilities and not from
  // the content.
  FrameStream s = scantest::stream_of({{1.0, scantest::grey_rgb(shown_)}});
  const auto best = sift_scan_all({scantest::item_of("pic.png", picture_)}, s);
  EXPECT_EQ(best.at("pic.png").inliers, 0);
  EXPECT_EQ(best.at("pic.png").ts, 0.0);
  EXPECT_EQ(best.at("pic.png").frame, nullptr);
}

TEST(SiftConfidence, CappedAt99) {
  // Each inlier adds 3 to a base of 50: 12 give 86 and 16 give 98, while 17 would give 101 and are
  // held at 99.
  const std::pair<int, double> cases[] = {{0, 50.0}, {12, 86.0}, {16, 98.0}, {17, 99.0}, {1000, 99.0}};
  for (const auto& [inliers, conf] : cases) EXPECT_EQ(sift_confidence(inliers), conf) << inliers;
}

TEST(Dhash, BitsFollowRowsLeftToRight) {
  // Nine columns give eight neighbour comparisons per row, hence 64 bits over eight rows.
  cv::Mat rising(8, 9, CV_8UC1), falling(8, 9, CV_8UC1);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 9; ++c) {
      rising.at<unsigned char>(r, c) = static_cast<unsigned char>(10 + 20 * c);
      falling.at<unsigned char>(r, c) = static_cast<unsigned char>(200 - 20 * c);
    }
  }
  cv::Mat top_only(8, 9, CV_8UC1, cv::Scalar(77));
  rising.row(0).copyTo(top_only.row(0));
  EXPECT_EQ(dhash(rising), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(dhash(falling), 0u);
  // Only the first row rises, and the flat rows give 0 bits, so 255 shows that the first row fills
  // the lowest eight bits.
  EXPECT_EQ(dhash(top_only), 255u);
  EXPECT_EQ(dhash(cv::Mat(50, 70, CV_8UC1, cv::Scalar(128))), 0u);
  const cv::Mat noise = scantest::to_grey_mat(scantest::shapes_picture(90, 60, 3));
  // Size 4 gives 4 x 4 = 16 bits; size 9 would need 81, more than the 64-bit result holds.
  EXPECT_LT(dhash(noise, 4), 1u << 16);
  EXPECT_THROW(dhash(noise, 9), std::invalid_argument);
}

TEST(PhashCandidates, NearestFramesEarliestFirst) {
  scantest::ScratchHome home;
  // One frame file, listed under many times: every item has the same distance.
  const cv::Mat pic = scantest::to_grey_mat(scantest::shapes_picture(90, 60, 4));
  const auto file = scantest::write_png(home / "f.png", pic);
  const auto other = scantest::write_png(
      home / "g.png", scantest::to_grey_mat(scantest::shapes_picture(90, 60, 5)));
  std::vector<FrameItem> many;
  // One more than the 200 that are kept. As all distances tie, the latest time, 200.0, is the one
  // dropped.
  for (int i = 0; i < 201; ++i) many.push_back(FrameItem{static_cast<double>(i), file});
  const SourceItem src = scantest::item_of("s.png", pic);
  const auto sets = phash_candidates({src}, many);
  const std::set<double>& chosen = sets.at("s.png");
  EXPECT_EQ(chosen.size(), 200u);
  EXPECT_FALSE(chosen.contains(200.0));

  // Distance first: an exact frame late in the list precedes other frames.
  std::vector<FrameItem> mixed;
  // 250 other frames would already fill the 200 places if time alone decided.
  for (int i = 0; i < 250; ++i) mixed.push_back(FrameItem{static_cast<double>(i), other});
  mixed.push_back(FrameItem{999.0, file});
  EXPECT_TRUE(phash_candidates({src}, mixed).at("s.png").contains(999.0));

  // Repeated times count once; no frames give empty sets; no sources an empty map.
  const std::vector<FrameItem> repeated = {{1.0, file}, {1.0, other}, {2.0, file}};
  EXPECT_EQ(phash_candidates({src}, repeated).at("s.png"), (std::set<double>{1.0, 2.0}));
  // The source keeps its entry even without frames, since at() would throw on an absent key.
  EXPECT_TRUE(phash_candidates({src}, {}).at("s.png").empty());
  EXPECT_TRUE(phash_candidates({}, many).empty());
}

}  // namespace
}  // namespace veltrano::precise::detail

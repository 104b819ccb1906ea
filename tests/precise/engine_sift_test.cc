/*
 * Checks how images are reduced before SIFT runs and what a description holds. Synthetic images go
 * through sift_describe, which uses the shared detector, or through a function from
 * make_sift_describe, which owns one; both must give the same result. The capabilities set by
 * reset_setup_for_testing decide whether there is any description at all, so the fixture resets
 * them around each test.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "precise/engine.h"

namespace veltrano::precise::detail {
namespace {

// Draws 300 filled discs on mid-grey. The same seed and size give the same picture, so results can
// be compared between calls.
cv::Mat blobs(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC1, cv::Scalar(128));
  cv::RNG rng(seed);
  for (int i = 0; i < 300; ++i) {
    cv::circle(m, {rng.uniform(0, w), rng.uniform(0, h)}, rng.uniform(3, 30),
               cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
  }
  return m;
}

TEST(SiftSize, ReductionTable) {
  struct Case {
    int w, h, rw, rh;
  };
  // Both sides are scaled by 1200 over the longer one and truncated: 1000 * 1200 / 2191 is 547.7
  // and gives 547. The longer side can itself end at 1199 when its product falls just short of
  // 1200.
  const Case cases[] = {
      {1200, 800, 1200, 800}, {1201, 800, 1200, 799}, {1280, 720, 1200, 675},
      {4000, 3000, 1200, 900}, {720, 1280, 675, 1200}, {2191, 1000, 1199, 547},
      {640, 480, 640, 480},
      // A very long thin image keeps a side of at least one pixel.
      {5000, 2, 1200, 1}, {3, 4000, 1, 1200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sift_size(c.w, c.h), cv::Size(c.rw, c.rh)) << c.w << "x" << c.h;
  }
}

class SiftTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_setup_for_testing(); }
  void TearDown() override { reset_setup_for_testing(); }
};

TEST_F(SiftTest, UniformImageHasNoDescription) {
  const SiftDescription d = sift_describe(cv::Mat(200, 300, CV_8UC1, cv::Scalar(90)));
  EXPECT_TRUE(d.keypoints.empty());
  EXPECT_TRUE(d.descriptors.empty());
}

TEST_F(SiftTest, LargeImagesAreDescribedInReducedCoordinates) {
  ASSERT_TRUE(HAS_SIFT());
  const cv::Mat img = blobs(2400, 1000, 1);
  const SiftDescription d = sift_describe(img);
  ASSERT_FALSE(d.keypoints.empty());
  EXPECT_LE(d.keypoints.size(), 500u + 50u);  // nfeatures 500 (ties may add a few)
  EXPECT_EQ(d.descriptors.rows, static_cast<int>(d.keypoints.size()));
  EXPECT_EQ(d.descriptors.cols, 128);
  EXPECT_EQ(d.descriptors.type(), CV_32F);
  for (const cv::KeyPoint& kp : d.keypoints) {
    // Keypoints stay in the coordinates of the reduced image: 2400x1000 is halved to 1200x500.
    EXPECT_LT(kp.pt.x, 1200.0f);
    EXPECT_LT(kp.pt.y, 500.0f);
  }
  // A long thin image does not fail the description.
  EXPECT_NO_THROW(sift_describe(blobs(5000, 3, 2)));
}

TEST_F(SiftTest, OwnDetectorDescribesLikeTheSharedOne) {
  const cv::Mat img = blobs(640, 480, 3);
  const SiftDescription shared = sift_describe(img);
  const SiftDescribeFn own = make_sift_describe();
  const SiftDescription mine = own(img);
  ASSERT_EQ(mine.keypoints.size(), shared.keypoints.size());
  // Two empty descriptions would also agree, so the comparison below needs at least one keypoint.
  ASSERT_FALSE(mine.keypoints.empty());
  EXPECT_EQ(cv::norm(mine.descriptors, shared.descriptors, cv::NORM_INF), 0.0);
}

TEST_F(SiftTest, WithoutSiftEveryDescriptionIsEmpty) {
  for (const Capabilities caps : {Capabilities{true, false}, Capabilities{false, true}}) {
    reset_setup_for_testing(caps);
    const cv::Mat img = blobs(640, 480, 4);
    const SiftDescription a = sift_describe(img);
    // Made after the reset, so this detector too is built with SIFT switched off.
    const SiftDescription b = make_sift_describe()(blobs(3000, 2000, 5));
    EXPECT_TRUE(a.keypoints.empty());
    EXPECT_TRUE(a.descriptors.empty());
    EXPECT_TRUE(b.keypoints.empty());
    EXPECT_TRUE(b.descriptors.empty());
  }
}

}  // namespace
}  // namespace veltrano::precise::detail

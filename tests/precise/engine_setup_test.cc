/*
 * Pins the matcher's constants, the default verdict record and the state that
 * reset_setup_for_testing rebuilds. The constants are compared with literals, so changing one in
 * the engine means changing it here too. The capability and cache tests work on process-wide
 * state: they reset it first, then read it back through the accessors.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "precise/engine.h"
#include "testing/testing.h"
#include "util/number_text.h"

namespace veltrano::precise::detail {
namespace {

TEST(EngineSetup, FineScalesAreTheRoundedSumsInOrder) {
  ASSERT_EQ(FINE_SCALES.size(), 11u);
  for (int i = 0; i < 11; ++i) {
    // Exact equality is meant here: for i = 10 the sum 0.95 + 0.40 must round to the very double
    // that is stored.
    EXPECT_EQ(FINE_SCALES[i], util::round_to(0.95 + i * 0.04, 2)) << i;
  }
  EXPECT_EQ(FINE_SCALES[3], 1.07);
  EXPECT_NE(FINE_SCALES[3], 0.95 + 3 * 0.04);  // the unrounded sum is another double
  EXPECT_EQ(FINE_SCALES.back(), 1.35);
}

TEST(EngineSetup, CoarseScalesAndThresholds) {
  const std::array<double, 7> coarse = {0.5, 0.7, 0.9, 1.0, 1.1, 1.2, 1.35};
  EXPECT_EQ(COARSE_SCALES, coarse);
  EXPECT_EQ(NATIVE_VIDEO_W, 1574);
  EXPECT_EQ(NCC_THRESHOLD, 0.75);
  EXPECT_EQ(TEMPLATE_CACHE_LIMIT, 268435456u);
  EXPECT_EQ(RESULT_VERSION, 2);
}

TEST(EngineSetup, NotFoundVerdictIsTheDefaultRecord) {
  const NccResult r;
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.conf, 0.0);
  EXPECT_FALSE(r.ts.has_value());
  EXPECT_EQ(r.frame, nullptr);
}

struct CapabilityCase {
  Capabilities caps;
  bool has_cv2;
  bool has_sift;
};

TEST(EngineSetup, CapabilitiesSwitchedOffByTheTestHook) {
  const CapabilityCase cases[] = {
      {{true, true}, true, true},
      {{true, false}, true, false},
      {{false, true}, false, false},  // no OpenCV means no SIFT either
  };
  for (const CapabilityCase& c : cases) {
    reset_setup_for_testing(c.caps);
    EXPECT_EQ(HAS_CV2(), c.has_cv2);
    EXPECT_EQ(HAS_SIFT(), c.has_sift);
    EXPECT_EQ(setup().sift_engine.empty(), !c.has_sift);
  }
  // The last case leaves OpenCV switched off, and that state outlives this test, so the defaults
  // are put back.
  reset_setup_for_testing();
}

TEST(EngineSetup, CacheDirFollowsHomeAtSetupAndTemplateCacheStartsEmpty) {
  testing::Scratch scratch;
  image::ImagePtr img = image::make_image(cv::Mat(20, 20, CV_8UC1, cv::Scalar(7)));
  // Gives the cache one entry, so that the zero counts below show the reset emptied it.
  template_(img, 10, 10);
  reset_setup_for_testing();
  EXPECT_EQ(CACHE_DIR(), std::filesystem::path(std::getenv("HOME")) / ".veltrano_cache")
      << "HOME=" << std::getenv("HOME");
  EXPECT_EQ(template_cache_bytes(), 0u);
  EXPECT_EQ(template_cache_entries(), 0u);
  EXPECT_FALSE(std::filesystem::exists(CACHE_DIR()));  // not created by the set-up
}

}  // namespace
}  // namespace veltrano::precise::detail

/*
 * Checks template_, which resizes a source image to a given size, returns it as floats and keeps
 * it in one cache shared by the whole process. An entry is found by the image object and the size,
 * and the cache is cleared as a whole when an insertion would pass the byte limit. The tests
 * follow this through the entry and byte counters and then repeat it from many threads. The
 * fixture resets the shared state before and after each of its tests, since leftover entries would
 * upset the counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "image/resample.h"
#include "precise/engine.h"

namespace veltrano::precise::detail {
namespace {

image::ImagePtr noise_image(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return image::make_image(m);
}

// Size and type are compared first because cv::norm throws when they differ.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

class TemplateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_setup_for_testing(); }
  void TearDown() override { reset_setup_for_testing(); }
};

TEST_F(TemplateCacheTest, IdentityOfTheImageObjectIsTheKey) {
  image::ImagePtr a = noise_image(100, 80, 1);
  image::ImagePtr twin = image::make_image(a->mat().clone());  // equal pixels, other object

  cv::Mat first = template_(a, 40, 30);
  ASSERT_EQ(first.type(), CV_32FC1);
  ASSERT_EQ(first.size(), cv::Size(40, 30));
  EXPECT_EQ(template_cache_entries(), 1u);
  // The count is one byte per pixel, 40 * 30, although the returned float matrix takes four times
  // that.
  EXPECT_EQ(template_cache_bytes(), 1200u);

  cv::Mat expected;
  // The resize happens on the 8-bit image and the conversion to float comes after it; the other
  // order could give fractional values.
  image::resize(*a, 40, 30, image::Filter::Lanczos)->mat().convertTo(expected, CV_32F);
  EXPECT_TRUE(same(first, expected));

  // A hit: equal values, nothing stored.
  EXPECT_TRUE(same(template_(a, 40, 30), first));
  EXPECT_EQ(template_cache_entries(), 1u);
  EXPECT_EQ(template_cache_bytes(), 1200u);

  // Equal pixels in another object, and the same object at another size, both miss.
  EXPECT_TRUE(same(template_(twin, 40, 30), first));
  EXPECT_EQ(template_cache_entries(), 2u);
  template_(a, 41, 30);
  EXPECT_EQ(template_cache_entries(), 3u);
  // Two templates of 1200 bytes and one of 41 * 30 = 1230 make 3630.
  EXPECT_EQ(template_cache_bytes(), 1200u * 2 + 41u * 30u);
}

TEST_F(TemplateCacheTest, ReturnedArrayBelongsToTheCaller) {
  image::ImagePtr a = noise_image(60, 60, 2);
  cv::Mat t = template_(a, 20, 20);
  const cv::Mat copy = t.clone();
  t.setTo(0.0f);
  // Overwriting the returned matrix must not reach the cached pixels, or this hit would come back
  // as zeros.
  EXPECT_TRUE(same(template_(a, 20, 20), copy));
}

TEST_F(TemplateCacheTest, SidesAreScaledSeparately) {
  image::ImagePtr wide = noise_image(200, 20, 3);
  EXPECT_EQ(template_(wide, 13, 57).size(), cv::Size(13, 57));
}

TEST_F(TemplateCacheTest, LimitBoundaryClearsTheWholeCacheFirst) {
  set_template_cache_limit_for_testing(1000);
  image::ImagePtr a = noise_image(100, 100, 4);
  template_(a, 50, 10);  // 500
  template_(a, 25, 20);  // 500: exactly the limit, no clearing
  EXPECT_EQ(template_cache_entries(), 2u);
  EXPECT_EQ(template_cache_bytes(), 1000u);

  template_(a, 1, 1);  // one byte more: everything goes first
  EXPECT_EQ(template_cache_entries(), 1u);
  // 1000 + 1 passes the limit, so both older entries go and only the new byte is counted.
  EXPECT_EQ(template_cache_bytes(), 1u);

  // A template larger than the limit by itself is stored after a clearing...
  template_(a, 40, 30);  // 1200
  EXPECT_EQ(template_cache_entries(), 1u);
  EXPECT_EQ(template_cache_bytes(), 1200u);
  // ...and the next insertion clears it again.
  template_(a, 8, 8);
  EXPECT_EQ(template_cache_entries(), 1u);
  EXPECT_EQ(template_cache_bytes(), 64u);
}

TEST_F(TemplateCacheTest, FailedResizeStoresNothing) {
  image::ImagePtr a = noise_image(30, 30, 5);
  // A width of 0 makes the resize fail, and nothing may have been counted or stored by then.
  EXPECT_THROW(template_(a, 0, 10), image::ImageError);
  EXPECT_EQ(template_cache_entries(), 0u);
  EXPECT_EQ(template_cache_bytes(), 0u);
}

TEST(TemplateSide, TruncatedProductWithAFloorOfEight) {
  // About 0.8132. So 640 gives 520.46, cut to 520, and 5 at scale 0.5 gives 2.03, raised to 8.
  const double base = 1280.0 / NATIVE_VIDEO_W;
  EXPECT_EQ(template_side(640, base, 1.0), 520);
  EXPECT_EQ(template_side(480, base, 1.35), 526);  // 526.96 truncated
  EXPECT_EQ(template_side(640, base, 0.5), 260);
  EXPECT_EQ(template_side(5, base, 0.5), 8);
}

TEST_F(TemplateCacheTest, ManyThreadsShareOneCache) {
  // A small limit makes clearings happen while other threads copy templates.
  set_template_cache_limit_for_testing(6000);
  std::vector<image::ImagePtr> sources;
  for (int i = 0; i < 4; ++i) sources.push_back(noise_image(90 + i, 70 + i, 10 + i));
  const cv::Size sizes[] = {{20, 15}, {33, 21}, {40, 40}, {17, 29}};
  std::vector<std::vector<cv::Mat>> expected(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (const cv::Size& z : sizes) {
      cv::Mat e;
      image::resize(*sources[s], z.width, z.height, image::Filter::Lanczos)->mat().convertTo(e, CV_32F);
      expected[s].push_back(e);
    }
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        // s and z always have the same parity, so eight pairs of image and size are requested.
        // Together they take 2 * (300 + 1600 + 693 + 493) = 6172 bytes, just over the limit of
        // 6000, which is what forces the clearings; smaller sizes could stop them.
        const std::size_t s = static_cast<std::size_t>((k + t) % 4);
        const std::size_t z = static_cast<std::size_t>((k * 7 + t) % 4);
        cv::Mat got = template_(sources[s], sizes[z].width, sizes[z].height);
        if (!same(got, expected[s][z])) ++wrong;
        got.setTo(1.0f);  // the caller's own copy
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // This bound holds because the largest template, 1600 bytes, fits the limit by itself; an
  // oversized one would be stored all the same.
  EXPECT_LE(template_cache_bytes(), 6000u);
  EXPECT_LE(template_cache_entries(), 16u);
}

TEST_F(TemplateCacheTest, ConcurrentMissesOfOneKeyAreCountedOnce) {
  // Every thread asks for the same templates at once, so several miss the
  // same key together; the byte count must still be that of what is held.
  const image::ImagePtr source = noise_image(120, 90, 3);
  const cv::Size sizes[] = {{60, 45}, {90, 70}, {110, 80}};
  // Whether threads miss together depends on timing, so the race is tried 20 times, each round
  // from an emptied cache.
  for (int round = 0; round < 20; ++round) {
    reset_setup_for_testing();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (const cv::Size& z : sizes) template_(source, z.width, z.height);
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(template_cache_entries(), 3u);
    // 2700 + 6300 + 8800 = 17800 bytes; a key added twice by racing threads would push the count
    // above that.
    ASSERT_EQ(template_cache_bytes(), 60u * 45 + 90u * 70 + 110u * 80) << "round " << round;
  }
}

}  // namespace
}  // namespace veltrano::precise::detail

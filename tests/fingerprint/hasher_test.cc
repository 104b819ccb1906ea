/*
 * Checks the perceptual hash, the difference hash, their text form and the comparison that turns a
 * distance into a percentage. An image is hashed twice from its grey version, hamming counts
 * differing bits, hash_distance takes the better of the two results and to_confidence scales it.
 * Inputs that already have the size a hash works on let the tests recompute each bit themselves.
 * The cosine matrices come from a shared cache of four sizes, so the tests on it also depend on
 * the order of calls.
 */
#include "fingerprint/hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "fingerprint/dct_matrix.h"

namespace veltrano::fingerprint {
namespace {

// Each index must lie in 0 to size - 1; the vector does not check it.
HashValue with_bits(const std::set<int>& set_bits, int size = 64) {
  std::vector<bool> bits(size);
  for (int i : set_bits) bits[i] = true;
  return HashValue(bits);
}

// The generator starts from the seed on each call, so equal arguments give equal pixels and a
// failure can be repeated.
cv::Mat random_grey(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  cv::Mat m(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(dist(rng));
  return m;
}

TEST(ToConfidence, RoundsHalfToEvenOnTheExactValue) {
  const struct {
    int distance;
    double expected;
  } cases[] = {{0, 100.0}, {1, 98.4},  {4, 93.8},  {10, 84.4}, {12, 81.2}, {20, 68.8}, {28, 56.2},
               {32, 50.0}, {36, 43.8}, {44, 31.2}, {52, 18.8}, {60, 6.2},  {63, 1.6},  {64, 0.0},
               {65, 0.0},  {70, 0.0},  {1000, 0.0},
               {std::numeric_limits<int>::max(), 0.0},
               {std::numeric_limits<int>::min(), 3355443300.0}};  // no overflow in 64 - d
  // The value is (64 - d) / 64 * 100 with one decimal, and 0 from 64 upwards. Exact ties go to the
  // even digit: distance 4 gives 93.75 and so 93.8, while 12 gives 81.25 and so 81.2.
  for (const auto& c : cases) {
    EXPECT_EQ(to_confidence(c.distance), c.expected) << "distance " << c.distance;
  }
}

TEST(HashText, WritesBitZeroAsTheMostSignificantBit) {
  // Each hexadecimal digit holds four bits, the lowest index first: bit 3 is the last of the first
  // digit and gives "1", bit 4 opens the second and gives "08".
  const struct {
    std::set<int> bits;
    const char* text;
  } cases[] = {
      {{}, "0000000000000000"},
      {{0}, "8000000000000000"},
      {{63}, "0000000000000001"},
      {{3}, "1000000000000000"},
      {{4}, "0800000000000000"},
      {{0, 1, 2, 3, 60, 61, 62, 63}, "f00000000000000f"},
      {{8, 9, 10, 11, 12, 13, 14, 15}, "00ff000000000000"},
  };
  for (const auto& c : cases) {
    const HashValue h = with_bits(c.bits);
    EXPECT_EQ(h.to_hex(), c.text);
    EXPECT_EQ(HashValue::from_hex(c.text), h) << c.text;
  }
}

TEST(HashText, ReadsEitherCaseAndWritesLowercase) {
  const HashValue upper = HashValue::from_hex("FFFFFFFFFFFFFFFF");
  EXPECT_EQ(upper, HashValue::from_hex("ffffffffffffffff"));
  EXPECT_EQ(upper.size(), 64u);
  EXPECT_EQ(upper.to_hex(), "ffffffffffffffff");
  EXPECT_EQ(HashValue::from_hex("8000000000000000"), with_bits({0}));
  EXPECT_EQ(HashValue::from_hex("A1b2C3d4E5f60718").to_hex(), "a1b2c3d4e5f60718");
}

TEST(HashText, RejectsTextThatIsNotHexadecimal) {
  // C's strtoull would take the sign and the "0x" prefix, so these cases demand a stricter reading
  // of each character.
  for (const char* bad : {"", "zz00000000000000", "00000000 0000000", "-000000000000001", "0x00000000000000"}) {
    EXPECT_THROW(HashValue::from_hex(bad), std::invalid_argument) << '"' << bad << '"';
  }
}

TEST(Hamming, CountsDifferingBitsAndRefusesDifferentSizes) {
  EXPECT_EQ(hamming(with_bits({}), with_bits({0, 5, 63})), 3);
  EXPECT_EQ(hamming(with_bits({1, 2}), with_bits({1, 2})), 0);
  EXPECT_EQ(hamming(with_bits({}), HashValue(std::vector<bool>(64, true))), 64);
  // Hashes of different lengths are refused, not padded, because a count over them would mean
  // nothing.
  EXPECT_THROW(hamming(with_bits({}), HashValue::from_hex("ff")), std::invalid_argument);
}

TEST(HashDistance, IsTheSmallerOfTheTwoDistances) {
  std::set<int> twenty, seven;
  for (int i = 0; i < 20; ++i) twenty.insert(i);
  for (int i = 40; i < 47; ++i) seven.insert(i);
  // The pairs differ by 20 and 7 bits, so the result is 7 and not the sum of 27. Further down c
  // swaps the two, so that the smaller distance comes from the other hash.
  const DualHash a{with_bits({}), with_bits({})};
  const DualHash b{with_bits(twenty), with_bits(seven)};
  EXPECT_EQ(hash_distance(a, b), 7);
  EXPECT_EQ(hash_distance(b, a), 7);
  EXPECT_EQ(to_confidence(hash_distance(a, b)), 89.1);
  const DualHash c{with_bits(seven), with_bits(twenty)};
  EXPECT_EQ(hash_distance(a, c), 7);
  EXPECT_EQ(hash_distance(b, b), 0);
}

TEST(ComputeHash, FlatImagesGiveZeroDifferenceHash) {
  const struct {
    cv::Scalar colour;
    bool phash_zero;  // only black makes every DCT coefficient exactly 0
  } cases[] = {{cv::Scalar(0, 0, 0), true}, {cv::Scalar(128, 128, 128), false}, {cv::Scalar(200, 30, 90), false}};
  for (const auto& c : cases) {
    const image::ImagePtr img = image::make_image(cv::Mat(180, 320, CV_8UC3, c.colour));
    const DualHash h = compute_hash(*img);
    // No pixel is greater than its neighbour, so each bit is 0 whatever the colour.
    EXPECT_EQ(h.dhash.to_hex(), "0000000000000000");
    if (c.phash_zero) {
      EXPECT_EQ(h.phash.to_hex(), "0000000000000000");
    }
    EXPECT_EQ(h.phash.size(), 64u);
  }
}

// The unnormalised 2-D DCT-II from OpenCV's orthonormal transform, as an
// independent check of the matrix orientation and the bit order.
std::vector<double> reference_low_block(const cv::Mat& grey32) {
  cv::Mat f;
  grey32.convertTo(f, CV_64F);
  cv::Mat y;
  cv::dct(f, y);
  const int n = 32;
  std::vector<double> low;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      // OpenCV scales each coefficient by cu * cv_. Dividing by that leaves the bare cosine sum,
      // and the factor 4 stands for the 2 that the unnormalised transform has in each direction.
      const double cu = u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n);
      const double cv_ = v == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n);
      low.push_back(y.at<double>(u, v) * 4.0 / (cu * cv_));
    }
  }
  return low;
}

TEST(Phash, MatchesAnIndependentDctWithRowMajorBits) {
  // A 32x32 grey image is not changed by the resize to 32x32, so the hash can
  // be recomputed from OpenCV's DCT directly.
  for (unsigned seed : {1u, 2u, 3u}) {
    cv::Mat grey = random_grey(32, 32, seed);
    // Add a strong horizontal ramp so that row and column frequencies differ.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(grey.at<std::uint8_t>(y, x) / 4 + x * 6);
    // The largest possible sample is 255 / 4 + 31 * 6 = 249, so the ramp does not wrap round in a
    // byte.
    const image::ImagePtr img = image::make_image(grey);
    const std::vector<double> low = reference_low_block(grey);
    std::vector<double> sorted = low;
    std::sort(sorted.begin(), sorted.end());
    // With 64 values the median is the mean of the two middle ones, and a bit is set only for a
    // coefficient strictly above it.
    const double median = (sorted[31] + sorted[32]) / 2.0;
    std::vector<bool> bits;
    for (double v : low) bits.push_back(v > median);
    const HashValue h = phash(*img);
    EXPECT_EQ(h, HashValue(bits)) << "seed " << seed;
    int ones = 0;
    for (std::size_t i = 0; i < h.size(); ++i) ones += h.bit(i);
    EXPECT_EQ(ones, 32);  // 64 distinct coefficients: half above the median
  }
}

// Transposing an image transposes its coefficients and leaves their median alone, so bit 8 * u + v
// must move to 8 * v + u.
TEST(Phash, TransposedImageGivesTransposedHash) {
  cv::Mat grey = random_grey(32, 32, 7);
  const HashValue h = phash(*image::make_image(grey));
  const HashValue t = phash(*image::make_image(grey.t()));
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) EXPECT_EQ(h.bit(8 * u + v), t.bit(8 * v + u));
}

TEST(Dhash, ComparesEachPixelWithItsLeftNeighbour) {
  // A 9x8 grey image is not changed by the resize to 9x8.
  cv::Mat grey = random_grey(9, 8, 11);
  grey.at<std::uint8_t>(2, 4) = grey.at<std::uint8_t>(2, 3);  // an equal pair gives 0
  const HashValue h = dhash(*image::make_image(grey));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      EXPECT_EQ(h.bit(8 * r + c), grey.at<std::uint8_t>(r, c + 1) > grey.at<std::uint8_t>(r, c)) << r << "," << c;
  // Row 2, bit 3 compares columns 4 and 3, the pair made equal above.
  EXPECT_FALSE(h.bit(8 * 2 + 3));
}

TEST(ComputeHash, IsPhashThenDhashOfTheGreyImage) {
  cv::Mat rgb(120, 200, CV_8UC3);
  cv::randu(rgb, 0, 256);
  const image::ImagePtr img = image::make_image(rgb);
  const DualHash h = compute_hash(*img);
  EXPECT_EQ(h.phash, phash(*img));
  EXPECT_EQ(h.dhash, dhash(*img));
  // Guards against both fields being filled by the same function.
  EXPECT_NE(h.phash, h.dhash);
}

TEST(DctMatrix, HoldsTheUnnormalisedCosines) {
  const auto m = detail::dct_matrix(32);
  ASSERT_EQ(m->n, 32);
  // Row k, column i holds 2 * cos(pi * k * (2i + 1) / 64), stored row by row. In row 0 the cosine
  // is 1, hence exactly 2.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(m->m[i], 2.0);
  EXPECT_DOUBLE_EQ(m->m[1 * 32 + 0], 2.0 * std::cos(M_PI / 64));
  EXPECT_DOUBLE_EQ(m->m[5 * 32 + 7], 2.0 * std::cos(M_PI * 5 * 15 / 64));
}

TEST(DctMatrix, KeepsFourSizesDroppingTheLeastRecentlyUsed) {
  // Holding this pointer keeps the matrix alive after the cache drops it, so a rebuilt one cannot
  // land at the same address and compare equal.
  const auto first = detail::dct_matrix(32);
  EXPECT_EQ(detail::dct_matrix(32), first);
  for (int n : {2, 3, 4}) detail::dct_matrix(n);
  EXPECT_EQ(detail::dct_matrix(32), first);  // used again: now the most recent
  detail::dct_matrix(5);                     // drops size 2
  EXPECT_EQ(detail::dct_matrix(32), first);
  // Makes 3 the most recent. The order from the oldest is then 4, 5, 32, 3, and the next three
  // sizes push out 4, 5 and 32.
  const auto three = detail::dct_matrix(3);
  for (int n : {6, 7, 8}) detail::dct_matrix(n);  // 32 and 3 age out
  EXPECT_NE(detail::dct_matrix(32), first);
  // The rebuilt matrix is another object with identical values.
  EXPECT_EQ(first->m, detail::dct_matrix(32)->m);
}

TEST(DctMatrix, IsSafeToReachFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const detail::DctMatrix>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      // Uses six sizes, 9 to 14, against four places, so the threads keep adding and dropping
      // entries while others read. Each thread writes only its own element of seen, which is read
      // after the joins.
      for (int i = 0; i < 200; ++i) seen[t] = detail::dct_matrix(9 + (i + t) % 6);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& m : seen) EXPECT_EQ(m->m.size(), static_cast<std::size_t>(m->n * m->n));
}

}  // namespace
}  // namespace veltrano::fingerprint

/*
 * Fixes how doubles become text and how they are rounded. Tables pin shortest, fixed and
 * round_half_even, and a further test reads the output of shortest back with std::stod. The
 * rounding cases turn on the stored binary value: only an exact tie goes to the even digit,
 * anything else to the nearer side.
 */
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace veltrano::util {
namespace {

TEST(NumberText, ShortestTable) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1.4285714285714286, "1.4285714285714286"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {-2.5e-07, "-2.5e-07"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.0, "123456789012345.0"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.25, "-3.25"},
      {59.7, "59.7"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest(c.value), c.text) << c.text;
  }
}

TEST(NumberText, ShortestReadsBackExactly) {
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0 * 1e-7, 123.456e20, 0.000123, 42.0};
  for (double v : values) {
    // 0.1 + 0.2 is stored as 0.30000000000000004, and cutting that to "0.3" would read back as a
    // different double, so each digit needed must stay.
    const std::string text = shortest(v);
    EXPECT_EQ(std::stod(text), v) << text;
    // A whole value such as 42.0 must still show a point or an exponent, so that its text cannot
    // pass for an integer.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(NumberText, FixedRoundsTheExactBinaryValue) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {59.7, 3, "59.700"},
      {1.4285714285714286, 3, "1.429"},
      {0.125, 2, "0.12"},   // exact tie: to even
      {0.375, 2, "0.38"},   // exact tie: to even
      {2.675, 2, "2.67"},   // 2.67499999... in binary
      {2.5, 0, "2"},
      {1e-9, 3, "0.000"},
      {12.0, 1, "12.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value;
  }
}

TEST(NumberText, RoundToAndRoundHalfEven) {
  EXPECT_EQ(round_to(0.125, 2), 0.12);
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(2.675, 2), 2.67);
  EXPECT_EQ(round_to(1.4285714285714286, 3), 1.429);
  // -1.25 is exact in binary and so a true tie: the even digit 2 wins over 3, whatever the sign.
  EXPECT_EQ(round_to(-1.25, 1), -1.2);
  EXPECT_TRUE(std::isinf(round_to(std::numeric_limits<double>::infinity(), 2)));

  const struct {
    double value, rounded;
  } cases[] = {{2.5, 2.0}, {3.5, 4.0}, {0.5, 0.0}, {-0.5, -0.0}, {-1.5, -2.0}, {2.4999999, 2.0}, {7.0, 7.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.value), c.rounded) << c.value;
  }
}

}  // namespace
}  // namespace veltrano::util

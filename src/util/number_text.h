// Number text: how doubles become text in ffmpeg arguments, file names,
// reports, caches and messages.
#pragma once

#include <string>

namespace veltrano::util {

// The shortest decimal text that reads back as the same double, always with
// a point: "1.0", "0.5", "1.4285714285714286", "100.0"; exponent form below
// 1e-4 and from 1e16 on ("1e-05", "1.5e-05", "1e+16"); "inf", "-inf", "nan".
std::string shortest(double value);

// Fixed-point text with exactly `decimals` digits, correctly rounded from the
// double's exact binary value (half to even on exact ties): fixed(59.7, 3) is
// "59.700", fixed(1.4285714285714286, 3) is "1.429".
std::string fixed(double value, int decimals);

// `value` rounded to `decimals` decimals, half to even on the exact binary
// value (the double nearest to the rounded decimal text).
double round_to(double value, int decimals);

// Rounds to a whole number, half to even (round_half_even(2.5) == 2.0).
double round_half_even(double value);

}  // namespace veltrano::util

/*
 * Formats and rounds doubles. shortest takes its digits from std::to_chars and only lays them out
 * anew, while round_to parses the text of fixed back into a double. round_half_even works on the
 * number itself, without text.
 */
#include "util/number_text.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace veltrano::util {

std::string shortest(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits in scientific form, e.g. "-1.2345e+16".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);

  std::string sign;
  std::size_t pos = 0;
  // Negative zero has the sign too and ends as "-0.0".
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // The power of ten of the first digit; atoi reads "-05" as -5.
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);

  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    return out + exp_text;
  }
  if (exponent < 0) {
    // 0.00123 has digits "123" and exponent -3, so two zeros follow the point.
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    // 1200 has digits "12" and exponent 3, so it is padded to four digits and becomes "1200.0".
    digits.append(int_len - digits.size(), '0');
    return sign + digits + ".0";
  }
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // This call only measures; the buffer then has one byte more for the terminator, cut off at the
  // end.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  return std::strtod(fixed(value, decimals).c_str(), nullptr);
}

double round_half_even(double value) {
  // nearbyint follows the thread's current rounding mode, so to-nearest is set for this call and
  // the caller's mode put back.
  const int old_mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double out = std::nearbyint(value);
  std::fesetround(old_mode);
  return out;
}

}  // namespace veltrano::util

// Time texts: the one place where seconds become "minutes:seconds".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/reporter.h"
#include "util/number_text.h"

namespace veltrano::report {

namespace {

// The exact decimal digits of an integral double (minutes may exceed 64 bits).
std::string integral_text(double value) {
  char text[400];  // the largest double has 309 digits
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

std::string format_timestamp(double ts) {
  if (!std::isfinite(ts)) {
    throw std::invalid_argument(fmt::format("time is not a finite number: {}", util::shortest(ts)));
  }
  // Floored division by 60 as done for doubles: remainder in [0, 60), quotient
  // rounded to the integral value that goes with it.
  double seconds = std::fmod(ts, 60.0);
  double quotient = (ts - seconds) / 60.0;
  if (seconds != 0.0) {
    if (seconds < 0.0) {
      seconds += 60.0;
      quotient -= 1.0;
    }
  } else {
    seconds = 0.0;
  }
  double minutes = 0.0;
  if (quotient != 0.0) {
    minutes = std::floor(quotient);
    if (quotient - minutes > 0.5) minutes += 1.0;
  }
  minutes += 0.0;  // never "-0"
  // A tiny negative time leaves a remainder that rounds up to 60.0: keep 59.
  const int whole_seconds = std::min(static_cast<int>(seconds), 59);
  return fmt::format("{}:{:02d}", integral_text(minutes), whole_seconds);
}

std::string format_timestamps(const std::vector<double>& timestamps) {
  if (timestamps.empty()) return "\u2014";
  std::string text;
  const std::size_t count = std::min<std::size_t>(timestamps.size(), 5);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += format_timestamp(timestamps[i]);
  }
  return text;
}

}  // namespace veltrano::report

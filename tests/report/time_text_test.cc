/*
 * Pins the text made from times in seconds: whole minutes, a colon and two-digit seconds. The
 * single-time tests run a table from ordinary values to negative and huge ones, then check that
 * infinities and NaN are refused. The list test checks how such texts are joined, cut to five
 * entries and replaced by a dash when there are no times.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/reporter.h"

namespace veltrano::report {
namespace {

TEST(FormatTimestamp, MinutesAndTruncatedSeconds) {
  struct Case {
    double ts;
    const char* text;
  };
  // Minutes round down and the seconds are what is left above them, so a minus sign belongs to the
  // minutes alone: -61 is -2 minutes plus 59 seconds, giving -2:59. Hours are not split off, so
  // 3725.4 gives 62 minutes and 5 seconds.
  const Case cases[] = {
      {0.0, "0:00"},
      {5.9, "0:05"},
      {59.999, "0:59"},
      {60.0, "1:00"},
      {61.5, "1:01"},
      {3599.99, "59:59"},
      {3600.0, "60:00"},
      {3725.4, "62:05"},
      {-0.0, "0:00"},
      {-5.0, "-1:55"},
      {-60.0, "-1:00"},
      {-61.0, "-2:59"},
      {-0.5, "-1:59"},
      {1e9, "16666666:40"},
      // The remainder of a tiny negative time rounds up to 60.0: seconds stay 59.
      {-1e-20, "-1:59"},
      // Minutes beyond 64 bits are printed exactly, as the integral double they are.
      {6e20, "10000000000000000000:00"},
      {1e300,
       "166666666666666675417460042534070041450744763518026525819309019251967076331484699297728562"
       "513407977340617407305480646362823753872560071762607465364131117830474731200154429300622971"
       "705632464681676561492205828466657513519839827940146679108790463357082429876464803342807139"
       "68594491203273114424323342336"
       ":00"},
      {-1e300,
       "-"
       "166666666666666675417460042534070041450744763518026525819309019251967076331484699297728562"
       "513407977340617407305480646362823753872560071762607465364131117830474731200154429300622971"
       "705632464681676561492205828466657513519839827940146679108790463357082429876464803342807139"
       "68594491203273114424323342336"
       ":00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.ts), c.text) << "ts = " << c.ts;
  }
  EXPECT_EQ(format_timestamp(static_cast<double>(125)), format_timestamp(125.0));
}

TEST(FormatTimestamp, NonFiniteTimesThrow) {
  for (const double ts : {std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(format_timestamp(ts), std::invalid_argument) << ts;
  }
  // A NaN among the first five times makes the whole list throw; no partial text comes back.
  EXPECT_THROW(format_timestamps({1.0, std::nan("")}), std::invalid_argument);
}

TEST(FormatTimestamps, FirstFiveJoined) {
  struct Case {
    std::vector<double> times;
    const char* text;
  };
  const Case cases[] = {
      {{}, "\u2014"},
      {{61.5}, "1:01"},
      {{0, 1, 2, 3, 4}, "0:00, 0:01, 0:02, 0:03, 0:04"},
      {{5, 70, 130, 200, 260, 320, 400}, "0:05, 1:10, 2:10, 3:20, 4:20"},
      // Times after the fifth are not even formatted.
      {{1, 2, 3, 4, 5, std::nan("")}, "0:01, 0:02, 0:03, 0:04, 0:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamps(c.times), c.text);
}

}  // namespace
}  // namespace veltrano::report

/*
 * Checks that the usable processor count follows the calling thread's affinity mask, while the
 * machine count stays the same when that mask shrinks to one processor.
 */
#include "util/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace veltrano::util {
namespace {

TEST(Processors, UsableFollowTheAffinityMaskAndTheMachinesDoNot) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(usable_processors(), CPU_COUNT(&mask));
  const int machine = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency() may return 0 when the count is unknown, so the expected value is raised
  // to at least 1.
  EXPECT_EQ(machine_processors(), std::max(1, machine));

  testing::on_one_processor([&] {
    EXPECT_EQ(usable_processors(), 1);
    EXPECT_EQ(machine_processors(), std::max(1, machine));
    // Threads started from a confined thread inherit its mask.
    int seen = 0;
    std::thread([&] { seen = usable_processors(); }).join();
    EXPECT_EQ(seen, 1);
  });
  EXPECT_EQ(usable_processors(), CPU_COUNT(&mask));
}

}  // namespace
}  // namespace veltrano::util

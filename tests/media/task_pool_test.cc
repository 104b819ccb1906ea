/*
 * Checks that run_tasks, held to one processor, runs all six tasks on the caller's own thread.
 */
#include "media/task_pool.h"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace veltrano::media::detail {
namespace {

TEST(TaskPool, OneProcessorRunsEveryTaskOnTheCallingThread) {
  testing::on_one_processor([] {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    run_tasks(6, [&](std::size_t) {
      // The lock keeps the set intact should tasks run on several threads after all.
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  });
}

}  // namespace
}  // namespace veltrano::media::detail

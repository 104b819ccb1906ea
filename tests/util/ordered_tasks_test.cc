#include "util/ordered_tasks.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace veltrano::util {
namespace {

using namespace std::chrono_literals;

// A flag that tasks wait for.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 30s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Tasks that finish in another order than their places, some queued by other
// tasks, give their outcomes in the caller's order; one thread runs them all
// on the caller's thread.
TEST(OrderedTasks, OutcomesComeInPlaceOrderOnAnyThreadCount) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    constexpr std::size_t N = 24;
    std::vector<std::size_t> first(N), second(N);
    std::vector<OrderedTasks::Handle> follow_ups(N);
    std::mutex mutex;
    std::set<std::thread::id> ran_on;
    {
      OrderedTasks tasks(threads);
      std::vector<OrderedTasks::Handle> handles;
      for (std::size_t i = 0; i < N; ++i) {
        handles.push_back(tasks.add({0, i}, [&, i] {
          std::this_thread::sleep_for(std::chrono::milliseconds((N - i) % 5));
          first[i] = i * 10;
          // The follow-up, at a later stage, starts once this is done.
          follow_ups[i] = tasks.add({1, i}, [&, i] {
            second[i] = first[i] + 1;
            const std::lock_guard<std::mutex> lock(mutex);
            ran_on.insert(std::this_thread::get_id());
          });
        }));
      }
      for (std::size_t i = 0; i < N; ++i) {
        tasks.take(handles[i]);
        EXPECT_EQ(first[i], i * 10);
      }
      for (std::size_t i = 0; i < N; ++i) {
        tasks.take(follow_ups[i]);
        EXPECT_EQ(second[i], i * 10 + 1);
      }
    }
    if (threads == 1) {
      EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// The error met first in place order is the one taken, even when a later
// task fails first; once a task has failed, no task at a later place starts
// (tasks queued later included), while earlier places still run.
TEST(OrderedTasks, EarliestFailureInPlaceOrderWins) {
  Gate later_failed;
  std::atomic<bool> late_task_ran{false}, early_task_ran{false};
  std::string taken;
  {
    OrderedTasks tasks(3);
    const auto first = tasks.add({1}, [&] {
      later_failed.wait();
      throw std::runtime_error("at 1");
    });
    const auto second = tasks.add({5}, [&] {
      later_failed.open();
      throw std::runtime_error("at 5");
    });
    // Queued once the task at 5 has failed: the one at 6 never starts, the
    // one at 0 does.
    later_failed.wait();
    std::this_thread::sleep_for(50ms);
    const auto late = tasks.add({6}, [&] { late_task_ran = true; });
    const auto early = tasks.add({0}, [&] { early_task_ran = true; });
    tasks.take(early);
    try {
      tasks.take(first);
    } catch (const std::runtime_error& e) {
      taken = e.what();
    }
    EXPECT_THROW(tasks.take(second), std::runtime_error);
    EXPECT_THROW(tasks.take(late), std::logic_error);
  }
  EXPECT_EQ(taken, "at 1");
  EXPECT_TRUE(early_task_ran);
  EXPECT_FALSE(late_task_ran);
}

// Tasks queued to start ahead go before the others of their stage, yet keep
// their place: after a failure at an earlier place they do not start.
TEST(OrderedTasks, TasksAheadStartFirstInTheirStageAndKeepTheirPlace) {
  std::vector<int> ran;
  OrderedTasks tasks(1);  // everything on this thread, inside take()
  const auto a = tasks.add({0, 0}, [&] { ran.push_back(0); });
  const auto b = tasks.add({1, 1}, [&] { ran.push_back(11); });
  const auto c = tasks.add({1, 3}, [&] { ran.push_back(13); }, OrderedTasks::Start::ahead);
  const auto d = tasks.add({1, 2}, [&] {
    ran.push_back(12);
    throw std::runtime_error("at 1.2");
  });
  const auto e = tasks.add({1, 4}, [&] { ran.push_back(14); }, OrderedTasks::Start::ahead);
  tasks.take(a);
  EXPECT_EQ(ran, (std::vector<int>{0}));
  tasks.take(b);
  EXPECT_EQ(ran, (std::vector<int>{0, 13, 14, 11}));
  EXPECT_THROW(tasks.take(d), std::runtime_error);
  const auto f = tasks.add({1, 5}, [&] { ran.push_back(15); }, OrderedTasks::Start::ahead);
  EXPECT_THROW(tasks.take(f), std::logic_error);
  EXPECT_EQ(ran, (std::vector<int>{0, 13, 14, 11, 12}));
  tasks.take(c);
  tasks.take(e);
}

// A caller that judges an outcome fatal and throws leaves the scope only
// after every started task has ended; queued tasks never start.
TEST(OrderedTasks, LeavingTheScopeWaitsForStartedTasksAndStartsNoOther) {
  Gate started;
  std::atomic<bool> slow_ended{false};
  std::atomic<int> queued_ran{0};
  try {
    OrderedTasks tasks(2);  // one pool thread; the caller never waits in take()
    tasks.add({0}, [&] {
      started.open();
      std::this_thread::sleep_for(300ms);
      slow_ended = true;
    });
    for (std::size_t i = 1; i < 20; ++i) tasks.add({i}, [&] { ++queued_ran; });
    started.wait();
    throw std::runtime_error("judged fatal");
  } catch (const std::runtime_error&) {
    EXPECT_TRUE(slow_ended);
  }
  EXPECT_EQ(queued_ran.load(), 0);
}

// Tasks queued by the caller and by other tasks while the pool runs and
// drops tasks (after a failure at an earlier place) keep every outcome and
// the first error; the queueing never touches a task that a pool thread has
// taken (the sanitizer's run of this test repeats it many times).
TEST(OrderedTasks, TasksQueuedWhileOthersRunAndFailKeepTheirOutcomes) {
  constexpr std::size_t N = 300;
  constexpr std::size_t FAILING = 200;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::size_t> value(N), follow_up(N);
    std::vector<OrderedTasks::Handle> follow_ups(N);
    std::string taken;
    {
      OrderedTasks tasks(4);
      std::vector<OrderedTasks::Handle> handles;
      for (std::size_t i = 0; i < N; ++i) {
        handles.push_back(tasks.add({0, i}, [&, i] {
          if (i == FAILING) throw std::runtime_error("at " + std::to_string(i));
          value[i] = i + 1;
          follow_ups[i] = tasks.add({1, i}, [&, i] { follow_up[i] = value[i] * 2; });
        }));
      }
      try {
        for (std::size_t i = 0; i < N; ++i) {
          tasks.take(handles[i]);
          ASSERT_EQ(value[i], i + 1);
        }
      } catch (const std::runtime_error& e) {
        taken = e.what();
      }
      // The stage queued by the tasks lies past the failure: a follow-up
      // that started before it gave its outcome, the others never start.
      for (std::size_t i = 0; i < FAILING; ++i) {
        try {
          tasks.take(follow_ups[i]);
          EXPECT_EQ(follow_up[i], (i + 1) * 2);
        } catch (const std::logic_error&) {
        }
      }
    }
    EXPECT_EQ(taken, "at 200");
  }
}

// Asked for far more threads than can be made, the pool runs on those that
// started (the caller's own at the least) and gives every outcome. Run in a
// forked child whose address space has room for no new thread's stack.
TEST(OrderedTasks, ThreadsThatCannotBeMadeLeaveTheWorkToTheOthers) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const int status = testing::forked_wait_status([] {
    try {
      testing::cap_address_space();
      // Stacks of threads that ended are kept for new ones: count how many
      // threads can live at once under the limit.
      constexpr int ASKED = 64;
      Gate release;
      std::vector<std::thread> probes;
      try {
        while (probes.size() < ASKED) probes.emplace_back([&release] { release.wait(); });
      } catch (const std::system_error&) {
      }
      const bool bound = probes.size() < ASKED - 1;
      release.open();
      for (std::thread& t : probes) t.join();
      if (!bound) std::_Exit(5);
      constexpr std::size_t N = 50;
      std::vector<std::size_t> value(N);
      OrderedTasks tasks(ASKED);
      std::vector<OrderedTasks::Handle> handles;
      for (std::size_t i = 0; i < N; ++i) handles.push_back(tasks.add({0, i}, [&value, i] { value[i] = i * 3; }));
      for (std::size_t i = 0; i < N; ++i) {
        tasks.take(handles[i]);
        if (value[i] != i * 3) std::_Exit(6);
      }
    } catch (...) {
      std::_Exit(7);
    }
    std::_Exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << " (an abort is signal 6)";
  ASSERT_NE(WEXITSTATUS(status), 5) << "the address-space limit did not stop a thread from starting";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veltrano::util

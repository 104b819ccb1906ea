/*
 * The tests drive FramePrefetch with a fake extraction that needs no media: a source's number is
 * written in its file name and comes back as its frame count and timestamps, so a result given at
 * the wrong turn is noticed. The test thread raises `taken` before it calls take(), and the
 * extraction, on whichever thread it runs, compares its own source number with it to catch work
 * begun too early. Its records are shared under a mutex and read after the calls, to check how
 * often, how far ahead and on which threads sources were extracted.
 */
#include "app/frame_prefetch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "util/processors.h"

namespace veltrano::app::detail {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> numbered_sources(std::size_t count) {
  std::vector<fs::path> sources;
  for (std::size_t i = 0; i < count; ++i) sources.push_back("src_" + std::to_string(i) + ".mp4");
  return sources;
}

// Undoes the naming of numbered_sources(): "src_12.mp4" has the stem "src_12", and dropping its
// first four characters leaves 12. Change both together.
std::size_t index_of(const fs::path& source) { return std::stoul(source.stem().string().substr(4)); }

// A fake extraction: source i gives i frames whose timestamps are 100 i + k,
// or throws when i is listed in `failing`. It records every call and checks
// the look-ahead bound against the number of sources the test has taken.
struct FakeExtraction {
  std::set<std::size_t> failing;
  std::size_t window = 0;
  // Atomic because the test thread sets it without the mutex while workers may be reading it.
  std::atomic<std::size_t> taken{0};
  std::mutex mutex;
  std::vector<std::size_t> started;
  std::set<std::thread::id> threads;
  bool beyond_window = false;

  FramePrefetch::Extract function() {
    return [this](const fs::path& source) {
      const std::size_t i = index_of(source);
      {
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(i);
        threads.insert(std::this_thread::get_id());
        // With `taken` 1 and `window` 4, sources 0 to 4 may start and source 5 sets the flag. The
        // flag is never cleared, so one early start is enough to fail.
        if (i >= taken.load() + window) beyond_window = true;
      }
      // Thrown after the call is recorded, so failing sources count in `started` as well.
      if (failing.count(i) > 0) throw std::runtime_error("cannot read " + source.string());
      std::vector<media::FrameSample> frames;
      // Source 3 gives 300, 301 and 302; source 0 gives an empty result, which must still arrive
      // at its turn.
      for (std::size_t k = 0; k < i; ++k) frames.push_back({nullptr, 100.0 * static_cast<double>(i) + k});
      return frames;
    };
  }
};

TEST(FramePrefetch, GivesEveryResultAndErrorAtItsSourcesTurn) {
  struct Case {
    std::size_t sources;
    std::size_t workers;
    std::size_t window;
    std::set<std::size_t> failing;
  };
  const std::vector<Case> cases = {
      {12, 3, 6, {0, 5, 11}},  // errors first, in the middle and last
      {7, 2, 2, {3}},          // window no wider than the pool
      {5, 8, 16, {}},          // more workers than sources
      {4, 0, 0, {1}},          // nothing ahead: extracted at each turn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sources) + " sources, " + std::to_string(c.workers) + " workers");
    FakeExtraction fake;
    fake.failing = c.failing;
    // With no workers and no window this is 0: source i passes only once `taken` is i + 1, that
    // is, at its own turn.
    fake.window = std::max(c.window, c.workers);
    FramePrefetch prefetch(numbered_sources(c.sources), fake.function(), c.workers, c.window);
    for (std::size_t i = 0; i < c.sources; ++i) {
      // Counted before the call: the bound is checked without a race.
      fake.taken = i + 1;
      if (c.failing.count(i) > 0) {
        try {
          prefetch.take(i);
          ADD_FAILURE() << "source " << i << " should have failed";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "cannot read src_" + std::to_string(i) + ".mp4");
        }
      } else {
        const auto frames = prefetch.take(i);
        ASSERT_EQ(frames.size(), i);
        for (std::size_t k = 0; k < i; ++k) EXPECT_EQ(*frames[k].timestamp, 100.0 * static_cast<double>(i) + k);
      }
    }
    std::lock_guard<std::mutex> lock(fake.mutex);
    EXPECT_EQ(fake.started.size(), c.sources);
    // The total alone would accept 0, 1, 1 for three sources; the count of distinct numbers rules
    // that out.
    EXPECT_EQ(std::set<std::size_t>(fake.started.begin(), fake.started.end()).size(), c.sources) << "each once";
    EXPECT_FALSE(fake.beyond_window);
    if (c.workers == 0) {
      EXPECT_EQ(fake.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_EQ(fake.threads.count(std::this_thread::get_id()), 0u);
    }
  }
}

TEST(FramePrefetch, EndingEarlyStartsNothingBeyondTheWindowAndWaitsForRunningWork) {
  FakeExtraction fake;
  fake.window = 4;
  std::atomic<int> finished{0};
  const auto inner = fake.function();
  {
    FramePrefetch prefetch(
        numbered_sources(50),
        [&](const fs::path& source) {
          auto frames = inner(source);
          // Counted only when the extraction is complete, so a destructor that returned too soon
          // would leave `finished` behind `started`.
          finished.fetch_add(1);
          return frames;
        },
        2, 4);
    fake.taken = 1;
    prefetch.take(0);
  }
  // Every extraction that started has ended once the object is gone.
  std::lock_guard<std::mutex> lock(fake.mutex);
  EXPECT_EQ(finished.load(), static_cast<int>(fake.started.size()));
  // One source taken plus the four of the window, out of 50.
  EXPECT_LE(fake.started.size(), 5u);
  EXPECT_FALSE(fake.beyond_window);
}

TEST(FramePrefetch, SourcesAreTakenInOrderOnlyOnce) {
  FakeExtraction fake;
  fake.window = 2;
  FramePrefetch prefetch(numbered_sources(3), fake.function(), 1, 2);
  // A refused call must not use up the turn: take(0) still has to succeed after it.
  EXPECT_THROW(prefetch.take(1), std::logic_error);
  prefetch.take(0);
  EXPECT_THROW(prefetch.take(0), std::logic_error);
  prefetch.take(1);
  prefetch.take(2);
  EXPECT_THROW(prefetch.take(3), std::logic_error);
}

TEST(FramePrefetch, WorkersFollowTheProcessorsThisProcessMayRunOn) {
  EXPECT_EQ(prefetch_workers(), std::min<std::size_t>(util::usable_processors(), 2));
  testing::on_one_processor([] { EXPECT_EQ(prefetch_workers(), 1u); });
}

}  // namespace
}  // namespace veltrano::app::detail

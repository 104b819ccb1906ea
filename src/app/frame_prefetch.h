// Extraction of the source files' frames ahead of the command-line check: a
// few worker threads extract the next sources while the check consumes the
// results strictly in the listing order, so that its messages and their order
// stay as if each source were extracted at its turn. Used by the command-line
// check (and its benchmark).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/frame_sample.h"

namespace veltrano::app::detail {

class FramePrefetch {
 public:
  using Extract = std::function<std::vector<media::FrameSample>(const std::filesystem::path&)>;

  // Starts extracting `sources` in order on `workers` threads, never more
  // than `window` sources (at least `workers`) beyond the last one taken.
  // With no workers (or when no thread can be started) every source is
  // extracted by take() on the calling thread.
  FramePrefetch(std::vector<std::filesystem::path> sources, Extract extract, std::size_t workers,
                std::size_t window);

  // Starts no further extraction and waits for the running ones.
  ~FramePrefetch();

  FramePrefetch(const FramePrefetch&) = delete;
  FramePrefetch& operator=(const FramePrefetch&) = delete;

  // The frames of source `index`, waiting for its extraction; rethrows the
  // error that its extraction raised. Sources are taken in order, each once;
  // throws std::logic_error otherwise.
  std::vector<media::FrameSample> take(std::size_t index);

 private:
  struct Slot {
    bool done = false;
    std::vector<media::FrameSample> frames;
    std::exception_ptr error;
  };

  void work();
  void stop() noexcept;

  std::vector<std::filesystem::path> sources_;
  Extract extract_;
  std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;   // the next source a worker starts
  std::size_t taken_ = 0;  // sources taken so far
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Prefetch threads for this process: each source video's extraction already
// runs its grabs side by side, so a few sources at a time are enough to keep
// every logical processor busy. At least 1, never more than the logical
// processors this process may run on.
std::size_t prefetch_workers();

}  // namespace veltrano::app::detail

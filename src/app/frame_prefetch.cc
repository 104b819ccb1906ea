/*
 * Runs an ordered pipeline over a fixed list of sources. Workers claim indexes through next_,
 * extract with the mutex released and park the frames or the exception in that index's slot; take
 * empties the slots in order and advances taken_, which lets the next claim through. One mutex
 * guards the counters, slots and stop flag, and one condition variable signals in both directions.
 */
#include "app/frame_prefetch.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "util/processors.h"

namespace veltrano::app::detail {

namespace {

// Sources extracted at a time on a machine with many cores.
constexpr std::size_t MAX_PREFETCH_WORKERS = 2;

}  // namespace

FramePrefetch::FramePrefetch(std::vector<std::filesystem::path> sources, Extract extract, std::size_t workers,
                             std::size_t window)
    : sources_(std::move(sources)),
      extract_(std::move(extract)),
      window_(std::max(window, workers)),
      slots_(sources_.size()) {
  workers = std::min(workers, sources_.size());
  // Room for every thread first: only starting one can fail below.
  threads_.reserve(workers);
  try {
    for (std::size_t k = 0; k < workers; ++k) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for (possibly none, in which case take()
    // extracts each source itself).
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable thread
    // terminates the process, so the threads already started are joined here.
    stop();
    throw;
  }
}

FramePrefetch::~FramePrefetch() { stop(); }

void FramePrefetch::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void FramePrefetch::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // With window_ 4 and taken_ 0, indexes 0 to 3 may start; index 4 waits until the first take
    // makes taken_ 1.
    changed_.wait(lock, [this] { return stopping_ || next_ >= sources_.size() || next_ < taken_ + window_; });
    if (stopping_ || next_ >= sources_.size()) return;
    const std::size_t index = next_++;
    lock.unlock();
    Slot result;
    try {
      result.frames = extract_(sources_[index]);
    } catch (...) {
      result.error = std::current_exception();
    }
    result.done = true;
    lock.lock();
    slots_[index] = std::move(result);
    // Wakes all waiters, because workers and take share this condition variable and a single
    // wake-up could reach the wrong one.
    changed_.notify_all();
  }
}

std::vector<media::FrameSample> FramePrefetch::take(std::size_t index) {
  Slot slot;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (index != taken_ || index >= sources_.size()) throw std::logic_error("sources are taken in order, each once");
    if (threads_.empty()) {
      // Nothing runs ahead: extract at the source's turn.
      ++next_;
      ++taken_;
      lock.unlock();
      return extract_(sources_[index]);
    }
    changed_.wait(lock, [&] { return slots_[index].done; });
    slot = std::move(slots_[index]);
    slots_[index] = Slot{};
    ++taken_;
  }
  changed_.notify_all();
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(slot.frames);
}

std::size_t prefetch_workers() {
  const std::size_t cores = static_cast<std::size_t>(util::usable_processors());
  return std::min(cores, MAX_PREFETCH_WORKERS);
}

}  // namespace veltrano::app::detail

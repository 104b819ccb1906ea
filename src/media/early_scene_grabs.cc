#include "media/early_scene_grabs.h"

#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include "media/frame_grab.h"
#include "util/number_text.h"

namespace veltrano::media::detail {

namespace fs = std::filesystem;

std::string scene_file_name(double t) { return "scene_" + util::fixed(t, 3) + ".jpg"; }

bool near_fixed_frame(double t, double fps, std::optional<std::size_t> count) {
  const double window = 0.5 / fps;
  const double position = t * fps;
  // Far outside any frame count a video can have: never grabbed early.
  if (!std::isfinite(position) || std::fabs(position) > 1e15) return true;
  // Only the frames around t * fps can lie within half an interval of t.
  const auto nearest = static_cast<std::int64_t>(std::floor(position));
  for (std::int64_t k = nearest - 1; k <= nearest + 2; ++k) {
    if (k < 0 || (count && static_cast<std::uint64_t>(k) >= *count)) continue;
    if (std::fabs(t - static_cast<double>(k) / fps) < window) return true;
  }
  return false;
}

EarlySceneGrabs::EarlySceneGrabs(fs::path video, fs::path folder, double fps, std::size_t limit)
    : video_(std::move(video)), folder_(std::move(folder)), fps_(fps), limit_(limit < 1 ? 1 : limit) {}

EarlySceneGrabs::~EarlySceneGrabs() { finish(); }

void EarlySceneGrabs::offer(double t) {
  std::lock_guard lock(mutex_);
  if (!stopped_) consider(t);
}

void EarlySceneGrabs::set_fixed_count(std::size_t count) {
  std::lock_guard lock(mutex_);
  fixed_count_ = count;
  if (stopped_) return;
  const std::set<double> held = std::move(held_back_);
  held_back_.clear();
  for (const double t : held) consider(t);
}

void EarlySceneGrabs::consider(double t) {
  if (near_fixed_frame(t, fps_, fixed_count_)) {
    if (!fixed_count_) held_back_.insert(t);
    return;
  }
  // A time near another reported one depends on that one's grab, and a grab
  // that writes another's file must wait for it: both are left to the merge.
  const double window = 0.5 / fps_;
  const auto after = seen_.lower_bound(t);
  const bool crowded = (after != seen_.end() && std::fabs(*after - t) < window) ||
                       (after != seen_.begin() && std::fabs(t - *std::prev(after)) < window);
  const bool new_name = names_.insert(scene_file_name(t)).second;
  seen_.insert(t);
  if (crowded || !new_name) return;

  queue_.push_back(t);
  if (workers_ < limit_) {
    // Counted once it runs: the new worker takes the mutex, held here, before
    // it can end. A worker that cannot start (a process-count limit, no
    // memory for a stack) leaves the time queued, for a worker started later
    // or for the grabs after the scene pass.
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      return;
    }
    ++workers_;
  }
}

void EarlySceneGrabs::work() {
  for (;;) {
    double t = 0.0;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || queue_next_ == queue_.size()) {
        --workers_;
        return;
      }
      t = queue_[queue_next_++];
    }
    GrabOutcome outcome;
    try {
      outcome.frame = grab_frame(video_, t, folder_ / scene_file_name(t), false, FailureRule::AnyFault);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    done_[t] = std::move(outcome);
  }
}

std::map<double, GrabOutcome> EarlySceneGrabs::finish() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  threads.clear();  // joins: every grab that started has ended
  std::lock_guard lock(mutex_);
  return std::move(done_);
}

}  // namespace veltrano::media::detail

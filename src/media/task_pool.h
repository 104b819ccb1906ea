// Runs independent steps of an extraction side by side (the grabs of one
// source video, the scene grabs of the final video), at most one per logical
// processor this process may run on, with the outcome of running them one
// after another: util::OrderedTasks with every error fatal.
#pragma once

#include <cstddef>
#include <functional>

namespace veltrano::media::detail {

// Calls `task(i)` for every i in [0, count) on up to `max_threads` threads (0:
// as many as this process has logical processors; on the calling thread when
// only one is needed) and returns when all have ended. After a task throws, no
// task of a higher index starts; once all have ended, the error of the lowest
// failing index is rethrown.
void run_tasks(std::size_t count, const std::function<void(std::size_t)>& task,
               std::size_t max_threads = 0);

}  // namespace veltrano::media::detail

/*
 * Queues one task per index on a util::OrderedTasks, then takes the outcomes in index order, so a
 * failure at index 2 surfaces before one at 5.
 */
#include "media/task_pool.h"

#include <algorithm>
#include <vector>

#include "util/ordered_tasks.h"
#include "util/processors.h"

namespace veltrano::media::detail {

void run_tasks(std::size_t count, const std::function<void(std::size_t)>& task,
               std::size_t max_threads) {
  const std::size_t limit =
      max_threads > 0 ? max_threads : static_cast<std::size_t>(util::usable_processors());
  // Never asks for more threads than tasks: limit 8 with count 3 gives 3.
  util::OrderedTasks tasks(static_cast<int>(std::min(limit, count)));
  std::vector<util::OrderedTasks::Handle> handles;
  handles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    handles.push_back(tasks.add({i}, [&task, i] { task(i); }));
  }
  for (const util::OrderedTasks::Handle& h : handles) tasks.take(h);
}

}  // namespace veltrano::media::detail

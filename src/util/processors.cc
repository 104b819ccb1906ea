#include "util/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace veltrano::util {

int machine_processors() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int usable_processors() {
  // The mask may be wider than cpu_set_t on machines with very many
  // processors: grow the set until the kernel accepts its size.
  for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : machine_processors();
    if (errno != EINVAL) break;
  }
  return machine_processors();
}

}  // namespace veltrano::util

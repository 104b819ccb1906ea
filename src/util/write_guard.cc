#include "util/write_guard.h"

namespace veltrano::util {

namespace {

std::mutex& guard_mutex() {
  // Never destroyed, so that a write on a detached thread can still take it
  // while the process ends.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

std::unique_lock<std::mutex> lock_writes() { return std::unique_lock<std::mutex>(guard_mutex()); }

void close_writes() { guard_mutex().lock(); }

}  // namespace veltrano::util

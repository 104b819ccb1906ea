// The process-wide write guard: held while one of our files is being written
// (the hash cache, the reports), so that an exit in the middle of a desktop
// check can wait for the write in progress and never leaves a half-written
// file behind.
//
// Taken by the hash cache's save and the report writers; closed by the
// desktop window when it ends the process under a running check.
#pragma once

#include <mutex>

namespace veltrano::util {

// Holds the guard until the returned lock is destroyed; waits while another
// write holds it, and forever once close_writes has run. Never throws.
[[nodiscard]] std::unique_lock<std::mutex> lock_writes();

// Waits for the write in progress (if any) and then keeps the guard for the
// rest of the process, so that no later write starts. Called right before an
// exit that skips destructors. Never throws.
void close_writes();

}  // namespace veltrano::util

// Ending the process in the middle of a check: the window closed under a
// running check, or an interrupting signal (SIGINT, SIGTERM, SIGHUP) in
// either front end. Nothing of the check may outlive the process: no ffmpeg
// child, no temporary folder or file, no half-written report or cache.
#pragma once

namespace veltrano::util {

// Refuses new children (from now on children_refused() is true, so a child
// that ends while the rest runs is taken as stopped by this ending), waits
// for the guarded write in progress (if any) and keeps the write guard for
// good, refuses new temporary folders and files, ends the live children and
// removes the live temporary folders and files. Called right before an exit
// that skips destructors. Never throws.
void end_live_work();

// Holds the calling thread for good. Called by a thread that finds its child
// stopped by the program's own ending (children_refused() is true): that
// ending ends the process right after end_live_work, and nothing the thread
// would make of the stopped child (a shortened result, an error line, a
// crash record) may reach the user before it does.
[[noreturn]] void wait_for_ending();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread started after it, and starts a thread that waits for them. The first
// to arrive runs end_live_work and then ends the process by that same signal
// with its default action, so that a shell sees a death by it. A signal the
// process was started ignoring (nohup) stays ignored, in its children too.
// Call it first in main, before any other thread exists.
void install_signal_thread();

}  // namespace veltrano::util

// Child processes: the one way the system runs ffmpeg, ffprobe and xdg-open.
//
// Programs start from an argument vector through posix_spawnp (never a
// shell), always with standard input from /dev/null (an ffmpeg that inherits
// a terminal stops a background command line), no blocked signal, SIGPIPE at
// its default and SIGINT, SIGTERM and SIGHUP as the program was started with
// them (ignored under nohup, else at their defaults). Every live child is
// kept in a registry so that an exit in the middle of a check can end them
// (terminate_live_children).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrano::util {

// What becomes of a child's standard output or standard error.
enum class Stream {
  Capture,  // collected into ProcessResult
  Discard,  // sent to /dev/null
  Inherit,  // the program's own stream
};

struct ProcessOptions {
  Stream stdout_mode = Stream::Capture;
  Stream stderr_mode = Stream::Capture;
  // When set, the child is killed (SIGKILL) and reaped once this much time
  // has passed; ProcessResult::timed_out is then true.
  std::optional<std::chrono::milliseconds> time_limit;
  // When set and standard error is captured, called on the calling thread
  // with each piece of standard error as it arrives (pieces follow no line
  // boundaries; together they are ProcessResult::stderr_text). An exception
  // it throws ends the child and leaves run_process.
  std::function<void(std::string_view)> on_stderr;
};

// A child that never ran: its pipes could not be made, the spawn failed
// (ENOENT for a missing program, EACCES, EAGAIN under a process limit,
// ENOMEM), or the start was refused once the program's ending had begun
// (ECANCELED). The message is "cannot start <program>: <reason>".
class ProcessNotStarted : public std::system_error {
 public:
  using std::system_error::system_error;
};

struct ProcessResult {
  int exit_code = -1;        // exit status, or -1 when killed by a signal
  int term_signal = 0;       // the signal that ended the child, 0 when none
  bool timed_out = false;    // killed because the time limit passed
  std::string stdout_text;   // captured bytes (empty unless captured)
  std::string stderr_text;
};

// Runs argv[0] (looked up on PATH when it has no "/") with the arguments
// argv[1..] and waits for it to end. Throws ProcessNotStarted (the errno of
// the failed start, e.g. ENOENT for a missing program) when the program cannot
// be started, std::system_error when following it fails, and what
// options.on_stderr throws as it is; never looks at the exit status.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts argv without waiting; the child is reaped in the background and its
// output discarded. Throws ProcessNotStarted when it cannot be started, and
// std::system_error when the thread that reaps it cannot be (no child is then
// started).
void spawn_detached(const std::vector<std::string>& argv);

// Sends SIGKILL to every child started by run_process that is still running
// and waits until each has ended, so that none writes anything afterwards;
// run_process still reaps them (used when the program exits in the middle of
// a check).
void terminate_live_children();

// From now on run_process refuses to start a program (ProcessNotStarted with
// ECANCELED), so that no child starts between terminate_live_children and the
// end of the process. Never undone.
void refuse_new_children();

// True once refuse_new_children has run: the program is ending (a signal,
// the window's close), and a child that ends from now on was stopped by that
// ending, whatever its status says.
bool children_refused();

// The text to hand ffmpeg/ffprobe for an input path: a relative path that
// could read as an option or a protocol (it begins with "-", or has a ":"
// before its first "/") gets "./" in front; every other path goes exactly as
// given.
std::string media_input_arg(const std::filesystem::path& path);

}  // namespace veltrano::util

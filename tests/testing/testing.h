// Test support shared by every test executable: environment guards, a
// scratch folder, real-ffmpeg fixtures and stub tools first on PATH.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace veltrano::testing {

// Sets (or, with nullopt, unsets) an environment variable for the guard's
// lifetime and restores the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A scratch folder removed at the end of the test; HOME, APPDATA, TMPDIR and
// XDG_CONFIG_HOME point inside it while `isolate_user_dirs` is true.
class Scratch {
 public:
  explicit Scratch(bool isolate_user_dirs = true);
  ~Scratch();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Runs the real ffmpeg with "-hide_banner -loglevel error -y" followed by
// `args`; throws std::runtime_error with ffmpeg's messages when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// A plain grey video of `seconds` seconds, made in about a second (a short
// encoded clip repeated by stream copy) and small on disk; decoding it keeps
// an ffmpeg busy for several seconds.
void make_long_video(const std::filesystem::path& out, int seconds);

// True while process `pid` exists and has not ended (a zombie has ended).
bool process_running(int pid);

// Live (not yet ended) processes whose command line contains `marker`.
std::vector<int> processes_mentioning(const std::string& marker);

// True when a live ffmpeg whose parent is process `parent` runs with
// `marker` in its command line ("" for any).
bool ffmpeg_child_running(int parent, const std::string& marker = "");

// The pid of such an ffmpeg, none when there is none.
std::optional<int> ffmpeg_child(int parent, const std::string& marker = "");

// True when process `pid` has a handler of its own for signal `sig` (the
// "SigCgt" mask of /proc/<pid>/status).
bool catches_signal(int pid, int sig);

// True when a file named `name` lies anywhere below `dir` (false when `dir`
// cannot be read).
bool holds_file_named(const std::filesystem::path& dir, const std::string& name);

// Writes into `dir` (made when missing) three files with a video suffix that
// no frame can be read from: "empty.mp4" (no bytes), "noise.mp4" (random
// bytes, the same on every run) and "notes.mp4" (a line of text). Returns
// their names in that order.
std::vector<std::string> write_frameless_videos(const std::filesystem::path& dir);

// Writes an executable stub named `name` into `dir` whose body is the given
// shell script text (after a "#!/bin/sh" line and "set -e"). Every stub first
// appends its arguments, one per line, followed by a line "--", to
// `<dir>/<name>.args`.
void write_stub_tool(const std::filesystem::path& dir, const std::string& name,
                     const std::string& script_body);

// A way for a program named `tool` in a folder on PATH to be unstartable,
// with the error run_process gives for it.
struct UnstartableTool {
  std::string name;     // "missing" or "not executable"
  bool present;         // a file named `tool` without execute permission
  std::errc code;       // the start's error
  std::string message;  // "cannot start <tool>: <reason>"
};

// Both ways for `tool`: not there, and there without execute permission.
std::vector<UnstartableTool> unstartable_tool_cases(const std::string& tool);

// Leaves `tool` in `dir` as `how` says: nothing, or a file that cannot be run.
void place_unstartable_tool(const std::filesystem::path& dir, const std::string& tool, const UnstartableTool& how);

// The argument lists recorded by a stub, one vector per run.
std::vector<std::vector<std::string>> read_stub_calls(const std::filesystem::path& dir,
                                                      const std::string& name);

// Puts `dir` first on PATH for the guard's lifetime.
class PathPrepend {
 public:
  explicit PathPrepend(const std::filesystem::path& dir);

 private:
  ScopedEnv env_;
};

// Confines the calling thread, and the threads it starts from now on, to the
// first logical processor it may run on, as `taskset -c` does for a process.
// Throws std::system_error when the mask cannot be set.
void confine_to_one_processor();

// Runs `body` on a thread of its own confined to one logical processor and
// rethrows what `body` throws; the calling thread's mask is untouched.
void on_one_processor(const std::function<void()>& body);

// Runs `child` in a forked process, which it ends itself, and returns that
// process's wait status (-1 when it cannot be forked). A child that returns
// from `child` exits with status 4.
int forked_wait_status(const std::function<void()>& child);

// For a forked child only (it cannot be undone): caps the address space
// (RLIMIT_AS) a little above its current size, too little for a new thread's
// stack, while small allocations and the start of a small program still
// succeed. Stacks of threads that ended are kept for reuse, so a few threads
// may still start. Programs started from then on inherit the cap. Throws
// std::system_error when the cap cannot be set.
void cap_address_space();

// For a forked child only: from now on no thread can be started in this
// process, std::thread throwing std::system_error as it does under a
// process-count limit. Caps the address space (cap_address_space), then
// starts threads that wait for ever until none can start, so that no stack
// of an ended thread is left for reuse.
void refuse_thread_starts();

}  // namespace veltrano::testing

// Runs the built `veltrano` program as a child process for the tests of the
// start-up and the command line, capturing its output and status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace veltrano::app::testing {

// What becomes of the child's standard output and error.
enum class StreamMode {
  Capture,        // both collected into ProgramRun
  OutBrokenPipe,  // output into a pipe whose reading end is already closed
  Merged,         // both into one file, in the order written, collected as `out`
};

struct ProgramRun {
  int status = -1;   // exit status, or 128 + signal when killed
  std::string out;   // standard output (Capture), both streams (Merged)
  std::string err;   // standard error
};

// Runs the program with `args` in folder `cwd` (the test's own folder when
// empty), standard input from /dev/null.
ProgramRun run_veltrano(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                        StreamMode stream_mode = StreamMode::Capture);

// run_veltrano for another command line: `argv`, its program's file first
// (for instance the program started through another one).
ProgramRun run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                       StreamMode stream_mode = StreamMode::Capture);

// How start_veltrano starts the program.
struct StartOptions {
  bool own_process_group = false;  // a process group of its own, led by it (as setsid does)
  bool ignore_hangup = false;      // SIGHUP ignored from the start (as nohup does)
};

// Starts the program with `args` in folder `cwd` without waiting for it, its
// standard input from /dev/null and both output streams into the file
// `output`; returns its pid. SIGINT, SIGTERM and SIGHUP start at their
// default actions, whatever this process does with them, unless `options`
// say otherwise.
int start_veltrano(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::filesystem::path& output, StartOptions options = {});

// start_veltrano for another command line: `argv`, its program's file first.
int start_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                  const std::filesystem::path& output, StartOptions options = {});

// Waits for the process `pid` to end and returns its wait status.
int wait_for_veltrano(int pid);

// The whole file as text ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);

}  // namespace veltrano::app::testing

/*
 * Forks a child, wires its standard streams and execs a command in it, then either waits for the
 * end or returns the pid at once. The waiting path collects output in temporary files, read back
 * only after the child has ended; the other path writes to a file the caller names and leaves the
 * waiting to a later call. The veltrano variants just put the program's path in front of the
 * arguments.
 */
#include "program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltrano::app::testing {
namespace {

// The child writes through a descriptor that shares this file's offset, so the offset stands at
// the end of the output; without the rewind nothing would be read.
std::string read_back(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  return text;
}

std::vector<std::string> program_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VELTRANO_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// In the forked child: goes to `cwd`, sets up the standard streams and runs
// the program; never returns.
[[noreturn]] void exec_program(std::vector<std::string> argv_text, const std::filesystem::path& cwd, int out_fd,
                               int err_fd) {
  // Status 126 means the folder could not be entered, 127 below that the program could not be run;
  // callers see both as ordinary exit statuses.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  const int null_in = ::open("/dev/null", O_RDONLY);
  ::dup2(null_in, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  // The pointers reach into argv_text, held by value here, so they stay valid until execv replaces
  // the process.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

ProgramRun run_veltrano(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        StreamMode stream_mode) {
  return run_command(program_argv(args), cwd, stream_mode);
}

ProgramRun run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                       StreamMode stream_mode) {
  // With files instead of pipes the child can write more than a pipe holds without blocking while
  // this process sits in waitpid.
  std::FILE* out_file = std::tmpfile();
  std::FILE* err_file = std::tmpfile();
  if (out_file == nullptr || err_file == nullptr) throw std::runtime_error("cannot make capture files");
  int pipe_fds[2] = {-1, -1};
  if (stream_mode == StreamMode::OutBrokenPipe) {
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("cannot make a pipe");
    ::close(pipe_fds[0]);
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    exec_program(argv, cwd,
                 stream_mode == StreamMode::OutBrokenPipe ? pipe_fds[1] : ::fileno(out_file),
                 stream_mode == StreamMode::Merged ? ::fileno(out_file) : ::fileno(err_file));
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProgramRun run;
  // A normal exit with 3 gives 3; a child killed by SIGTERM (15) gives 128 + 15 = 143.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = read_back(out_file);
  run.err = read_back(err_file);
  std::fclose(out_file);
  std::fclose(err_file);
  return run;
}

int start_veltrano(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::filesystem::path& output, StartOptions options) {
  return start_command(program_argv(args), cwd, output, options);
}

int start_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                  const std::filesystem::path& output, StartOptions options) {
  // Opened before the child changes folder, so a relative path counts from this process's folder.
  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) throw std::runtime_error("cannot make the output file");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    sigset_t signals;
    sigemptyset(&signals);
    // Ignored signals and the blocked mask both survive exec, so each signal is reset here and
    // unblocked below.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      std::signal(sig, SIG_DFL);
      sigaddset(&signals, sig);
    }
    // Must follow the loop, which would put SIGHUP back to its default.
    if (options.ignore_hangup) std::signal(SIGHUP, SIG_IGN);
    if (options.own_process_group) ::setpgid(0, 0);
    ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    exec_program(argv, cwd, out_fd, out_fd);
  }
  // Also from here, so that the group exists whichever side runs first.
  if (options.own_process_group) ::setpgid(pid, pid);
  ::close(out_fd);
  return pid;
}

int wait_for_veltrano(int pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace veltrano::app::testing

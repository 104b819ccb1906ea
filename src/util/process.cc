#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "util/fd.h"

extern char** environ;

namespace veltrano::util {
namespace {

// Every child started by run_process that has not been reaped yet. A pid
// leaves the registry only after the child has ended and before it is
// reaped, so a pid found here never names someone else's process. Leaked on
// purpose so that an exit path running after static destruction can use it.
struct ChildRegistry {
  std::mutex mutex;
  std::set<pid_t> pids;
  bool refusing = false;
};

ChildRegistry& children() {
  static ChildRegistry* reg = new ChildRegistry;
  return *reg;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

[[noreturn]] void throw_not_started(int err, const std::string& what) {
  throw ProcessNotStarted(err, std::generic_category(), what);
}

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child starts with no blocked signals (the ending signals are
    // blocked here for the signal thread) and with SIGPIPE, which this
    // process ignores for its own output, back at its default. SIGINT,
    // SIGTERM and SIGHUP keep the disposition the program was started with:
    // this process never changes it (it only blocks them), so one ignored now
    // was ignored at start (nohup) and stays ignored in the child, and every
    // other one is reset to its default.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Sets up `target` (1 or 2) for `mode`; for Capture, `pipe_write` is the
  // pipe's write end.
  void stream(int target, Stream mode, int pipe_write) {
    switch (mode) {
      case Stream::Capture:
        posix_spawn_file_actions_adddup2(&actions_, pipe_write, target);
        break;
      case Stream::Discard:
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
        break;
      case Stream::Inherit:
        break;
    }
  }

  // Starts argv; returns the pid or throws ProcessNotStarted.
  pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) throw_not_started(EINVAL, "no program to start");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (err != 0) throw_not_started(err, "cannot start " + argv[0]);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::array<Fd, 2> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_not_started(errno, "cannot create a pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

void kill_if_live(pid_t pid) {
  ChildRegistry& reg = children();
  std::lock_guard lock(reg.mutex);
  if (reg.pids.count(pid) != 0) ::kill(pid, SIGKILL);
}

// True when the child has ended (not reaped yet).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// Waits for the child to end, takes it out of the registry, then reaps it.
int reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    ChildRegistry& reg = children();
    std::lock_guard lock(reg.mutex);
    reg.pids.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  using Clock = std::chrono::steady_clock;
  SpawnSetup setup;
  std::array<Fd, 2> out_pipe;
  std::array<Fd, 2> err_pipe;
  if (options.stdout_mode == Stream::Capture) out_pipe = make_pipe();
  if (options.stderr_mode == Stream::Capture) err_pipe = make_pipe();
  setup.stream(STDOUT_FILENO, options.stdout_mode, out_pipe[1].get());
  setup.stream(STDERR_FILENO, options.stderr_mode, err_pipe[1].get());

  pid_t pid = -1;
  {
    // Started and registered under the lock, so terminate_live_children
    // never misses a child.
    ChildRegistry& reg = children();
    std::lock_guard lock(reg.mutex);
    if (reg.refusing) throw_not_started(ECANCELED, "cannot start " + (argv.empty() ? std::string() : argv[0]));
    pid = setup.spawn(argv);
    reg.pids.insert(pid);
  }
  out_pipe[1].reset();
  err_pipe[1].reset();

  ProcessResult result;
  Fd pid_fd;
  if (options.time_limit) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) pid_fd = Fd(static_cast<int>(fd));
  }
  const auto deadline = options.time_limit ? Clock::now() + *options.time_limit : Clock::time_point::max();

  bool ended = false;
  char buf[1 << 16];
  try {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::string*> sinks;
      std::vector<Fd*> owners;
      if (out_pipe[0].get() >= 0) {
        fds.push_back({out_pipe[0].get(), POLLIN, 0});
        sinks.push_back(&result.stdout_text);
        owners.push_back(&out_pipe[0]);
      }
      if (err_pipe[0].get() >= 0) {
        fds.push_back({err_pipe[0].get(), POLLIN, 0});
        sinks.push_back(&result.stderr_text);
        owners.push_back(&err_pipe[0]);
      }
      const bool watch_child = options.time_limit && !ended;
      if (fds.empty() && !watch_child) break;
      if (watch_child && pid_fd.get() >= 0) fds.push_back({pid_fd.get(), POLLIN, 0});

      int timeout = -1;
      if (options.time_limit) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          kill_if_live(pid);
          result.timed_out = true;
          break;
        }
        timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        // Without a pid descriptor the child's end is looked at now and then.
        if (watch_child && pid_fd.get() < 0) timeout = std::min(timeout, 20);
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "poll failed");
      }
      for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(got));
          if (sinks[i] == &result.stderr_text && options.on_stderr) {
            options.on_stderr(std::string_view(buf, static_cast<std::size_t>(got)));
          }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          owners[i]->reset();
        }
      }
      if (watch_child) {
        if (pid_fd.get() >= 0) {
          if (fds.back().revents != 0) ended = true;
        } else {
          ended = has_ended(pid);
        }
      }
    }
  } catch (...) {
    kill_if_live(pid);
    reap(pid);
    throw;
  }
  out_pipe[0].reset();
  err_pipe[0].reset();

  const int status = reap(pid);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

void spawn_detached(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  setup.stream(STDOUT_FILENO, Stream::Discard, -1);
  setup.stream(STDERR_FILENO, Stream::Discard, -1);
  // The reaper starts first and learns the pid once the child runs: a child
  // started when its reaper cannot be (a process-count limit, no memory for a
  // stack) would be left unreaped for the program's life.
  std::promise<pid_t> child;
  std::thread([started = child.get_future()]() mutable {
    const pid_t pid = started.get();
    if (pid <= 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  try {
    child.set_value(setup.spawn(argv));
  } catch (...) {
    child.set_value(-1);
    throw;
  }
}

void terminate_live_children() {
  std::vector<pid_t> killed;
  {
    ChildRegistry& reg = children();
    std::lock_guard lock(reg.mutex);
    for (const pid_t pid : reg.pids) {
      ::kill(pid, SIGKILL);
      killed.push_back(pid);
    }
  }
  // A killed child may still finish the system call it is in (a frame file
  // being created, say). Waiting without reaping is safe: a pid that its
  // run_process has reaped meanwhile is no child any more (ECHILD).
  for (const pid_t pid : killed) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
}

void refuse_new_children() {
  ChildRegistry& reg = children();
  std::lock_guard lock(reg.mutex);
  reg.refusing = true;
}

bool children_refused() {
  ChildRegistry& reg = children();
  std::lock_guard lock(reg.mutex);
  return reg.refusing;
}

std::string media_input_arg(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text[0] == '/') return text;
  if (text[0] == '-') return "./" + text;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && colon < text.find('/')) return "./" + text;
  return text;
}

}  // namespace veltrano::util

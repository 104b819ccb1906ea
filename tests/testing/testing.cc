/*
 * Gives tests a controlled environment and ways to watch or break processes. Guards change
 * environment variables and put them back on destruction, and the scratch folder and the PATH
 * guard are built on them. Stub tools log their arguments to a file that is later parsed back into
 * calls, while the process queries read /proc and so need Linux. The last helpers change limits or
 * processor masks, which is why they are meant for a thread or forked child of their own.
 */
#include "testing/testing.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util/files.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace veltrano::testing {
namespace fs = std::filesystem;

namespace {

// Keeps an unset variable apart from an empty one, so that a guard can later restore either state.
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// `text` inside single quotes for /bin/sh.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// The old value must be read before the body sets the new one. It is looked up through name_,
// which is declared first and therefore already initialised.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

Scratch::Scratch(bool isolate_user_dirs) {
  // mkdtemp overwrites the six X in place, so it needs a writable buffer, and `templ` then holds
  // the real name. The system folder is looked up before TMPDIR is redirected below.
  std::string templ = (util::system_temp_dir() / "veltrano_test_XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a scratch folder");
  }
  // Symbolic links are resolved so that paths compare equal to those a tool reports after
  // resolving them itself.
  path_ = fs::canonical(templ);
  if (isolate_user_dirs) {
    const std::pair<const char*, const char*> dirs[] = {
        {"HOME", "home"}, {"APPDATA", "appdata"}, {"XDG_CONFIG_HOME", "config"}, {"TMPDIR", "tmp"}};
    for (const auto& [var, sub] : dirs) {
      fs::create_directories(path_ / sub);
      env_.push_back(std::make_unique<ScopedEnv>(var, (path_ / sub).string()));
    }
  }
}

// Variables are restored first, in reverse order, so none still points into the folder while it is
// deleted.
Scratch::~Scratch() {
  while (!env_.empty()) env_.pop_back();
  // With an error code, a failed deletion is ignored and does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions options;
  options.stdout_mode = util::Stream::Discard;
  const util::ProcessResult result = util::run_process(argv, options);
  if (result.exit_code != 0) {
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error("ffmpeg failed (" + command + "): " + result.stderr_text);
  }
}

void make_long_video(const fs::path& out, int seconds) {
  const fs::path clip = out.parent_path() / (out.stem().string() + "_clip.mp4");
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=320x240:rate=25:duration=2", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
  // The option counts extra plays of the two-second clip: 60 seconds gives 29 repeats, so 30
  // plays. Odd lengths round down, and anything below 4 gives a single play.
  run_ffmpeg({"-stream_loop", std::to_string(std::max(0, seconds / 2 - 1)), "-i", clip.string(), "-c", "copy",
              out.string()});
  fs::remove(clip);
}

namespace {

// The content of a file of /proc; empty when it cannot be read (the process
// may end while it is read, and reading then fails with ESRCH).
std::string read_proc_file(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// The pids of /proc, each with its command line (arguments joined by NUL; empty
// for a process that has ended but is not reaped yet).
std::vector<std::pair<int, std::string>> process_command_lines() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have names made of digits alone; entries such as "self" or "meminfo" are
    // skipped before std::stoi sees them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    found.emplace_back(std::stoi(name), read_proc_file(entry.path() / "cmdline"));
  }
  return found;
}

}  // namespace

bool process_running(int pid) {
  const std::string stat = read_proc_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The program name stands in parentheses and may itself contain one, so the last closing
  // parenthesis marks its end. The state letter follows after one space: in "12 (a) b) S 1" it is
  // S.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<int> processes_mentioning(const std::string& marker) {
  std::vector<int> pids;
  for (const auto& [pid, cmdline] : process_command_lines()) {
    // Arguments are separated by NUL, so a marker with a space matches only inside a single
    // argument. The calling process is listed too if its own command line holds the marker.
    if (!cmdline.empty() && cmdline.find(marker) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

bool ffmpeg_child_running(int parent, const std::string& marker) { return ffmpeg_child(parent, marker).has_value(); }

std::optional<int> ffmpeg_child(int parent, const std::string& marker) {
  for (const auto& [pid, cmdline] : process_command_lines()) {
    if (cmdline.empty() || cmdline.find(marker) == std::string::npos) continue;
    const std::string stat = read_proc_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
    // From here the text reads like "S 41 ...": the state, then the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') return pid;
  }
  return std::nullopt;
}

bool catches_signal(int pid, int sig) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal numbers start at 1 and bits at 0, so SIGTERM, 15, is bit 14, or 4000 in the
    // hexadecimal mask.
    return ((mask >> (sig - 1)) & 1ULL) != 0;
  }
  return false;
}

bool holds_file_named(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // Stepping with an error code ends the search with false, without an exception, if a folder
  // vanishes or cannot be read midway.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == name) return true;
  }
  return false;
}

std::vector<std::string> write_frameless_videos(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "empty.mp4", std::ios::binary);
  // The standard fixes the output of mt19937 for a given seed, so the noise is the same with every
  // library.
  std::mt19937 gen(1103);
  std::string noise(256 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(gen() & 0xFF);
  std::ofstream(dir / "noise.mp4", std::ios::binary) << noise;
  std::ofstream(dir / "notes.mp4", std::ios::binary) << "Ghi ch\xC3\xBA: not a video at all\n";
  return {"empty.mp4", "noise.mp4", "notes.mp4"};
}

void write_stub_tool(const fs::path& dir, const std::string& name, const std::string& script_body) {
  const fs::path script = dir / name;
  const std::string log = shell_quote((dir / (name + ".args")).string());
  std::ostringstream text;
  text << "#!/bin/sh\n"
       << "set -e\n"
       // One record written at once, so that concurrent runs do not interleave.
       << "veltrano_rec=''\n"
       << "for veltrano_a in \"$@\"; do veltrano_rec=\"$veltrano_rec$veltrano_a\n\"; done\n"
       << "printf '%s--\\n' \"$veltrano_rec\" >> " << log << "\n"
       << script_body << "\n";
  {
    // The inner block closes the script before it is made executable; Linux can refuse to run a
    // file that is still open for writing.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << text.str();
    if (!out) throw std::runtime_error("cannot write stub " + script.string());
  }
  fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
}

std::vector<std::vector<std::string>> read_stub_calls(const fs::path& dir, const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  const fs::path log = dir / (name + ".args");
  // The stub creates the log on its first run, so a missing file means no calls.
  if (!fs::exists(log)) return calls;
  std::istringstream in(util::read_file(log));
  std::vector<std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    // Ends one run's record. A run without arguments logs just this line and yields an empty list,
    // so the number of lists equals the number of runs.
    if (line == "--") {
      calls.push_back(std::move(current));
      // A moved-from vector has unspecified content, so it is cleared before being used again.
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

namespace {
std::string prepended_path(const fs::path& dir) {
  const auto old = get_env("PATH");
  // No colon is added when PATH is unset or empty, because an empty entry would stand for the
  // current folder.
  return dir.string() + (old && !old->empty() ? ":" + *old : std::string());
}
}  // namespace

PathPrepend::PathPrepend(const fs::path& dir) : env_("PATH", prepended_path(dir)) {}

void confine_to_one_processor() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
    throw std::system_error(errno, std::generic_category(), "sched_getaffinity");
  }
  // Takes the first processor already allowed, not simply number 0, which a container may exclude:
  // a mask of 2 and 3 gives 2.
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
  if (first == CPU_SETSIZE) throw std::runtime_error("no processor in the affinity mask");
  CPU_ZERO(&mask);
  CPU_SET(first, &mask);
  if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
    throw std::system_error(errno, std::generic_category(), "sched_setaffinity");
  }
}

void on_one_processor(const std::function<void()>& body) {
  // An exception leaving a thread's function would end the program, so it is carried out here. The
  // join comes before the read, and it also keeps the captured references valid.
  std::exception_ptr error;
  std::thread([&] {
    try {
      confine_to_one_processor();
      body();
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) std::rethrow_exception(error);
}

std::vector<UnstartableTool> unstartable_tool_cases(const std::string& tool) {
  return {
      {"missing", false, std::errc::no_such_file_or_directory, "cannot start " + tool + ": No such file or directory"},
      {"not executable", true, std::errc::permission_denied, "cannot start " + tool + ": Permission denied"},
  };
}

void place_unstartable_tool(const fs::path& dir, const std::string& tool, const UnstartableTool& how) {
  fs::create_directories(dir);
  if (!how.present) return;
  std::ofstream(dir / tool) << "#!/bin/sh\n";
  // With no execute bit set for anyone, the start is refused even for root.
  fs::permissions(dir / tool, fs::perms(0644), fs::perm_options::replace);
}

int forked_wait_status(const std::function<void()>& child) {
  // Output still buffered would be copied into the child and could appear twice, so it is flushed
  // before the fork.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    child();
    // Leaves without running exit handlers or static destructors, which belong to the parent's
    // copy of the test program.
    std::_Exit(4);
  }
  int status = 0;
  // A signal can interrupt the wait, in which case it is simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void cap_address_space() {
  // The room left: three quarters of a new thread's stack, at most 6 MiB.
  std::size_t stack = 8u << 20;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }
  // The room must stay below one thread stack so that mapping a new one fails: an 8 MiB stack
  // leaves 6 MiB, a 2 MiB stack leaves 1.5 MiB.
  const rlim_t room = std::min<rlim_t>(6u << 20, stack / 4 * 3);
  // The first field of statm is the whole address space, in pages.
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  if (!(statm >> pages)) throw std::system_error(EIO, std::generic_category(), "cannot read /proc/self/statm");
  rlimit cap{};
  if (::getrlimit(RLIMIT_AS, &cap) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
  cap.rlim_cur = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
  // The soft limit may not exceed the hard one, or setrlimit would fail.
  if (cap.rlim_max != RLIM_INFINITY && cap.rlim_cur > cap.rlim_max) cap.rlim_cur = cap.rlim_max;
  if (::setrlimit(RLIMIT_AS, &cap) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
}

void refuse_thread_starts() {
  cap_address_space();
  for (;;) {
    try {
      // Each detached thread sleeps for good and so holds on to its stack. The loop around pause
      // is needed because pause returns after a handled signal.
      std::thread([] {
        for (;;) ::pause();
      }).detach();
    } catch (const std::system_error&) {
      return;
    }
  }
}

}  // namespace veltrano::testing

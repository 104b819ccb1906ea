#include "testing/testing.h"

#include <sched.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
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
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

Scratch::Scratch(bool isolate_user_dirs) {
  std::string templ = (util::system_temp_dir() / "veltrano_test_XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a scratch folder");
  }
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

Scratch::~Scratch() {
  while (!env_.empty()) env_.pop_back();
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
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << text.str();
    if (!out) throw std::runtime_error("cannot write stub " + script.string());
  }
  fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
}

std::vector<std::vector<std::string>> read_stub_calls(const fs::path& dir, const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  const fs::path log = dir / (name + ".args");
  if (!fs::exists(log)) return calls;
  std::istringstream in(util::read_file(log));
  std::vector<std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--") {
      calls.push_back(std::move(current));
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

}  // namespace veltrano::testing

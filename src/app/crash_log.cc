#include "app/crash_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

#include "app/throw_trace.h"
#include "platform/platform.h"
#include "util/files.h"

namespace veltrano::app {
namespace {

// Nested causes deeper than this are not followed (a cycle cannot occur, but
// a runaway chain must not stop the report).
constexpr int MAX_CAUSES = 16;

// The readable name of an error's type; an error thrown with its cause nested
// shows the type it was thrown as.
std::string kind_name(const std::type_info& type) {
  std::string name = demangle(type.name());
  const std::string wrapper = "std::_Nested_exception<";
  if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  }
  return name;
}

void append_error(const std::exception_ptr& error, std::string& out, int depth) {
  std::exception_ptr cause;
  std::string kind;
  std::string message;
  std::vector<std::string> frames;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kind = kind_name(typeid(e));
    message = e.what();
    frames = throw_trace(dynamic_cast<const void*>(&e), typeid(e));
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    kind = type != nullptr ? kind_name(*type) : "unknown error";
    message = "(no message)";
    if (type != nullptr) frames = last_throw_trace(*type);
  }
  out += (depth == 0 ? "" : "caused by ") + kind + ": " + message + "\n";
  if (frames.empty()) {
    out += "  thrown at: (not recorded)\n";
  } else {
    out += "  thrown at:\n";
    for (std::size_t i = 0; i < frames.size(); ++i) {
      out += "    #" + std::to_string(i) + " " + frames[i] + "\n";
    }
  }
  if (cause && depth + 1 < MAX_CAUSES) append_error(cause, out, depth + 1);
}

void write_stderr(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

const std::filesystem::path& log_file() {
  static const std::filesystem::path path = platform::program_data_dir() / "veltrano.log";
  return path;
}

void setup_crash_handler(const std::filesystem::path& log) { std::filesystem::create_directories(log.parent_path()); }

std::string error_report(const std::exception_ptr& error) noexcept {
  try {
    std::string out;
    if (error) append_error(error, out, 0);
    return out;
  } catch (...) {
    return "unknown error: (the report could not be built)\n";
  }
}

std::string crash_record(const std::string& report, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return "\n" + std::string(60, '=') + "\n" + "CRASH " + stamp + "\n" + report;
}

void hook(const std::exception_ptr& error, const std::filesystem::path& log) noexcept {
  const std::string report = error_report(error);
  std::string failure;
  try {
    const std::string record = crash_record(report, std::time(nullptr));
    std::FILE* file = std::fopen(log.c_str(), "a");
    if (file == nullptr) {
      failure = std::strerror(errno);
    } else {
      const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
      const int write_errno = errno;
      if (std::fclose(file) != 0 || !written) failure = std::strerror(written ? errno : write_errno);
    }
    if (!failure.empty()) {
      write_stderr("Could not write the crash log " + util::display_path(log) + ": " + failure + "\n");
    }
  } catch (...) {
    write_stderr("Could not write the crash log\n");
  }
  write_stderr(report);
}

}  // namespace veltrano::app

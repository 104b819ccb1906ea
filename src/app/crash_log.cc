/*
 * Formats an error as text, appends it to a log file as a timestamped record and echoes it to
 * standard error. hook builds the report before it touches the file, so a failed write costs only
 * the log entry: the reason is collected in one string and printed first, then the report follows.
 * The log's folder must already exist, since fopen creates the file but not its parents.
 */
#include "app/crash_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "util/error_report.h"
#include "util/files.h"

namespace veltrano::app {
namespace {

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
      // Saved before fclose, which may overwrite errno; the errno of the close is used only when
      // the whole record was written.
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

// The crash log: the report of an error that nothing else handled (its kind,
// its message, where it was thrown and the errors nested in it), appended as
// one record to "veltrano.log" in the program's per-user folder and written to
// standard error. Used by main for every error that leaves the front ends.
#pragma once

#include <ctime>
#include <exception>
#include <filesystem>
#include <string>

#include "util/error_report.h"

namespace veltrano::app {

// The crash log's path, <program folder>/veltrano.log, computed on the first
// call and the same for the rest of the process.
const std::filesystem::path& log_file();

// Creates the folder of the crash log `log` with any missing parents (an
// existing folder is fine). Throws std::filesystem::filesystem_error when it
// cannot.
void setup_crash_handler(const std::filesystem::path& log = log_file());

// The report of an error (kind, message, where it was thrown, nested causes).
using util::error_report;

// One crash record: an empty line, 60 "=", "CRASH " and the local time
// `when` as YYYY-MM-DD HH:MM:SS, then `report`.
std::string crash_record(const std::string& report, std::time_t when);

// The crash handler: appends the crash record of `error` to the crash log
// `log`, then writes the same report to standard error (after a note of its
// own when the log cannot be written). Never throws.
void hook(const std::exception_ptr& error, const std::filesystem::path& log = log_file()) noexcept;

}  // namespace veltrano::app

/*
 * Checks how an exception becomes a crash report, how the report gets into the log, and what the
 * program does with its folder at start. error_report turns an exception_ptr into text with kind,
 * message, throw site and nested causes; crash_record puts a rule and a time above such text. hook
 * appends the record to the log and prints the report to standard error, and it relies on
 * setup_crash_handler having made the log's folder first. The last tests run the real program to
 * see the folder made, the failure when it cannot be, and a closed output pipe.
 */
#include "app/crash_log.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "program_run.h"
#include "testing/testing.h"

namespace fs = std::filesystem;

// Throwers with external linkage, so that the exported symbols name them in
// the backtraces.
__attribute__((noinline)) void crash_log_test_throw_inner() { throw std::invalid_argument("inner cause"); }

// Kept out of line because the test looks for this function's own frame, which inlining would
// remove.
__attribute__((noinline)) void crash_log_test_throw_outer() {
  try {
    crash_log_test_throw_inner();
  } catch (...) {
    // Has to run inside the handler: it stores the exception being handled as the cause of the new
    // one.
    std::throw_with_nested(std::runtime_error("outer failure"));
  }
}

// Given the path of a regular file, the call fails inside the standard library, so the throw
// itself is not in code compiled here.
__attribute__((noinline)) void crash_log_test_library_throw(const fs::path& below_file) {
  fs::create_directories(below_file / "sub");
}

namespace veltrano::app {
namespace {

using testing::run_veltrano;
using testing::slurp;

// The returned pointer keeps the exception alive after the handler ends; it is null when the
// thrower returns normally.
std::exception_ptr caught(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ErrorReport, GivesKindMessageThrowSiteAndNestedCauses) {
  const std::string report = error_report(caught(&crash_log_test_throw_outer));
  EXPECT_EQ(report.rfind("std::runtime_error: outer failure\n  thrown at:\n", 0), 0u) << report;
  const auto cause = report.find("caused by std::invalid_argument: inner cause\n  thrown at:\n");
  // The searches below start from this position, so a missing cause has to end the test.
  ASSERT_NE(cause, std::string::npos) << report;
  // Each error's frames name the function that threw it.
  const auto outer_frame = report.find("crash_log_test_throw_outer()");
  // Starts at the cause, so a mention of the inner function among the outer error's frames cannot
  // satisfy the check.
  const auto inner_frame = report.find("crash_log_test_throw_inner()", cause);
  // The inner throw happened during the outer call and may list that function too, so the first
  // mention must precede the cause. A missing name fails as well, since npos is the largest value.
  EXPECT_LT(outer_frame, cause) << report;
  EXPECT_NE(inner_frame, std::string::npos) << report;
  EXPECT_EQ(report.back(), '\n');
}

TEST(ErrorReport, RecordsThrowsInsideTheRuntimeLibrary) {
  veltrano::testing::Scratch scratch;
  std::ofstream(scratch / "file") << "x";
  std::exception_ptr error;
  try {
    crash_log_test_library_throw(scratch / "file");
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  const std::string report = error_report(error);
  // __cxx11 is the inline namespace libstdc++ puts into the demangled type name.
  EXPECT_EQ(report.rfind("std::filesystem::__cxx11::filesystem_error: filesystem error: ", 0), 0u) << report;
  // Ends at the parenthesis so that the spelling of the parameter type does not matter.
  EXPECT_NE(report.find("crash_log_test_library_throw("), std::string::npos) << report;
}

// An int has no what(), so the report gives its type and a fixed text in place of the message.
TEST(ErrorReport, NamesErrorsThatAreNotClassObjects) {
  const std::string report = error_report(std::make_exception_ptr(42));
  EXPECT_EQ(report.rfind("int: (no message)\n", 0), 0u) << report;
}

TEST(CrashRecord, IsEmptyLineRuleTimeThenReport) {
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so the 2 below is March.
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 1;
  // A negative value lets mktime work out whether daylight saving applies, so the local hour stays
  // 9.
  when.tm_isdst = -1;
  EXPECT_EQ(crash_record("kind: message\n", std::mktime(&when)),
            "\n" + std::string(60, '=') + "\nCRASH 2026-03-07 09:05:01\nkind: message\n");
}

// The part of the log after the CRASH line of each record.
std::vector<std::string> record_reports(const std::string& log) {
  const std::string head = "\n" + std::string(60, '=') + "\nCRASH ";
  std::vector<std::string> reports;
  std::size_t pos = 0;
  while ((pos = log.find(head, pos)) != std::string::npos) {
    const auto line_end = log.find('\n', pos + head.size());
    // Finds the blank line's newline, not the one ending the report. With a 68-character head and
    // a 19-character time, line_end is 87; a 14-character report fills 88 to 101, next is 102, and
    // the length is 102 - 87 - 1 = 14.
    const auto next = log.find(head, line_end);
    reports.push_back(log.substr(line_end + 1, next == std::string::npos ? std::string::npos : next - line_end - 1));
    // Moves beyond the head just read, or the same record would be found again.
    pos = line_end;
  }
  return reports;
}

TEST(Hook, AppendsOneRecordPerCrashAndWritesTheSameReportToStandardError) {
  veltrano::testing::Scratch scratch;
  const fs::path log = scratch / "appdata" / "Quarnelle" / "Veltrano" / "veltrano.log";
  setup_crash_handler(log);
  ASSERT_TRUE(fs::is_directory(log.parent_path()));
  // Setup makes the folder only; the file appears with the first crash.
  EXPECT_FALSE(fs::exists(log));

  const auto first = std::make_exception_ptr(std::runtime_error("first crash"));
  const auto second = std::make_exception_ptr(std::logic_error("second crash"));
  ::testing::internal::CaptureStderr();
  hook(first, log);
  const std::string first_err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  hook(second, log);
  const std::string second_err = ::testing::internal::GetCapturedStderr();

  const std::string text = slurp(log);
  ASSERT_EQ(text.rfind("\n" + std::string(60, '=') + "\nCRASH 20", 0), 0u) << text;
  const auto reports = record_reports(text);
  ASSERT_EQ(reports.size(), 2u) << text;
  // Standard error gets the report without the rule and the time line, which is what
  // record_reports leaves.
  EXPECT_EQ(reports[0], first_err);
  EXPECT_EQ(reports[1], second_err);
  EXPECT_EQ(reports[0].rfind("std::runtime_error: first crash\n", 0), 0u);
  EXPECT_EQ(reports[1].rfind("std::logic_error: second crash\n", 0), 0u);
}

TEST(Hook, ReportsItsOwnFailureThenTheErrorWhenTheLogCannotBeWritten) {
  veltrano::testing::Scratch scratch;
  // The folder was never made: the log cannot be opened.
  const fs::path log = scratch / "missing" / "veltrano.log";
  ::testing::internal::CaptureStderr();
  hook(std::make_exception_ptr(std::runtime_error("lost crash")), log);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The failure to log comes first and must not swallow the original error, which is looked for
  // below at the start of a line.
  EXPECT_EQ(err.rfind("Could not write the crash log " + log.string() + ": No such file or directory\n", 0), 0u)
      << err;
  EXPECT_NE(err.find("\nstd::runtime_error: lost crash\n"), std::string::npos) << err;
}

TEST(ProgramStart, CreatesTheProgramFolderOnEveryStartWithoutALog) {
  veltrano::testing::Scratch scratch;
  const auto run = run_veltrano({"--help"}, scratch.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::is_directory(scratch / "appdata" / "Quarnelle" / "Veltrano"));
  EXPECT_FALSE(fs::exists(scratch / "appdata" / "Quarnelle" / "Veltrano" / "veltrano.log"));
}

TEST(ProgramStart, FailsWithStatusOneWhenTheProgramFolderCannotBeMade) {
  veltrano::testing::Scratch scratch;
  // A regular file stands where a folder is needed, so creating anything below it fails with "Not
  // a directory".
  std::ofstream(scratch / "not-a-folder") << "x";
  veltrano::testing::ScopedEnv appdata("APPDATA", (scratch / "not-a-folder").string());
  const auto run = run_veltrano({"--help"}, scratch.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");  // the command line never started
  EXPECT_EQ(run.err.rfind("std::filesystem::__cxx11::filesystem_error: filesystem error: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("Not a directory"), std::string::npos) << run.err;
}

TEST(ProgramStreams, HelpIntoAPipeNobodyReadsEndsNormally) {
  veltrano::testing::Scratch scratch;
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default, or fails
  // with EPIPE; status 0 requires that neither counts as a failure.
  const auto run = run_veltrano({"--help"}, scratch.path(), testing::StreamMode::OutBrokenPipe);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace veltrano::app

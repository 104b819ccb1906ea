#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "report/reporter.h"
#include "report_fixtures.h"
#include "testing/testing.h"

namespace veltrano::report {
namespace {

using testing::make_result;
using testing::pattern_image;

constexpr uid_t NOBODY = 65534;

// Exit code of the child: 0 when every writer failed with permission_denied
// naming its file and left no temporary folder behind; otherwise the number
// of the first writer that did not, plus 10 times the kind of fault.
int write_reports_as_nobody(const std::filesystem::path& read_only, const std::filesystem::path& tmp) {
  if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) return 90;
  if (access(read_only.c_str(), W_OK) == 0) return 91;  // still privileged
  const std::vector<fingerprint::MatchResult> results = {
      make_result("a.png", "image", true, 90.0, {1.0}, pattern_image(64, 48), pattern_image(64, 48, 2)),
      make_result("b.mp4", "video", false, 0.0)};
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> writers = {
      {"report.txt", [&](const auto& path) { write_txt_report(results, path); }},
      {"report.xlsx", [&](const auto& path) { write_excel_report(results, path); }},
      {"report.pdf", [&](const auto& path) { write_pdf_report(results, path); }},
  };
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    try {
      writers[i].second(read_only / writers[i].first);
      return number;  // no error at all
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::permission_denied) return 10 + number;
      if (std::string(error.what()).find(writers[i].first) == std::string::npos) return 20 + number;
    } catch (...) {
      return 30 + number;
    }
    if (!std::filesystem::is_empty(tmp)) return 40 + number;
  }
  return 0;
}

TEST(ReportPermissions, ReadOnlyFolderGivesPermissionDeniedForEveryReport) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  veltrano::testing::Scratch scratch;
  // The child reaches the scratch folder, writes its temporary folders into a
  // folder open to everyone and meets a folder it may not write into.
  std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
  const auto tmp = scratch / "shared_tmp";
  const auto read_only = scratch / "read_only";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(read_only);
  std::filesystem::permissions(tmp, std::filesystem::perms(01777));
  std::filesystem::permissions(read_only, std::filesystem::perms(0555));
  veltrano::testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
  veltrano::testing::ScopedEnv home("HOME", tmp.string());

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(write_reports_as_nobody(read_only, tmp));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::is_empty(read_only));
}

}  // namespace
}  // namespace veltrano::report

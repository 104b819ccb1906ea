// The command-line check under a process-count limit: run by a user of its
// own, so that the limit counts only the program's threads and its ffmpeg
// runs, it may find that some of them cannot start. Whatever cannot start,
// the check ends with its report (status 0) or with an error (status 1),
// never by an abort or a crash. Real media made by ffmpeg, the real program.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "testing/testing.h"

namespace fs = std::filesystem;

namespace veltrano::app {
namespace {

using testing::run_command;
using veltrano::testing::run_ffmpeg;
using veltrano::testing::Scratch;

// `name` found on PATH, none when it is not there.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The real user ids of the processes that run now.
std::set<uid_t> user_ids_in_use() {
  std::set<uid_t> ids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) {
        ids.insert(static_cast<uid_t>(std::stoul(line.substr(4))));
        break;
      }
    }
  }
  return ids;
}

// Makes every file and folder below `dir` (itself included) readable, and
// the folders enterable, by everyone.
void open_to_all(const fs::path& dir) {
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    fs::permissions(e.path(), fs::perms(e.is_directory() ? 0755 : 0644), fs::perm_options::replace);
  }
}

class ProcessLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<Scratch>(false);
    const fs::path fx = media_->path();
    // A clip, and a final video that holds it and then cuts to other frames
    // half-way between two fixed-rate frames, so that a scene grab runs too.
    fs::create_directories(fx / "src");
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "3.5", "-c:v", "libx264", "-pix_fmt",
                "yuv420p", (fx / "src" / "a_clip.mp4").string()});
    run_ffmpeg({"-i", (fx / "src" / "a_clip.mp4").string(), "-f", "lavfi", "-t", "2", "-i",
                "mandelbrot=size=320x240:rate=25", "-filter_complex",
                "[0:v]setsar=1[a];[1:v]setsar=1[b];[a][b]concat=n=2:v=1[v]", "-map", "[v]", "-c:v", "libx264",
                "-pix_fmt", "yuv420p", (fx / "final.mp4").string()});
    // The program, where any user may run it.
    fs::copy_file(VELTRANO_EXE, fx / "veltrano");
    open_to_all(fx);
    fs::permissions(fx / "veltrano", fs::perms(0755), fs::perm_options::replace);
  }
  static void TearDownTestSuite() { media_.reset(); }

  static fs::path fx() { return media_->path(); }

  Scratch scratch_;
  static std::unique_ptr<Scratch> media_;
};

std::unique_ptr<Scratch> ProcessLimit::media_;

TEST_F(ProcessLimit, TheCheckEndsWithItsReportOrAnErrorNeverAnAbort) {
  const std::optional<fs::path> prlimit = on_path("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit (util-linux) is not on PATH: no process-count limit can be set";
  // Root is not bound by the limit: the check runs as a user that no other
  // process runs as, so that only its own threads and children count.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    const std::optional<fs::path> setpriv = on_path("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not on PATH: the check cannot run as another user";
    const std::set<uid_t> in_use = user_ids_in_use();
    uid_t user = 64000 + static_cast<uid_t>(::getpid() % 1000);
    while (in_use.count(user) != 0) ++user;
    const std::string id = std::to_string(user);
    as_user = {setpriv->string(), "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    // Its home, configuration, temporary and output folders are its own.
    fs::permissions(scratch_.path(), fs::perms(0755), fs::perm_options::replace);
    for (const auto& e : fs::recursive_directory_iterator(scratch_.path())) {
      if (::chown(e.path().c_str(), user, user) != 0) FAIL() << "cannot hand " << e.path() << " over";
    }
    if (::chown(scratch_.path().c_str(), user, user) != 0) FAIL() << "cannot hand the scratch folder over";
  }

  // An error that ends the check is a line of its own: the check's "Error: "
  // or an escaping error's "<type>: <message>".
  const std::regex error_line("(^|\n)(Error: [^\n]+|[A-Za-z_:]+: [^\n]+)");
  for (const int limit : {12, 20, 40}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("--nproc=" + std::to_string(limit) + ", run " + std::to_string(run + 1));
      const std::string out_dir = "out_" + std::to_string(limit) + "_" + std::to_string(run);
      std::vector<std::string> argv = as_user;
      argv.insert(argv.end(), {prlimit->string(), "--nproc=" + std::to_string(limit), "--",
                               (fx() / "veltrano").string(), "--source", (fx() / "src").string(), "--video",
                               (fx() / "final.mp4").string(), "--output", out_dir});
      const testing::ProgramRun r = run_command(argv, scratch_.path());
      // The program ran: the limit and the user were set.
      EXPECT_EQ(r.out.rfind("1 source files\nExtracting frames from video...\n", 0), 0u) << r.out << "\n" << r.err;
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
      ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out << "\n" << r.err;
      if (r.status == 0) {
        EXPECT_NE(r.out.find("\nUsed: "), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(scratch_ / out_dir / "final_report.txt")) << r.out;
      } else {
        EXPECT_TRUE(std::regex_search(r.err, error_line)) << r.out << "\n" << r.err;
      }
    }
  }
}

}  // namespace
}  // namespace veltrano::app

// The command-line check interrupted by a signal while ffmpeg decodes the
// final video: the program dies by that signal and leaves no ffmpeg and no
// temporary folder behind.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program_run.h"
#include "testing/pictures.h"
#include "testing/testing.h"

namespace fs = std::filesystem;

namespace veltrano::app {
namespace {

using testing::slurp;
using testing::start_veltrano;
using testing::wait_for_veltrano;
using veltrano::testing::ffmpeg_child_running;
using veltrano::testing::processes_mentioning;
using veltrano::testing::Scratch;

class InterruptedCheck : public ::testing::Test {
 protected:
  // The media are made once and only read by the runs, so the three signals share them.
  static void SetUpTestSuite() {
    media_ = std::make_unique<Scratch>(false);
    fs::create_directories(media_->path() / "src");
    veltrano::testing::draw_shapes(media_->path() / "src" / "still.png", 320, 240, 3);
    // Decoding has to last long enough for the polling loop to see ffmpeg at work and signal the
    // program before it finishes.
    veltrano::testing::make_long_video(media_->path() / "long final.mp4", 1200);
  }
  static void TearDownTestSuite() { media_.reset(); }

  static std::unique_ptr<Scratch> media_;
};

std::unique_ptr<Scratch> InterruptedCheck::media_;

TEST_F(InterruptedCheck, SignalEndsTheProgramByItAndLeavesNoFfmpegOrTemporaryFolder) {
  const fs::path root = media_->path();
  const fs::path video = root / "long final.mp4";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Scratch scratch;  // a TMPDIR of this run alone
    const fs::path output = scratch / "output.txt";
    const int pid = start_veltrano({"--source", (root / "src").string(), "--video", video.string()},
                                   scratch.path(), output);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool decoding = false;
    // ffmpeg is looked for before the clock is read, so one found just at the deadline still
    // counts. Signalling earlier would test an interruption with no decoder to clean up.
    while (!(decoding = ffmpeg_child_running(pid, video.string())) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, decoding ? sig : SIGKILL);
    // The program is ended and waited for before the assertion below, which leaves the test on
    // failure and would otherwise abandon a running child.
    const int status = wait_for_veltrano(pid);
    ASSERT_TRUE(decoding) << "no ffmpeg decoded the final video\n" << slurp(output);

    // A program that caught SIGTERM and exited with status 143 would fail here: the wait status
    // must show death by the signal itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status << "\n" << slurp(output);
    // Both the source folder and the video lie under this path, so it matches the program as well
    // as an ffmpeg that outlived it.
    const auto left = processes_mentioning(root.string());
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the run still live";
    // The first entry is read only when the check fails, and then the folder has one. A missing
    // folder makes is_empty throw.
    EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << fs::directory_iterator(scratch / "tmp")->path();
    // The run has no --output, so the report is looked for beside the video; an interrupted check
    // must not have written it.
    EXPECT_FALSE(fs::exists(root / "long final_report.txt"));
    // Whatever the outcome, nothing of this run stays to disturb the next.
    for (const int other : left) ::kill(other, SIGKILL);
  }
}

}  // namespace
}  // namespace veltrano::app

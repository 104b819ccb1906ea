// The command-line check when a final video's ffmpeg does not end by itself:
// a hang-up under nohup, an ffmpeg ended by someone else, a temporary folder
// that fills up; and a damaged final video that ffmpeg still reads as far as
// it goes. Real media made by ffmpeg, real signals, the real program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "testing/testing.h"
#include "util/process.h"

namespace fs = std::filesystem;

namespace veltrano::app {
namespace {

using testing::run_veltrano;
using testing::slurp;
using testing::start_veltrano;
using testing::StartOptions;
using testing::wait_for_veltrano;
using veltrano::testing::ffmpeg_child;
using veltrano::testing::holds_file_named;
using veltrano::testing::run_ffmpeg;
using veltrano::testing::Scratch;
using veltrano::testing::ScopedEnv;

// Markers of the final video's two passes in their command lines.
constexpr const char* FIXED_RATE_PASS = "fps=1.0,scale=320:-1";
constexpr const char* SCENE_PASS = "select='gt(scene";

// Waits (at most a minute) until `done` holds; false when it never did.
bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The text report without its first line, which holds the time of writing.
std::string report_body(const fs::path& path) {
  const std::string text = slurp(path);
  const auto eol = text.find('\n');
  return eol == std::string::npos ? std::string() : text.substr(eol + 1);
}

// The frame count of the first "<N> frames" line; none when there is none.
std::optional<int> frames_line(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\n([0-9]+) frames\n"))) return std::nullopt;
  return std::stoi(m[1]);
}

// A tmpfs of `size` mounted on `dir` for the guard's lifetime (root only).
class TmpfsMount {
 public:
  TmpfsMount(fs::path dir, const std::string& size) : dir_(std::move(dir)) {
    const util::ProcessResult r =
        util::run_process({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_.string()});
    mounted_ = r.exit_code == 0;
    error_ = r.stderr_text;
  }
  ~TmpfsMount() {
    if (mounted_) util::run_process({"umount", dir_.string()});
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

class FfmpegEnding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<Scratch>(false);
    const fs::path fx = media_->path();
    // A grey video that keeps each pass busy for a second or two, and one of
    // its frames as the source.
    veltrano::testing::make_long_video(fx / "long final.mp4", 120);
    fs::create_directories(fx / "src");
    run_ffmpeg({"-ss", "3", "-i", (fx / "long final.mp4").string(), "-vframes", "1",
                (fx / "src" / "frame.png").string()});
    // The first half of a Matroska file, and a frame from within that half.
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20", "-c:v", "libx264", "-pix_fmt",
                "yuv420p", (fx / "whole.mkv").string()});
    const std::string whole = slurp(fx / "whole.mkv");
    std::ofstream(fx / "half.mkv", std::ios::binary) << whole.substr(0, whole.size() / 2);
    fs::create_directories(fx / "src_mkv");
    run_ffmpeg({"-ss", "3", "-i", (fx / "whole.mkv").string(), "-vframes", "1",
                (fx / "src_mkv" / "frame.png").string()});
  }
  static void TearDownTestSuite() { media_.reset(); }

  static fs::path fx() { return media_->path(); }
  static fs::path long_video() { return fx() / "long final.mp4"; }
  fs::path log_path() const { return scratch_ / "appdata" / "Quarnelle" / "Veltrano" / "veltrano.log"; }

  Scratch scratch_;
  static std::unique_ptr<Scratch> media_;
};

std::unique_ptr<Scratch> FfmpegEnding::media_;

TEST_F(FfmpegEnding, AHangUpUnderNohupChangesNothing) {
  const fs::path out_dir = scratch_ / "out";
  const std::vector<std::string> args = {"--source", (fx() / "src").string(), "--video", long_video().string(),
                                         "--output", out_dir.string()};
  struct Outcome {
    int wait_status = -1;
    std::string output;
    std::string report;
  };
  // Started as `setsid nohup` starts it; the hang-up goes to its whole group
  // (the program and its ffmpeg children) while the final video is decoded.
  const auto run = [&](bool hang_up) {
    const fs::path output = scratch_ / "output.txt";
    const int pid = start_veltrano(args, scratch_.path(), output, StartOptions{true, true});
    if (hang_up) {
      const bool decoding = wait_until([&] {
        return holds_file_named(scratch_ / "tmp", "fps_0002.jpg") && ffmpeg_child(pid, FIXED_RATE_PASS);
      });
      ::kill(-pid, decoding ? SIGHUP : SIGKILL);
      EXPECT_TRUE(decoding) << "no ffmpeg decoded the final video\n" << slurp(output);
    }
    Outcome o;
    o.wait_status = wait_for_veltrano(pid);
    o.output = slurp(output);
    o.report = report_body(out_dir / "long final_report.txt");
    fs::remove_all(out_dir);
    return o;
  };
  const Outcome calm = run(false);
  ASSERT_TRUE(WIFEXITED(calm.wait_status) && WEXITSTATUS(calm.wait_status) == 0) << calm.output;
  ASSERT_EQ(frames_line(calm.output), 120) << calm.output;
  ASSERT_NE(calm.report.find("[100.0%] frame.png"), std::string::npos) << calm.report;

  const Outcome hung_up = run(true);
  EXPECT_TRUE(WIFEXITED(hung_up.wait_status) && WEXITSTATUS(hung_up.wait_status) == 0)
      << "wait status " << hung_up.wait_status << "\n" << hung_up.output;
  EXPECT_EQ(hung_up.output, calm.output);
  EXPECT_EQ(hung_up.report, calm.report);
}

TEST_F(FfmpegEnding, AFinalVideosFfmpegEndedByAnotherFailsThatVideoAndTheNextIsStillChecked) {
  struct Case {
    const char* pass;
    int sig;
    std::vector<std::string> messages;  // any one of them
  };
  // ffmpeg dies by SIGKILL, and catches SIGTERM to end with status 255, or
  // with 1 when the signal comes while it is still opening its input.
  const Case cases[] = {
      {FIXED_RATE_PASS, SIGKILL, {"ffmpeg was ended by signal 9 (SIGKILL) while reading "}},
      {SCENE_PASS,
       SIGTERM,
       {"ffmpeg ended with status 255 while reading ", "ffmpeg ended with status 1 while reading "}},
  };
  const fs::path second = fx() / "half.mkv";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pass) + " sent " + strsignal(c.sig));
    const fs::path out_dir = scratch_ / ("out_" + std::to_string(c.sig));
    const fs::path output = scratch_ / "output.txt";
    const int pid = start_veltrano({"--source", (fx() / "src").string(), "--video", long_video().string(),
                                    second.string(), "--output", out_dir.string()},
                                   scratch_.path(), output);
    std::optional<int> child;
    const bool decoding = wait_until([&] {
      child = ffmpeg_child(pid, c.pass);
      if (!child) return false;
      // The pass over this video, not the next one.
      const std::vector<int> reading = veltrano::testing::processes_mentioning(long_video().string());
      if (std::find(reading.begin(), reading.end(), *child) == reading.end()) return false;
      // The fixed-rate pass once it wrote frames; the scene pass once it has
      // its handlers in place (the frames need not be there yet: they are
      // taken all the same).
      return c.sig == SIGTERM ? veltrano::testing::catches_signal(*child, SIGTERM)
                              : holds_file_named(scratch_ / "tmp", "fps_0002.jpg");
    });
    ::kill(decoding ? *child : pid, c.sig);
    const int status = wait_for_veltrano(pid);
    const std::string text = slurp(output);
    ASSERT_TRUE(decoding) << "no ffmpeg decoded the final video\n" << text;

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << "\n" << text;
    // "N frames" as read, the error, then the next video.
    const std::string head = "\n=== Video: long final.mp4 ===\n1 source files\nExtracting frames from video...\n";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    const std::optional<int> frames = frames_line(text);
    ASSERT_TRUE(frames) << text;
    EXPECT_GT(*frames, 0);
    const auto reported = [&](const std::string& message) {
      return text.find("\n" + std::to_string(*frames) + " frames\nError: " + message + long_video().string() +
                       "\n\n=== Video: half.mkv ===\n1 source files\n") != std::string::npos;
    };
    EXPECT_TRUE(std::any_of(c.messages.begin(), c.messages.end(), reported)) << text;
    EXPECT_FALSE(fs::exists(out_dir / "long final_report.txt"));
    EXPECT_FALSE(fs::exists(out_dir / "long final_report.xlsx"));
    EXPECT_TRUE(fs::exists(out_dir / "half_report.txt"));
    EXPECT_NE(text.find("Report: " + (out_dir / "half_report.txt").string() + "\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(log_path())) << slurp(log_path());
  }
}

TEST_F(FfmpegEnding, ATemporaryFolderThatFillsUpFailsTheVideo) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as the temporary folder needs root";
  const fs::path small = scratch_ / "small_tmp";
  fs::create_directories(small);
  // Room for a few dozen of the 120 frame files.
  const TmpfsMount mount(small, "256k");
  ASSERT_TRUE(mount.mounted()) << mount.error();
  const ScopedEnv tmp("TMPDIR", small.string());
  const fs::path out_dir = scratch_ / "out";
  const auto run = run_veltrano({"--source", (fx() / "src").string(), "--video", long_video().string(), "--output",
                                 out_dir.string()},
                                scratch_.path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "Error: ffmpeg ended with status 1 while reading " + long_video().string() + "\n");
  const std::optional<int> frames = frames_line(run.out);
  ASSERT_TRUE(frames) << run.out;
  EXPECT_GT(*frames, 0);
  EXPECT_LT(*frames, 120);
  EXPECT_EQ(run.out, "1 source files\nExtracting frames from video...\n" + std::to_string(*frames) + " frames\n");
  EXPECT_FALSE(fs::exists(out_dir / "long final_report.txt"));
  EXPECT_FALSE(fs::exists(log_path())) << slurp(log_path());
  EXPECT_TRUE(fs::is_empty(small));
}

TEST_F(FfmpegEnding, TheFirstHalfOfAnMkvIsStillChecked) {
  const fs::path out_dir = scratch_ / "out";
  const auto run = run_veltrano({"--source", (fx() / "src_mkv").string(), "--video", (fx() / "half.mkv").string(),
                                 "--output", out_dir.string()},
                                scratch_.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::optional<int> frames = frames_line(run.out);
  ASSERT_TRUE(frames) << run.out;
  EXPECT_GT(*frames, 0);
  EXPECT_LT(*frames, 20);
  EXPECT_NE(run.out.find("\nUsed: 1  Unused: 0\n"), std::string::npos) << run.out;
  EXPECT_NE(slurp(out_dir / "half_report.txt").find("] frame.png  t\xE1\xBA\xA1i "), std::string::npos);
}

}  // namespace
}  // namespace veltrano::app

// The whole desktop check on media that ffmpeg makes for the test, started by
// the Check button: frame matches, a clip found only by its sound, a still
// image found only by the precise pass, the reports and the hash cache; a
// final video without a frame; and the window closed, or the process
// signalled, in the middle of a check.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "desktop/check_run.h"
#include "desktop/i18n.h"
#include "gui_fixture.h"
#include "testing/pictures.h"
#include "image/image.h"
#include "util/early_exit.h"
#include "util/process.h"

namespace veltrano::desktop {
namespace {

namespace fs = std::filesystem;
using namespace widgets;
using veltrano::testing::draw_noise;
using veltrano::testing::draw_shapes;
using veltrano::testing::ffmpeg_child_running;
using veltrano::testing::processes_mentioning;
using veltrano::testing::run_ffmpeg;
using veltrano::testing::Scratch;

constexpr const char* CHILD_MODE = "VELTRANO_DESKTOP_CLOSE_DURING_CHECK";
constexpr const char* SIGNAL_CHILD_MODE = "VELTRANO_DESKTOP_SIGNAL_DURING_CHECK";
constexpr const char* SIGNAL_NUMBER = "VELTRANO_DESKTOP_SIGNAL";

// The source folder and the final video: a clip seen in the final cut, a clip
// whose picture is not there but whose tone is, a picture shown small over the
// moving background (only the precise pass finds it) and a picture of noise.
struct Media {
  fs::path src;
  fs::path video;
};

Media make_media(const fs::path& root) {
  Media m{root / "Nguồn clips", root / "out" / "final cut.mp4"};
  fs::create_directories(m.src / "sub");
  fs::create_directories(m.video.parent_path());
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=3", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", (m.src / "clip_seen.mp4").string()});
  run_ffmpeg({"-f", "lavfi", "-i", "life=size=640x360:rate=25:seed=7:ratio=0.3:mold=0", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
              "aac", (m.src / "sub" / "tone_only.mp4").string()});
  draw_shapes(m.src / "logo.png", 400, 300, 5);
  draw_noise(m.src / "noise.png", 640, 360, 22);
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=4", "-i", (m.src / "logo.png").string(),
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4", "-filter_complex",
              "[1:v]scale=162:122[l];[0:v][l]overlay=240:120:enable='between(t,1,3)'[v]", "-map", "[v]", "-map",
              "2:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", m.video.string()});
  return m;
}

class RealCheckTest : public testing::GuiTest {};

TEST_F(RealCheckTest, CheckButtonRunsTheWholeCheckAndASecondOneUsesTheHashCache) {
  const Media m = make_media(scratch_ / "media");
  // Count the fingerprints taken, to see the second check answered from the cache.
  auto hashes = std::make_shared<std::atomic<int>>(0);
  auto video_frames = std::make_shared<std::atomic<int>>(0);
  CheckServices services = real_check_services();
  services.compute_hash = [hashes, real = services.compute_hash](const image::Image& img) {
    ++*hashes;
    return real(img);
  };
  services.extract_final_video_frames = [video_frames, real = services.extract_final_video_frames](const Path& v,
                                                                                                  double fps) {
    auto frames = real(v, fps);
    *video_frames = static_cast<int>(frames.size());
    return frames;
  };
  make_app("en", services);
  w().set_source(m.src.string());
  w().set_video(m.video.string());
  run_check_to_end();

  EXPECT_EQ(box_count(), 0u) << box(0, "-message");
  EXPECT_EQ(text(STATUS_LABEL), "Done!");
  EXPECT_EQ(text(RESULT_LABEL), "✅ 3 files used     ❌ 1 files unused");
  EXPECT_EQ(tcl("lmap i [.tree_frame.tree children {}] {.tree_frame.tree item $i -text}"),
            "clip_seen.mp4 logo.png noise.png tone_only.mp4");
  const std::string rows = tcl("lmap i [.tree_frame.tree children {}] {lrange [.tree_frame.tree item $i -values] 0 1}");
  EXPECT_EQ(rows, "{Video {✅ Used}} {Image {✅ Used}} {Image {❌ Unused}} {Video {✅ Used}}");
  const Results first = w().results_list();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3].confidence, 70.0);  // found by its sound only
  EXPECT_TRUE(first[3].timestamps.empty());
  EXPECT_FALSE(first[3].best_frame);
  EXPECT_TRUE(first[1].best_frame);  // the precise match, with its thumbnail kept
  ASSERT_TRUE(first[1].source_thumbnail);
  EXPECT_TRUE(first[0].source_thumbnail);
  for (const char* name : {"report.txt", "report.xlsx", "report.pdf"}) {
    EXPECT_GT(fs::file_size(m.video.parent_path() / name), 0u) << name;
  }
  EXPECT_EQ(w().cget(OPEN_PDF_BTN, "-state"), "normal");
  EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "normal");
  EXPECT_EQ(w().pdf_path(), m.video.parent_path() / "report.pdf");
  ASSERT_TRUE(fs::exists(m.src / HASH_CACHE_NAME));

  // Second check: only the final video's frames are fingerprinted.
  *hashes = 0;
  run_check_to_end();
  EXPECT_EQ(box_count(), 0u);
  EXPECT_EQ(hashes->load(), video_frames->load());
  const Results second = w().results_list();
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(second[k].matched, first[k].matched) << k;
    EXPECT_EQ(second[k].confidence, first[k].confidence) << k;
    EXPECT_EQ(second[k].timestamps, first[k].timestamps) << k;
    EXPECT_TRUE(second[k].source_thumbnail) << k;
  }

  // A preview of the precise match, for the screenshots.
  tcl(".tree_frame.tree selection set [lindex [.tree_frame.tree children {}] 1]");
  call({"::veltrano::cmd::on_tree_double_click"});
  tcl("update");
  if (const char* shots = std::getenv("VELTRANO_SCREENSHOT_DIR")) {
    tcl("wm geometry .preview1 +600+0; raise .preview1; update");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    util::run_process({"import", "-window", "root", (fs::path(shots) / "finished_check.png").string()});
  }
}

TEST_F(RealCheckTest, AFinalVideoWithoutAFrameEndsTheCheckAndLeavesEarlierReports) {
  const fs::path src = scratch_ / "src";
  const fs::path out = scratch_ / "out";
  fs::create_directories(src);
  fs::create_directories(out);
  draw_shapes(src / "logo.png", 400, 300, 5);
  const std::vector<std::string> videos = veltrano::testing::write_frameless_videos(out);
  // The reports of an earlier check beside the videos.
  for (const char* name : {"report.txt", "report.xlsx", "report.pdf"}) std::ofstream(out / name) << "earlier " << name;

  make_app("en", real_check_services());
  w().set_source(src.string());
  for (std::size_t k = 0; k < videos.size(); ++k) {
    // The message names the video in its normal form.
    w().set_video((scratch_ / "out" / "." / videos[k]).string());
    run_check_to_end();
    ASSERT_EQ(box_count(), k + 1) << videos[k];
    EXPECT_EQ(box(k, "-title"), "Processing Error") << videos[k];
    EXPECT_EQ(box(k, "-message"), "no frame could be read from " + (out / videos[k]).string()) << videos[k];
    EXPECT_EQ(box(k, "-icon"), "error") << videos[k];
    EXPECT_EQ(w().get_var("::veltrano::progress"), "0.0") << videos[k];
    EXPECT_EQ(text(STATUS_LABEL), "") << videos[k];
    EXPECT_EQ(text(RESULT_LABEL), "") << videos[k];
    EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "disabled") << videos[k];
    EXPECT_FALSE(w().xlsx_path()) << videos[k];
    EXPECT_FALSE(w().pdf_path()) << videos[k];
    for (const char* name : {"report.txt", "report.xlsx", "report.pdf"}) {
      std::ifstream in(out / name, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, std::string("earlier ") + name) << videos[k];
    }
    EXPECT_FALSE(fs::exists(src / HASH_CACHE_NAME)) << videos[k];
  }
}

// Someone else ends the final video's ffmpeg during the check (SIGKILL, as
// the out-of-memory killer does): the frames read so far are not the video,
// so the check fails with the failure box naming the ending, untranslated,
// and writes no report.
TEST_F(RealCheckTest, AFinalVideosFfmpegKilledByAnotherFailsTheCheckWithItsMessage) {
  const fs::path src = scratch_ / "src";
  fs::create_directories(src);
  draw_shapes(src / "logo.png", 400, 300, 5);
  const fs::path video = scratch_ / "out" / "long final.mp4";
  fs::create_directories(video.parent_path());
  veltrano::testing::make_long_video(video, 120);

  make_app("en", real_check_services());
  w().set_source(src.string());
  w().set_video(video.string());
  call({CHECK_BTN, "invoke"});
  std::optional<int> fixed_rate_pass;
  pump_until(
      [&] {
        fixed_rate_pass = veltrano::testing::ffmpeg_child(getpid(), "fps=1.0,scale=320:-1");
        return (fixed_rate_pass && veltrano::testing::holds_file_named(scratch_ / "tmp", "fps_0002.jpg")) ||
               !w().check_running();
      },
      "the final video's frames being written");
  ASSERT_TRUE(fixed_rate_pass) << "the check ended first";
  ::kill(*fixed_rate_pass, SIGKILL);
  pump_until([&] { return !w().check_running() && w().cget(CHECK_BTN, "-state") == "normal"; },
             "the end of the check");
  pump();

  ASSERT_EQ(box_count(), 1u);
  EXPECT_EQ(box(0, "-title"), "Processing Error");
  EXPECT_EQ(box(0, "-message"), "ffmpeg was ended by signal 9 (SIGKILL) while reading " + video.string());
  EXPECT_EQ(text(RESULT_LABEL), "");
  EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "disabled");
  for (const char* name : {"report.txt", "report.xlsx", "report.pdf"}) {
    EXPECT_FALSE(fs::exists(video.parent_path() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(src / HASH_CACHE_NAME));
}

// Run in a child process by the test below: starts a check, closes the
// window while an ffmpeg of the check runs, and lets run() end the process.
TEST_F(RealCheckTest, ChildClosesTheWindowDuringACheck) {
  const char* media = std::getenv(CHILD_MODE);
  if (media == nullptr) GTEST_SKIP() << "runs only as the child of WindowClosedDuringACheckLeavesNothingBehind";
  make_app("vi", real_check_services());
  w().set_source((fs::path(media) / "Nguồn clips").string());
  w().set_video((fs::path(media) / "out" / "final cut.mp4").string());
  call({CHECK_BTN, "invoke"});
  pump_until([&] { return ffmpeg_child_running(getpid()) || !w().check_running(); }, "an ffmpeg of the check");
  if (!w().check_running()) std::_Exit(3);
  tcl("destroy .");
  app_->run();
  std::_Exit(4);  // run() must not return while the check lives
}

TEST_F(RealCheckTest, WindowClosedDuringACheckLeavesNothingBehind) {
  Scratch media_root(false);
  make_media(media_root.path());
  fs::remove(media_root / "Nguồn clips" / HASH_CACHE_NAME);
  const fs::path tmp = scratch_ / "child_tmp";
  fs::create_directories(tmp);
  veltrano::testing::ScopedEnv child(CHILD_MODE, media_root.path().string());
  veltrano::testing::ScopedEnv temp("TMPDIR", tmp.string());
  const auto run = util::run_process({fs::read_symlink("/proc/self/exe").string(),
                                      "--gtest_filter=RealCheckTest.ChildClosesTheWindowDuringACheck"});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  // No temporary folder or file of the check is left, and no ffmpeg runs on.
  // (The child's own scratch folder stays, since it ended without cleaning
  // up; the check's temporary folders were made in its "tmp".)
  for (const auto& entry : fs::directory_iterator(tmp)) {
    EXPECT_EQ(entry.path().filename().string().rfind("veltrano_test_", 0), 0u) << entry.path();
    EXPECT_TRUE(fs::is_empty(entry.path() / "tmp")) << fs::directory_iterator(entry.path() / "tmp")->path();
  }
  EXPECT_TRUE(processes_mentioning(media_root.path().string()).empty());
  // No half-written hash cache: absent, or a whole JSON object.
  const fs::path cache = media_root / "Nguồn clips" / HASH_CACHE_NAME;
  if (fs::exists(cache)) {
    std::ifstream in(cache);
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(in));
    EXPECT_TRUE(parsed.is_object());
  }
}

// Run in a child process by the test below: starts the signal thread as the
// program's start does, starts a check and sends the process the signal
// while an ffmpeg of the check decodes the final video.
TEST_F(RealCheckTest, ChildSignalledDuringACheck) {
  const char* media = std::getenv(SIGNAL_CHILD_MODE);
  if (media == nullptr) GTEST_SKIP() << "runs only as the child of SignalDuringACheckLeavesNothingBehind";
  util::install_signal_thread();
  const fs::path video = fs::path(media) / "long final.mp4";
  make_app("en", real_check_services());
  w().set_source((fs::path(media) / "src").string());
  w().set_video(video.string());
  call({CHECK_BTN, "invoke"});
  pump_until([&] { return ffmpeg_child_running(getpid(), video.string()) || !w().check_running(); },
             "an ffmpeg decoding the final video");
  if (!w().check_running()) std::_Exit(3);
  ::kill(getpid(), std::atoi(std::getenv(SIGNAL_NUMBER)));
  pump_until([] { return false; }, "the end by the signal", std::chrono::seconds(60));
  std::_Exit(4);
}

TEST_F(RealCheckTest, SignalDuringACheckLeavesNothingBehind) {
  Scratch media_root(false);
  fs::create_directories(media_root / "src");
  draw_shapes(media_root / "src" / "logo.png", 400, 300, 5);
  veltrano::testing::make_long_video(media_root / "long final.mp4", 1200);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path tmp = scratch_ / ("child_tmp_" + std::to_string(sig));
    fs::create_directories(tmp);
    veltrano::testing::ScopedEnv child(SIGNAL_CHILD_MODE, media_root.path().string());
    veltrano::testing::ScopedEnv number(SIGNAL_NUMBER, std::to_string(sig));
    veltrano::testing::ScopedEnv temp("TMPDIR", tmp.string());
    const auto run = util::run_process({fs::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=RealCheckTest.ChildSignalledDuringACheck"});
    EXPECT_EQ(run.term_signal, sig) << "exit status " << run.exit_code << "\n" << run.stdout_text << run.stderr_text;
    // Only the child's own scratch folder stays (it died without cleaning
    // up), with nothing in the temporary folder the check used.
    for (const auto& entry : fs::directory_iterator(tmp)) {
      EXPECT_EQ(entry.path().filename().string().rfind("veltrano_test_", 0), 0u) << entry.path();
      EXPECT_TRUE(fs::is_empty(entry.path() / "tmp")) << fs::directory_iterator(entry.path() / "tmp")->path();
    }
    const auto left = processes_mentioning(media_root.path().string());
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the check still live";
    for (const int other : left) ::kill(other, SIGKILL);
  }
}

}  // namespace
}  // namespace veltrano::desktop

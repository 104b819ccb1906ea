// The precise pass on any number of threads: with the chunks fixed, the
// verdicts, scores, times, cached files and progress do not depend on how
// many threads score the frames, describe the images or run what follows the
// scan (frames taken again, SIFT-hit checks, fine windows: ScanBackend::
// threads), nor does the error raised when one of those fails; and a process
// confined to one processor starts no more threads than it has.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "precise/batch_driver.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "precise/frame_cache.h"
#include "precise/frame_streams.h"
#include "precise/ncc_scan.h"
#include "precise/source_prep.h"
#include "precise/template_cache.h"
#include "precise/video_scan.h"
#include "scan_test_support.h"
#include "testing/testing.h"
#include "util/process.h"
#include "util/processors.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under `dir` by its relative path, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = file_bytes(e.path());
  }
  return out;
}

// The grey template of an image file as the scan makes it for frames `fw`
// pixels wide at scale 1.0, as an RGB picture to overlay on a video.
cv::Mat exact_template(const fs::path& picture, int fw) {
  const image::ImagePtr src = load_source(picture);
  const int sw = template_side(src->width(), static_cast<double>(fw) / NATIVE_VIDEO_W, 1.0);
  const int sh = template_side(src->height(), static_cast<double>(fw) / NATIVE_VIDEO_W, 1.0);
  cv::Mat t8;
  template_(image::make_image(src->mat()), sw, sh).convertTo(t8, CV_8U);
  cv::Mat rgb;
  cv::cvtColor(t8, rgb, cv::COLOR_GRAY2RGB);
  return rgb;
}

// A 12-second 640 x 360 video, losslessly coded over a still background, so
// that equal content gives byte-equal frames at 1 frame per second (frame k
// is the video's picture at k + 0.5 s); in 4 chunks of 3 frames:
// - "saturating.png", its exact template, on frames 4-5 and 10-11: it reaches
//   0.99 on the first frame of each pair, inside chunks 1 and 3, and is found
//   by SIFT there, so a SIFT-hit check confirms it;
// - frames 0 to 3 are the same background, in chunks 0 and 1, and frames 4
//   and 10 are the same picture: ties across chunks;
// - "blended.png" shown on frames 7 and 9 (8-second buckets 0 and 1) blended
//   with other shapes: a coarse score in the fine re-scan's range, so it gets
//   two fine windows (side by side with those of "unrelated.png", never shown).
class ThreadCountMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::Scratch(false);
    const fs::path& d = dir_->path();
    scantest::write_png(d / "background.png", scantest::shapes_picture(640, 360, 51));
    scantest::write_png(d / "saturating.png", scantest::shapes_picture(400, 300, 52));
    scantest::write_png(d / "blended.png", scantest::shapes_picture(400, 300, 53));
    scantest::write_png(d / "unrelated.png", scantest::shapes_picture(300, 220, 55));
    const cv::Mat sat_t = exact_template(d / "saturating.png", 640);
    scantest::write_png(d / "saturating_t.png", sat_t);
    // The picture's template blended with other shapes: a correlation of
    // about 0.55.
    const cv::Mat blend_t = exact_template(d / "blended.png", 640);
    cv::Mat other;
    cv::resize(scantest::shapes_picture(400, 300, 54), other, blend_t.size(), 0, 0, cv::INTER_AREA);
    cv::Mat blended;
    cv::addWeighted(blend_t, 0.4, other, 0.6, 0.0, blended);
    scantest::write_png(d / "blended_t.png", blended);
    testing::run_ffmpeg(
        {"-loop", "1", "-framerate", "25", "-i", (d / "background.png").string(), "-loop", "1",
         "-framerate", "25", "-i", (d / "saturating_t.png").string(), "-loop", "1", "-framerate",
         "25", "-i", (d / "blended_t.png").string(), "-filter_complex",
         "[0:v][1:v]overlay=60:40:enable='between(t,4.3,5.7)+between(t,10.3,11.7)'[a];"
         "[a][2:v]overlay=300:150:enable='between(t,7.3,7.7)+between(t,9.3,9.7)'",
         "-t", "12", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p",
         (d / "final.mp4").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path video() { return *dir_ / "final.mp4"; }
  static std::vector<fs::path> pictures() {
    return {*dir_ / "saturating.png", *dir_ / "blended.png", *dir_ / "unrelated.png"};
  }

  // Failures injected into the steps that follow the whole-video scan.
  struct Faults {
    std::optional<double> grab_at;    // taking the frame at this time again
    bool check = false;               // every SIFT-hit check
    std::optional<double> window_at;  // the window around this time
  };

  // What one cold batch leaves, the scan on `threads` threads and what
  // follows it on ScanBackend::threads = `threads`.
  struct Run {
    std::map<fs::path, NccResult> verdicts;
    WholeVideoScan scan;
    std::vector<double> progress;
    std::vector<std::string> sift_checks;
    std::vector<double> fine_windows;  // their centres, sorted
    std::map<std::string, std::string> cache_files;
    std::string error;  // what the call threw
  };

  static Run batch(int threads) { return batch(threads, Faults{}); }
  static Run batch(int threads, const Faults& faults) {
    scantest::ScratchHome home;  // a cold cache
    Run run;
    std::mutex mutex;
    ScanBackend backend = default_scan_backend();
    backend.whole_video_scan = [&](const std::vector<SourceItem>& src_list, const fs::path& v) {
      WholeVideoFindings found =
          parallel_merged_findings_on(src_list, v, COARSE_SCALES, 1.0, 360, 4, threads);
      run.scan = found.scan;
      return found;
    };
    backend.take_frame_again = [&](const fs::path& v, double ts) {
      if (faults.grab_at == ts) throw std::runtime_error("grab failed");
      return extract_frame_at(v, ts, 360);
    };
    const auto real_check = backend.sift_hit_score;
    backend.sift_hit_score = [&](const SourceItem& item, double ts, const image::ImagePtr& frame) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        run.sift_checks.push_back(item.path.filename().string());
      }
      if (faults.check) throw std::runtime_error("check failed");
      return real_check(item, ts, frame);
    };
    // The real window (3 s either side, FINE_FPS) on small frames, to keep
    // the test quick.
    backend.fine_window = [&](const SourceItem&, const fs::path& v, double center) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        run.fine_windows.push_back(center);
      }
      if (faults.window_at == center) throw std::runtime_error("window failed");
      return window_frames(v, center, 3.0, FINE_FPS, 180);
    };
    backend.threads = threads;
    try {
      run.verdicts = match_images_ncc_batch_with(
          backend, pictures(), video(),
          [&](double f, const std::string&) { run.progress.push_back(f); });
    } catch (const std::exception& e) {
      run.error = e.what();
    }
    std::sort(run.fine_windows.begin(), run.fine_windows.end());
    run.cache_files = files_under(CACHE_DIR());
    return run;
  }

  // The thread counts compared with 1: 4 and every processor (7 when there
  // are no more than 4).
  static std::vector<int> other_thread_counts() {
    std::vector<int> counts = {4, util::usable_processors()};
    if (counts.back() <= 4) counts.back() = 7;
    return counts;
  }

  static testing::Scratch* dir_;
};
testing::Scratch* ThreadCountMedia::dir_ = nullptr;

void expect_same_verdict(const NccResult& a, const NccResult& b) {
  EXPECT_EQ(a.matched, b.matched);
  EXPECT_EQ(a.conf, b.conf);
  EXPECT_EQ(a.ts, b.ts);
  ASSERT_EQ(a.frame != nullptr, b.frame != nullptr);
  if (a.frame) {
    EXPECT_EQ(cv::norm(a.frame->mat(), b.frame->mat(), cv::NORM_INF), 0.0);
  }
}

TEST_F(ThreadCountMedia, ResultsDoNotDependOnTheThreadCount) {
  const Run one = batch(1);
  ASSERT_EQ(one.error, "");

  // The media do what the test needs.
  const auto frame = [&](int k) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.jpg", k + 1);
    for (const auto& [path, bytes] : one.cache_files) {
      if (path.starts_with("frames/") && path.ends_with(name)) return bytes;
    }
    return std::string();
  };
  ASSERT_FALSE(frame(0).empty()) << "frame files are named differently";
  EXPECT_TRUE(frame(2) == frame(3));   // chunks 0 and 1
  EXPECT_TRUE(frame(4) == frame(10));  // chunks 1 and 3
  const fs::path sat = pictures()[0];
  ASSERT_FALSE(one.scan.ncc_cands.at(sat).empty());
  EXPECT_GE(one.scan.ncc_cands.at(sat)[0].score, 0.99);
  EXPECT_EQ(one.scan.ncc_cands.at(sat)[0].ts, 4.0);
  // Confirmed on its SIFT frame: 4, 5, 10 and 11 s tie.
  EXPECT_GE(one.scan.sift_best.at(sat).inliers, SIFT_MATCH_KP);
  EXPECT_EQ(one.scan.sift_best.at(sat).ts, 4.0);
  EXPECT_EQ(one.sift_checks, std::vector<std::string>{"saturating.png"});
  EXPECT_TRUE(one.verdicts.at(sat).matched);
  // Two windows, in buckets 0 and 1, from a coarse score between the fine
  // re-scan's trigger and a match.
  const fs::path blended = pictures()[1];
  const std::vector<NccCandidate>& bc = one.scan.ncc_cands.at(blended);
  ASSERT_GE(bc.size(), 2u);
  EXPECT_EQ(bc[0].ts, 7.0);
  EXPECT_EQ(bc[1].ts, 9.0);
  EXPECT_GE(bc[1].score, FINE_TRIGGER);
  EXPECT_LT(bc[0].score, NCC_THRESHOLD);
  EXPECT_EQ(std::count(one.fine_windows.begin(), one.fine_windows.end(), 7.0), 1);
  EXPECT_EQ(std::count(one.fine_windows.begin(), one.fine_windows.end(), 9.0), 1);
  EXPECT_TRUE(one.verdicts.at(blended).ts.has_value());

  for (const int threads : other_thread_counts()) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Run r = batch(threads);
    ASSERT_EQ(r.error, "");
    for (const fs::path& p : pictures()) {
      SCOPED_TRACE(p.filename().string());
      expect_same_verdict(one.verdicts.at(p), r.verdicts.at(p));
      EXPECT_EQ(one.scan.src_n_kp.at(p), r.scan.src_n_kp.at(p));
      EXPECT_EQ(one.scan.sift_best.at(p).inliers, r.scan.sift_best.at(p).inliers);
      EXPECT_EQ(one.scan.sift_best.at(p).ts, r.scan.sift_best.at(p).ts);
      const auto& ca = one.scan.ncc_cands.at(p);
      const auto& cb = r.scan.ncc_cands.at(p);
      ASSERT_EQ(ca.size(), cb.size());
      for (std::size_t i = 0; i < ca.size(); ++i) {
        EXPECT_EQ(ca[i].score, cb[i].score) << i;
        EXPECT_EQ(ca[i].ts, cb[i].ts) << i;
      }
    }
    EXPECT_EQ(r.sift_checks, one.sift_checks);
    EXPECT_EQ(r.fine_windows, one.fine_windows);
    EXPECT_EQ(r.progress, one.progress);
    EXPECT_TRUE(r.cache_files == one.cache_files);
  }
}

// With failures injected into the steps after the scan, the call raises the
// one that running the steps one after another meets first (frames taken
// again, then SIFT-hit checks, then windows in queue order), with the
// progress reported up to it, and writes no verdict, on any thread count.
TEST_F(ThreadCountMedia, FirstFailureInTheStepsOrderIsRaised) {
  struct Case {
    Faults faults;
    std::string raised;
    std::size_t progress_calls;
  };
  // blended.png's windows, around 7 and 9 s, come first in the queue;
  // saturating.png's check comes after the frame taken again at 4 s and
  // before blended.png's first candidate's frame at 7 s.
  const std::vector<Case> cases = {
      {{std::nullopt, false, 9.0}, "window failed", 4},  // 0.0, 0.6, 0.65, first window
      {{std::nullopt, true, 7.0}, "check failed", 2},
      {{7.0, true, 7.0}, "grab failed", 1},
  };
  std::vector<int> counts = other_thread_counts();
  counts.insert(counts.begin(), 1);
  for (const int threads : counts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + c.raised);
      const Run r = batch(threads, c.faults);
      EXPECT_EQ(r.error, c.raised);
      ASSERT_GE(r.progress.size(), 1u);
      EXPECT_EQ(r.progress.size(), c.progress_calls);
      for (const auto& [path, bytes] : r.cache_files) {
        EXPECT_FALSE(path.starts_with("results")) << path;
      }
    }
  }
}

// Set, to a video, for the child run of the test below.
constexpr const char* ONE_PROCESSOR_VIDEO = "VELTRANO_TEST_ONE_PROCESSOR_VIDEO";

TEST(ScanThreadCounts, OneProcessorKeepsTheChunksAndAddsNoThreads) {
  if (const char* video = std::getenv(ONE_PROCESSOR_VIDEO)) {
    // The child: confined before OpenCV's thread pool starts.
    testing::confine_to_one_processor();
    EXPECT_EQ(default_worker_count(), std::min(util::machine_processors(), 4));
    EXPECT_EQ(worker_cv_threads(default_worker_count()), 1);
    EXPECT_EQ(scan_thread_count(), 1);
    scantest::ScratchHome home;
    const cv::Mat pic = scantest::to_grey_mat(scantest::shapes_picture(200, 150, 61));
    const WholeVideoScan r =
        parallel_merged_scan({scantest::item_of("pic.png", pic)}, video, COARSE_SCALES, 1.0, 180);
    EXPECT_GT(r.src_n_kp.at("pic.png"), 0);
    return;
  }
  testing::Scratch dir(false);
  const fs::path video = dir / "final.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-c:v", "libx264",
                       "-pix_fmt", "yuv420p", video.string()});
  const testing::ScopedEnv env(ONE_PROCESSOR_VIDEO, video.string());
  const util::ProcessResult r = util::run_process(
      {"/proc/self/exe",
       "--gtest_filter=ScanThreadCounts.OneProcessorKeepsTheChunksAndAddsNoThreads"});
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdout_text;
  // A thread count above the processors makes TBB complain on standard error.
  EXPECT_EQ(r.stderr_text.find("TBB"), std::string::npos) << r.stderr_text;
}

}  // namespace
}  // namespace veltrano::precise::detail

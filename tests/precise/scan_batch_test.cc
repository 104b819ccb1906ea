// The batch driver's decisions, progress and result-cache use, driven by a
// stand-in for the scans, and the whole matcher end to end on real media.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "precise/batch_driver.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "precise/result_cache.h"
#include "precise/scan.h"
#include "precise/template_cache.h"
#include "scan_test_support.h"
#include "testing/testing.h"
#include "util/files.h"
#include "util/md5.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;
using scantest::grey_rgb;

image::ImagePtr marker(int v) { return grey_rgb(cv::Mat(8, 8, CV_8UC1, cv::Scalar(v))); }

// Canned scan results per image file name, with a record of what was asked.
// The stand-ins run on the driver's worker threads.
struct FakeScans {
  std::map<std::string, SiftBest> sift;
  std::map<std::string, int> n_kp;
  std::map<std::string, std::vector<NccCandidate>> cands;
  std::map<std::string, double> sift_score;
  // Per (image, centre) the one frame a window shows the image, with its score.
  std::map<std::pair<std::string, double>, NccBest> windows;
  // When set, the scan reports its frames to be taken again: these by time
  // (a time not listed gives no frame), failing at the times of `failing_grabs`.
  bool take_again = false;
  std::map<double, image::ImagePtr> again;
  std::set<double> failing_grabs;
  std::function<void()> during_scan;
  // Called as a window starts, before it is looked up (not under `mutex`).
  std::function<void(const std::string& name, double center)> before_window;
  // Called as a frame is taken again (not under `mutex`).
  std::function<void(double ts)> before_grab;

  std::mutex mutex;
  std::vector<std::vector<std::string>> scanned;  // one list per whole-video scan
  std::vector<std::string> sift_checks;
  std::map<std::string, std::vector<double>> window_calls;
  std::vector<double> grabs;

  ScanBackend backend(int threads = 1) {
    ScanBackend b;
    b.whole_video_scan = [this](const std::vector<SourceItem>& list, const fs::path&) {
      if (during_scan) during_scan();
      WholeVideoScan r;
      std::vector<std::string> names;
      for (const SourceItem& item : list) {
        const std::string n = item.path.filename().string();
        names.push_back(n);
        r.sift_best[item.path] = sift.contains(n) ? sift[n] : SiftBest{};
        r.src_n_kp[item.path] = n_kp.contains(n) ? n_kp[n] : 0;
        r.ncc_cands[item.path] = cands[n];
      }
      scanned.push_back(names);
      return WholeVideoFindings{r, take_again};
    };
    b.take_frame_again = [this](const fs::path&, double ts) -> image::ImagePtr {
      if (before_grab) before_grab(ts);
      const std::lock_guard<std::mutex> lock(mutex);
      grabs.push_back(ts);
      if (failing_grabs.contains(ts)) {
        throw std::runtime_error("grab failed at " + std::to_string(ts));
      }
      const auto it = again.find(ts);
      return it == again.end() ? nullptr : it->second;
    };
    b.sift_hit_score = [this](const SourceItem& item, double, const image::ImagePtr&) {
      const std::string n = item.path.filename().string();
      const std::lock_guard<std::mutex> lock(mutex);
      sift_checks.push_back(n);
      return sift_score.at(n);
    };
    b.fine_window = [this](const SourceItem& item, const fs::path&, double center) {
      const std::string n = item.path.filename().string();
      if (before_window) before_window(n, center);
      const std::lock_guard<std::mutex> lock(mutex);
      window_calls[n].push_back(center);
      auto it = windows.find({n, center});
      if (it == windows.end()) throw std::runtime_error("window failed: " + n);
      return DecodedFrames({Frame{it->second.ts, it->second.frame}});
    };
    b.fine_score = [this](const PreparedFrame&, const SourceItem& item, const image::ImagePtr&,
                          double ts) {
      const std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [key, best] : windows) {
        if (key.first == item.path.filename().string() && best.ts == ts) return best.score;
      }
      return 0.0;
    };
    b.threads = threads;
    return b;
  }

  // What was asked, in sorted order: the stand-ins run side by side.
  std::vector<std::string> sorted_sift_checks() {
    std::vector<std::string> v = sift_checks;
    std::sort(v.begin(), v.end());
    return v;
  }
  std::map<std::string, std::vector<double>> sorted_window_calls() {
    std::map<std::string, std::vector<double>> m = window_calls;
    for (auto& [n, v] : m) std::sort(v.begin(), v.end());
    return m;
  }
};

class BatchDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(video_) << "not decoded by the stand-in scans";
  }
  // A textured picture file of its own content per name.
  fs::path image(const std::string& name) {
    const fs::path p = home_ / name;
    scantest::write_png(p, scantest::shapes_picture(64, 48, static_cast<unsigned>(std::hash<std::string>{}(name))));
    return p;
  }
  fs::path flat(const std::string& name) {
    const fs::path p = home_ / name;
    scantest::write_png(p, cv::Mat(40, 60, CV_8UC3, cv::Scalar(90, 90, 90)));
    return p;
  }
  std::map<fs::path, NccResult> run(const ScanBackend& b, const std::vector<fs::path>& paths) {
    progress_.clear();
    return match_images_ncc_batch_with(b, paths, video_, [this](double f, const std::string& text) {
      EXPECT_TRUE(text.empty());
      progress_.push_back(f);
    });
  }
  std::optional<NccResult> stored(const fs::path& p) {
    return load_result_cache(result_key(video_, p));
  }

  scantest::ScratchHome home_;
  fs::path video_ = home_ / "final.mp4";
  std::vector<double> progress_;
};

struct Expected {
  bool matched;
  double conf;
  std::optional<double> ts;
  image::ImagePtr frame;
};

void expect_verdict(const NccResult& r, const Expected& e, const std::string& name) {
  EXPECT_EQ(r.matched, e.matched) << name;
  EXPECT_EQ(r.conf, e.conf) << name;
  EXPECT_EQ(r.ts, e.ts) << name;
  EXPECT_EQ(r.frame, e.frame) << name;
}

TEST_F(BatchDriver, DecisionTable) {
  FakeScans f;
  const auto F = [](int v) { return marker(v); };
  const image::ImagePtr f1 = F(1), f3 = F(3), f5 = F(5), f6 = F(6), w1 = F(11), w2 = F(12),
                        w3 = F(13), w4 = F(14), w5 = F(15), w6 = F(16), w7 = F(17), w8 = F(18),
                        w9 = F(19);
  // SIFT hit confirmed at 0.80 on its frame; its candidates are not looked at.
  f.n_kp["sift080.png"] = 20;
  f.sift["sift080.png"] = {12, 5.0, f1};
  f.sift_score["sift080.png"] = 0.80;
  f.cands["sift080.png"] = {{0.5, 30.0, F(2)}};
  // SIFT hit rejected at 0.70: decided by its candidates.
  f.n_kp["sift070.png"] = 25;
  f.sift["sift070.png"] = {40, 6.0, F(2)};
  f.sift_score["sift070.png"] = 0.70;
  f.cands["sift070.png"] = {{0.76, 33.0, f3}};
  // 19 keypoints: no SIFT check whatever the inliers.
  f.n_kp["kp19.png"] = 19;
  f.sift["kp19.png"] = {50, 7.0, F(4)};
  f.cands["kp19.png"] = {{0.3, 2.0, f5}};
  // Enough inliers but no SIFT frame: decided by candidates.
  f.n_kp["noframe.png"] = 30;
  f.sift["noframe.png"] = {12, 8.0, nullptr};
  f.cands["noframe.png"] = {{0.75, 9.0, f6}};
  // 0.42 queues a window; 0.4199 does not.
  f.cands["c042.png"] = {{0.42, 10.0, F(7)}};
  f.windows[{"c042.png", 10.0}] = {0.5, 11.2, w1};
  f.cands["c04199.png"] = {{0.4199, 3.0, F(8)}};
  // 0.60, 0.45, 0.40: two windows, around the first two; 0.70 then 0.80.
  f.cands["three.png"] = {{0.60, 1.0, F(9)}, {0.45, 20.0, nullptr}, {0.40, 40.0, nullptr}};
  f.windows[{"three.png", 1.0}] = {0.70, 1.4, w2};
  f.windows[{"three.png", 20.0}] = {0.80, 20.2, w3};
  // 0.80 then 0.70: the first window's verdict stays.
  f.cands["down.png"] = {{0.6, 5.0, F(10)}, {0.5, 50.0, nullptr}};
  f.windows[{"down.png", 5.0}] = {0.80, 5.6, w4};
  f.windows[{"down.png", 50.0}] = {0.70, 49.8, w5};
  // 0.60 then 0.60: the later window wins the tie.
  f.cands["tie.png"] = {{0.5, 60.0, F(20)}, {0.44, 70.0, nullptr}};
  f.windows[{"tie.png", 60.0}] = {0.60, 60.2, w6};
  f.windows[{"tie.png", 70.0}] = {0.60, 70.4, w7};
  // 0.5684 then 0.5680: both round to 56.8, so the later one is kept.
  f.cands["round.png"] = {{0.5, 80.0, F(21)}, {0.43, 90.0, nullptr}};
  f.windows[{"round.png", 80.0}] = {0.5684, 80.2, w8};
  f.windows[{"round.png", 90.0}] = {0.5680, 90.6, w9};
  // Nothing scored; a match whose frame could not be taken again.
  f.cands["empty.png"] = {};
  f.cands["lost.png"] = {{0.9, 4.0, nullptr}};

  const std::vector<std::string> names = {"sift080.png", "sift070.png", "kp19.png",  "noframe.png",
                                          "c042.png",    "c04199.png",  "three.png", "down.png",
                                          "tie.png",     "round.png",   "empty.png", "lost.png"};
  std::vector<fs::path> paths;
  for (const std::string& n : names) paths.push_back(image(n));
  paths.insert(paths.begin() + 2, flat("flat.png"));

  const auto r = run(f.backend(3), paths);

  ASSERT_EQ(f.scanned.size(), 1u);
  EXPECT_EQ(f.scanned[0], names);  // the flat image is never searched
  EXPECT_EQ(f.sorted_sift_checks(), (std::vector<std::string>{"sift070.png", "sift080.png"}));
  EXPECT_EQ(f.sorted_window_calls(), (std::map<std::string, std::vector<double>>{
                                         {"c042.png", {10.0}},
                                         {"three.png", {1.0, 20.0}},
                                         {"down.png", {5.0, 50.0}},
                                         {"tie.png", {60.0, 70.0}},
                                         {"round.png", {80.0, 90.0}}}));

  const std::map<std::string, Expected> expected = {
      {"flat.png", {false, 0.0, std::nullopt, nullptr}},
      {"sift080.png", {true, 80.0, 5.0, f1}},
      {"sift070.png", {true, 76.0, 33.0, f3}},
      {"kp19.png", {false, 30.0, std::nullopt, nullptr}},
      {"noframe.png", {true, 75.0, 9.0, f6}},
      {"c042.png", {false, 50.0, 11.2, w1}},
      {"c04199.png", {false, 42.0, std::nullopt, nullptr}},
      {"three.png", {true, 80.0, 20.2, w3}},
      {"down.png", {true, 80.0, 5.6, w4}},
      {"tie.png", {false, 60.0, 70.4, w7}},
      {"round.png", {false, 56.8, 90.6, w9}},
      {"empty.png", {false, 0.0, std::nullopt, nullptr}},
      {"lost.png", {true, 90.0, 4.0, nullptr}},
  };
  ASSERT_EQ(r.size(), expected.size());
  for (const auto& [name, e] : expected) expect_verdict(r.at(home_ / name), e, name);

  // Progress: start, after the whole-video scan, after the SIFT checks, then
  // after each of the nine windows.
  std::vector<double> want = {0.0, 0.6, 0.65};
  for (int k = 1; k <= 9; ++k) want.push_back(0.65 + (0.35 * k) / 9);
  EXPECT_EQ(progress_, want);

  // Every verdict is stored except the match without its frame.
  for (const auto& [name, e] : expected) {
    const std::optional<NccResult> s = stored(home_ / name);
    if (name == "lost.png") {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value()) << name;
    EXPECT_EQ(s->matched, e.matched) << name;
    EXPECT_EQ(s->conf, e.conf) << name;
    EXPECT_EQ(s->ts, e.ts) << name;
    EXPECT_EQ(s->frame != nullptr, e.frame != nullptr) << name;
  }

  // A second call answers from the cache; only the unstored match is searched.
  FakeScans again;
  again.cands["lost.png"] = {{0.9, 4.0, marker(40)}};
  const auto r2 = run(again.backend(), paths);
  ASSERT_EQ(again.scanned.size(), 1u);
  EXPECT_EQ(again.scanned[0], std::vector<std::string>{"lost.png"});
  EXPECT_TRUE(r2.at(home_ / "lost.png").frame != nullptr);
  for (const auto& [name, e] : expected) {
    if (name == "lost.png") continue;
    EXPECT_EQ(r2.at(home_ / name).conf, e.conf) << name;
    EXPECT_EQ(r2.at(home_ / name).ts, e.ts) << name;
  }
  EXPECT_TRUE(stored(home_ / "lost.png").has_value());
}

TEST_F(BatchDriver, FourWindowsOnTheWorkerPool) {
  FakeScans f;
  f.cands["a.png"] = {{0.5, 10.0, marker(1)}, {0.45, 30.0, nullptr}};
  f.cands["b.png"] = {{0.6, 50.0, marker(2)}, {0.55, 2.0, nullptr}};
  f.windows[{"a.png", 10.0}] = {0.9, 10.4, marker(3)};
  f.windows[{"a.png", 30.0}] = {0.95, 30.2, marker(4)};
  f.windows[{"b.png", 50.0}] = {0.3, 50.2, marker(5)};
  f.windows[{"b.png", 2.0}] = {0.2, 2.2, marker(6)};
  const auto r = run(f.backend(4), {image("a.png"), image("b.png")});
  ASSERT_EQ(progress_.size(), 7u);
  const double want[] = {0.0, 0.6, 0.65, 0.7375, 0.825, 0.9125, 1.0};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(progress_[i], want[i]) << i;
  EXPECT_EQ(progress_.back(), 1.0);
  EXPECT_EQ(f.sorted_window_calls()["a.png"], (std::vector<double>{10.0, 30.0}));
  EXPECT_EQ(f.sorted_window_calls()["b.png"], (std::vector<double>{2.0, 50.0}));
  EXPECT_EQ(r.at(home_ / "a.png").conf, 95.0);
  EXPECT_EQ(r.at(home_ / "a.png").ts, 30.2);
  // 0.3 then 0.2: the second window's score is below the stored 30.0.
  EXPECT_EQ(r.at(home_ / "b.png").conf, 30.0);
  EXPECT_EQ(r.at(home_ / "b.png").ts, 50.2);
}

TEST_F(BatchDriver, FailingWindowFailsTheCallAndStoresNothing) {
  FakeScans f;
  f.cands["a.png"] = {{0.5, 10.0, marker(1)}};
  f.cands["b.png"] = {{0.5, 20.0, marker(2)}};
  f.cands["c.png"] = {{0.1, 1.0, marker(3)}};
  f.windows[{"a.png", 10.0}] = {0.9, 10.4, marker(3)};
  const std::vector<fs::path> paths = {image("a.png"), image("b.png"), image("c.png")};
  EXPECT_THROW(run(f.backend(2), paths), std::runtime_error);
  for (const fs::path& p : paths) EXPECT_FALSE(stored(p).has_value()) << p;
}

TEST_F(BatchDriver, ProgressCallbackErrorsEndTheCall) {
  for (int threads : {1, 2}) {
    FakeScans f;
    f.cands["a.png"] = {{0.5, 10.0, marker(1)}};
    f.cands["b.png"] = {{0.5, 20.0, marker(2)}};
    f.windows[{"a.png", 10.0}] = {0.9, 10.4, marker(3)};
    f.windows[{"b.png", 20.0}] = {0.9, 20.4, marker(4)};
    const std::vector<fs::path> paths = {image("a.png"), image("b.png")};
    int calls = 0;
    const auto throwing = [&](double, const std::string&) {
      if (++calls == 4) throw std::runtime_error("stop");  // after the first window
    };
    EXPECT_THROW(match_images_ncc_batch_with(f.backend(threads), paths, video_, throwing),
                 std::runtime_error)
        << threads;
    for (const fs::path& p : paths) EXPECT_FALSE(stored(p).has_value()) << p;
  }
}

// An image given twice queues its windows twice, around another image's: the
// windows run as the queue runs in order, so the other image's failing window,
// third in the queue, ends the call after two windows.
TEST_F(BatchDriver, FailingWindowEndsTheQueueAtItsPlace) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    FakeScans f;
    f.cands["a.png"] = {{0.6, 10.0, marker(1)}, {0.5, 20.0, nullptr}};
    f.cands["b.png"] = {{0.5, 40.0, marker(2)}};  // no window: it fails
    f.windows[{"a.png", 10.0}] = {0.9, 10.4, marker(3)};
    f.windows[{"a.png", 20.0}] = {0.8, 20.2, marker(4)};
    const fs::path a = image("a.png"), b = image("b.png");
    std::string error;
    try {
      run(f.backend(threads), {a, b, a});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "window failed: b.png");
    EXPECT_EQ(progress_, (std::vector<double>{0.0, 0.6, 0.65, 0.65 + 0.35 / 5, 0.65 + 0.7 / 5}));
    if (threads == 1) {
      EXPECT_EQ(f.window_calls["a.png"], (std::vector<double>{10.0, 20.0}));
    }
    EXPECT_FALSE(stored(a).has_value());
  }
}

// Windows run side by side (four threads: all four at once), yet the error
// raised is the one met first in queue order: a later image's window that
// fails early does not hide a failure of an earlier image's third window, nor
// an error of the progress callback after the first window.
TEST_F(BatchDriver, EarliestFailureInQueueOrderIsRaised) {
  for (const bool callback_fails : {false, true}) {
    SCOPED_TRACE(callback_fails);
    FakeScans f;
    f.cands["a.png"] = {{0.6, 10.0, marker(1)}, {0.5, 20.0, nullptr}, {0.45, 30.0, nullptr}};
    f.cands["b.png"] = {{0.5, 40.0, marker(2)}};
    f.windows[{"a.png", 10.0}] = {0.9, 10.4, marker(3)};
    f.windows[{"a.png", 20.0}] = {0.8, 20.2, marker(4)};
    // b.png's window, fourth in the queue, fails first, while a.png's first
    // window is still running; then a.png's window at 30 s fails.
    std::mutex m;
    std::condition_variable cv;
    bool b_failed = false;
    f.before_window = [&](const std::string& name, double center) {
      std::unique_lock<std::mutex> lock(m);
      if (name == "b.png") {
        b_failed = true;
        cv.notify_all();
        throw std::runtime_error("window failed: b.png");
      }
      if (center == 10.0 || center == 30.0) {
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return b_failed; });
        lock.unlock();
        // Let b.png's failure reach the pool before this window ends.
        if (center == 10.0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    std::vector<double> progress;
    const auto cb = [&](double x, const std::string&) {
      progress.push_back(x);
      if (callback_fails && progress.size() == 4) throw std::logic_error("progress stopped");
    };
    std::string error;
    try {
      match_images_ncc_batch_with(f.backend(4), {image("a.png"), image("b.png")}, video_, cb);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (callback_fails) {
      EXPECT_EQ(error, "progress stopped");
      EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.65, 0.65 + 0.35 / 4}));
    } else {
      EXPECT_EQ(error, "window failed: a.png");
      EXPECT_EQ(progress,
                (std::vector<double>{0.0, 0.6, 0.65, 0.65 + 0.35 / 4, 0.65 + 0.7 / 4}));
    }
  }
}

// Frames reported by a threaded scan are taken again on the worker threads;
// the driver meets them in the order in which they were taken one after
// another (per image in list order, its SIFT frame, then its first
// candidate's frame; a time once). A frame that cannot be taken is absent; one
// whose taking throws ends the call in that order, before any SIFT-hit check
// or window counts, even when a later one fails first; nothing is stored.
TEST_F(BatchDriver, FramesTakenAgainKeepTheirOrder) {
  const auto scans = [] {
    auto f = std::make_unique<FakeScans>();
    f->take_again = true;
    f->n_kp["a.png"] = 30;
    f->sift["a.png"] = {15, 5.0, nullptr};
    f->sift_score["a.png"] = 0.9;
    f->cands["a.png"] = {{0.5, 9.0, nullptr}};
    f->cands["b.png"] = {{0.8, 3.0, nullptr}};
    f->n_kp["c.png"] = 25;
    f->sift["c.png"] = {20, 5.0, nullptr};  // the same frame as a.png's
    f->sift_score["c.png"] = 0.5;
    f->cands["c.png"] = {{0.9, 12.0, nullptr}, {0.3, 20.0, nullptr}};
    f->cands["d.png"] = {{0.6, 30.0, nullptr}};
    f->windows[{"d.png", 30.0}] = {0.7, 30.4, marker(9)};
    return f;
  };
  const fs::path a = image("a.png"), b = image("b.png"), c = image("c.png"), d = image("d.png");
  const std::vector<fs::path> paths = {a, b, c, d};

  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    {
      const auto f = scans();
      const image::ImagePtr at5 = marker(50), at3 = marker(30);
      f->again = {{5.0, at5}, {3.0, at3}, {9.0, marker(90)}};  // none at 12 s
      const auto r = run(f->backend(threads), paths);
      std::vector<double> grabs = f->grabs;
      if (threads > 1) std::sort(grabs.begin(), grabs.end());
      EXPECT_EQ(grabs, (threads == 1 ? std::vector<double>{5.0, 9.0, 3.0, 12.0, 30.0}
                                     : std::vector<double>{3.0, 5.0, 9.0, 12.0, 30.0}));
      expect_verdict(r.at(a), {true, 90.0, 5.0, at5}, "a");   // confirmed on the frame taken again
      expect_verdict(r.at(b), {true, 80.0, 3.0, at3}, "b");   // its first candidate's frame
      expect_verdict(r.at(c), {true, 90.0, 12.0, nullptr}, "c");  // check 0.5: its candidates
      expect_verdict(r.at(d), {false, 70.0, 30.4, f->windows.begin()->second.frame}, "d");
      EXPECT_EQ(f->sorted_sift_checks(), (std::vector<std::string>{"a.png", "c.png"}));
      EXPECT_EQ(progress_, (std::vector<double>{0.0, 0.6, 0.65, 1.0}));
      EXPECT_TRUE(stored(a).has_value());
      EXPECT_FALSE(stored(c).has_value());  // a match without its frame
      fs::remove_all(CACHE_DIR());
    }
    {
      // The grabs at 9 s (second in order) and 3 s (third) fail, the 3 s one
      // first; a.png's check and d.png's window fail too.
      const auto f = scans();
      f->failing_grabs = {9.0, 3.0};
      f->sift_score.erase("a.png");
      f->windows.clear();
      std::mutex m;
      std::condition_variable cv;
      bool later_failed = false;
      f->before_grab = [&](double ts) {
        std::unique_lock<std::mutex> lock(m);
        if (ts == 3.0) {
          later_failed = true;
          cv.notify_all();
        } else if (ts == 9.0 && threads > 1) {
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return later_failed; });
        }
      };
      std::string error;
      try {
        run(f->backend(threads), paths);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      EXPECT_EQ(error, "grab failed at " + std::to_string(9.0));
      EXPECT_EQ(progress_, std::vector<double>{0.0});
      for (const fs::path& p : paths) EXPECT_FALSE(stored(p).has_value()) << p;
      if (threads == 1) {
        // One thread: nothing past the failing grab started.
        EXPECT_EQ(f->grabs, (std::vector<double>{5.0, 9.0}));
        EXPECT_TRUE(f->window_calls.empty());
      }
    }
  }
}

// An untextured image replaced or removed while the video is searched keeps
// the verdict of the bytes that were examined: it is stored under their key,
// never under the new bytes' key, and the call does not fail.
TEST_F(BatchDriver, UntexturedImageChangedDuringTheScanKeepsItsKey) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed);
    FakeScans f;
    const fs::path a = image("a.png");
    const fs::path z = flat("z.png");
    const std::string examined = util::read_file(z);
    f.cands["a.png"] = {{0.3, 3.0, marker(1)}};
    f.during_scan = [&] {
      if (removed) {
        fs::remove(z);
      } else {
        scantest::write_png(z, scantest::shapes_picture(60, 40, 7));
      }
    };
    const auto r = run(f.backend(), {a, z});
    expect_verdict(r.at(z), {false, 0.0, std::nullopt, nullptr}, "z");
    EXPECT_TRUE(stored(a).has_value());
    if (!removed) {
      EXPECT_FALSE(stored(z).has_value());
    }
    const std::optional<NccResult> kept =
        load_result_cache(result_key_for_digest(video_, util::md5_hex(examined)));
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->matched);
    fs::remove_all(CACHE_DIR());
  }
}

// The opens and closes of the file at `path` while `body` runs, in order
// ('o' and 'c'; the kernel merges a repeat of the event just before it).
std::string opens_during(const fs::path& path, const std::function<void()>& body) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    throw std::runtime_error("cannot watch " + path.string());
  }
  body();
  std::string events;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) events += 'o';
      if ((event->mask & IN_CLOSE) != 0) events += 'c';
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  ::close(fd);
  return events;
}

// A textured image is read once, as the decoder reads it: the bytes decoded
// for the search are the bytes its key is made of.
TEST_F(BatchDriver, TexturedImageIsReadOnlyAsItIsDecoded) {
  FakeScans f;
  const fs::path a = image("a.png");
  f.cands["a.png"] = {{0.3, 3.0, marker(1)}};
  const std::string decoder_reads = opens_during(a, [&] { image::decode_image(a); });
  ASSERT_FALSE(decoder_reads.empty());
  EXPECT_EQ(opens_during(a, [&] { run(f.backend(), {a}); }), decoder_reads);
  ASSERT_EQ(f.scanned.size(), 1u);
  // Answered from the cache, it is read no more often.
  EXPECT_EQ(opens_during(a, [&] { run(f.backend(), {a}); }), decoder_reads);
  EXPECT_EQ(f.scanned.size(), 1u);
  EXPECT_EQ(stored(a)->conf, 30.0);
}

TEST_F(BatchDriver, EarlyReturns) {
  FakeScans f;
  EXPECT_TRUE(run(f.backend(), {}).empty());
  EXPECT_TRUE(progress_.empty());

  const fs::path a = flat("a.png"), b = flat("b.png");
  const auto r = run(f.backend(), {a, b, a});
  EXPECT_EQ(r.size(), 2u);
  expect_verdict(r.at(a), {false, 0.0, std::nullopt, nullptr}, "a");
  EXPECT_EQ(progress_, std::vector<double>{0.0});
  EXPECT_TRUE(f.scanned.empty());
  EXPECT_FALSE(fs::exists(CACHE_DIR() / "results"));

  EXPECT_THROW(run(f.backend(), {a, home_ / "missing.png"}), image::ImageError);
}

TEST_F(BatchDriver, WithoutSiftCandidatesDecide) {
  scantest::ScratchHome no_sift(Capabilities{true, false});
  std::ofstream(no_sift / "final.mp4") << "video";
  FakeScans f;
  f.n_kp["a.png"] = 40;
  f.sift["a.png"] = {30, 5.0, marker(1)};
  f.sift_score["a.png"] = 0.95;
  f.cands["a.png"] = {{0.3, 12.0, marker(2)}};
  const fs::path a = no_sift / "a.png";
  scantest::write_png(a, scantest::shapes_picture(64, 48, 3));
  std::vector<double> progress;
  const auto r = match_images_ncc_batch_with(f.backend(), {a}, no_sift / "final.mp4",
                                             [&](double x, const std::string&) { progress.push_back(x); });
  EXPECT_TRUE(f.sift_checks.empty());
  expect_verdict(r.at(a), {false, 30.0, std::nullopt, nullptr}, "a");
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.65}));
}

TEST_F(BatchDriver, DuplicatesAndTheKeyOfTheScannedBytes) {
  FakeScans f;
  const fs::path a = image("a.png");
  const std::string original = util::read_file(a);
  f.cands["a.png"] = {{0.8, 3.0, marker(1)}};
  // The file changes while it is being searched: the verdict is stored under
  // the bytes that were looked up.
  f.during_scan = [&] { scantest::write_png(a, scantest::shapes_picture(64, 48, 999)); };
  const auto r = run(f.backend(), {a, a});
  ASSERT_EQ(f.scanned.size(), 1u);
  EXPECT_EQ(f.scanned[0], (std::vector<std::string>{"a.png", "a.png"}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at(a).conf, 80.0);
  EXPECT_FALSE(stored(a).has_value());
  util::write_file_atomic(a, original);
  ASSERT_TRUE(stored(a).has_value());
  EXPECT_EQ(stored(a)->conf, 80.0);
}

TEST_F(BatchDriver, RealStepsWindowAndSiftCheck) {
  // ffmpeg writes two frames (PNG bytes under the JPEG names, which decode the
  // same) showing the picture for the window around 15 s.
  const cv::Mat pic = scantest::to_grey_mat(scantest::shapes_picture(200, 150, 61));
  const SourceItem item = scantest::item_of(home_ / "pic.png", pic);
  cv::Mat frame(720, 1280, CV_8UC1, cv::Scalar(0));
  const image::ImagePtr src = image::make_image(pic);
  const int sw = template_side(200, 1280.0 / NATIVE_VIDEO_W, 1.19);
  const int sh = template_side(150, 1280.0 / NATIVE_VIDEO_W, 1.19);
  template_(src, sw, sh).convertTo(frame(cv::Rect(300, 200, sw, sh)), CV_8U);
  ASSERT_TRUE(cv::imwrite((home_ / "shown.png").string(), frame));
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  testing::write_stub_tool(bin, "ffmpeg", R"SH(
for a in "$@"; do case "$a" in *f_%06d.jpg) out="$a";; esac; done
dir=$(dirname "$out")
cp "$STUB_PNG" "$dir/f_000001.jpg"
cp "$STUB_PNG" "$dir/f_000002.jpg"
)SH");
  testing::PathPrepend path(bin);
  testing::ScopedEnv png("STUB_PNG", (home_ / "shown.png").string());

  const ScanBackend real = default_scan_backend();
  const DecodedFrames frames = real.fine_window(item, video_, 15.0);
  const auto calls = testing::read_stub_calls(bin, "ffmpeg");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 14u);
  const std::vector<std::string> head(calls[0].begin(), calls[0].begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{"-ss", "12.0", "-i", video_.string(), "-t", "6.0",
                                            "-vf", "fps=5.0,scale=-2:720", "-q:v"}));
  ASSERT_EQ(frames.size(), 2u);
  const Frame first = frames.frame(0);
  EXPECT_EQ(first.ts, 12.0);
  EXPECT_EQ(frames.frame(1).ts, 12.2);
  const double fine =
      real.fine_score(prepare_frame(first.image), item, source_image(item), first.ts);
  EXPECT_GT(fine, 0.95);

  // The check of a SIFT hit tries the coarse scales only: 1.19 lies between.
  const double coarse = real.sift_hit_score(item, 3.0, first.image);
  EXPECT_GT(coarse, NCC_THRESHOLD);
  EXPECT_LT(coarse, fine);
  EXPECT_EQ(real.sift_hit_score(item, 3.0, scantest::grey_rgb(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(7)))),
            0.0);
}

TEST_F(BatchDriver, ConfidenceRounding) {
  const std::pair<double, double> cases[] = {
      {0.5678, 56.8}, {0.4199, 42.0}, {0.75, 75.0}, {0.5625, 56.2}, {1.0, 100.0}, {0.0, 0.0}};
  for (const auto& [score, conf] : cases) EXPECT_EQ(rounded_confidence(score), conf) << score;
}

}  // namespace
}  // namespace veltrano::precise::detail

#include "precise/scan.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "precise/batch_driver.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "precise/frame_streams.h"
#include "precise/result_cache.h"
#include "precise/source_prep.h"
#include "precise/video_scan.h"
#include "util/number_text.h"
#include "util/ordered_tasks.h"

namespace veltrano::precise {
namespace detail {
namespace {

namespace fs = std::filesystem;
using Handle = util::OrderedTasks::Handle;

// Half the length of a fine re-scan window, in seconds.
constexpr double FINE_WINDOW = 3.0;

// The stages of the work that follows the whole-video scan, in the order in
// which it ran one step after another: the frames taken again, the SIFT-hit
// checks, the fine windows. Places are {stage, frame or image, window of the
// image, 0 for the window's ffmpeg run or 1 + its frame}.
enum Stage : std::size_t { TAKE_AGAIN, SIFT_CHECK, FINE };

// Whether a SIFT hit may decide an image, given its frame: SIFT is available,
// the image has SIFT_MIN_KP keypoints and its hit SIFT_MATCH_KP inliers.
bool sift_may_decide(const WholeVideoScan& scan, const fs::path& p) {
  return HAS_SIFT() && scan.src_n_kp.at(p) >= SIFT_MIN_KP &&
         scan.sift_best.at(p).inliers >= SIFT_MATCH_KP;
}

// What a frame task of a fine window leaves: the image's score on the frame
// (when scored) or the correlation's error, which counts only while the
// window has not reached 0.99 before this frame.
struct FineFrame {
  bool scored = false;
  double score = 0.0;
  std::exception_ptr error;
};

// One fine re-scan window and what its tasks leave. `run` (the ffmpeg run)
// fills `frames`, `scores` and `frame_tasks` and queues one task per frame.
struct FineWindow {
  std::size_t image = 0;  // in src_list
  std::size_t nth = 0;    // among the image's windows
  double center = 0.0;
  Handle run;
  std::optional<DecodedFrames> frames;
  std::vector<FineFrame> scores;
  std::vector<Handle> frame_tasks;
  EarlyStopMark stop;
};

// The work that follows the whole-video scan, run as tasks side by side on
// one util::OrderedTasks and handed to the driver in the order of its serial
// steps: the frames taken again, the SIFT-hit checks, the fine windows.
// A step starts once what it depends on is known: an image's SIFT-hit check
// once its frame has been taken again, its fine windows once the driver has
// decided (after that check, if any) that its candidates decide it; the
// windows of one image run side by side, and so do a window's frames. At
// most `threads` windows (plus the two the driver reaches next) hold their
// frame files at once, and no frame is held in memory outside the task that
// scores it.
//
// Called from the driver's thread only; the tasks touch only what they were
// given and their own window.
class SecondHalf {
 public:
  SecondHalf(const ScanBackend& backend, const fs::path& video_path,
             const std::vector<SourceItem>& src_list, WholeVideoFindings found, int threads)
      : backend_(backend),
        video_path_(video_path),
        src_list_(src_list),
        scan_(std::move(found.scan)),
        checks_(src_list.size()),
        check_scores_(src_list.size()),
        pils_(src_list.size()),
        windows_(src_list.size()),
        limit_(static_cast<std::size_t>(std::max(1, threads))),
        cv_threads_(worker_cv_threads(std::max(1, threads))),
        tasks_(threads) {
    if (found.frames_to_take_again) {
      wanted_ = frames_to_take_again(scan_, src_list_);
      taken_.resize(wanted_.size());
      for (std::size_t g = 0; g < wanted_.size(); ++g) {
        grabs_.push_back(tasks_.add({TAKE_AGAIN, g}, [this, g] {
          taken_[g] = backend_.take_frame_again(video_path_, wanted_[g]);
        }));
      }
    }
    sift_grab_.assign(src_list_.size(), std::numeric_limits<std::size_t>::max());
    for (std::size_t i = 0; i < src_list_.size(); ++i) {
      const fs::path& p = src_list_[i].path;
      if (!sift_may_decide(scan_, p)) {
        queue_windows(i);
      } else if (!found.frames_to_take_again) {
        sift_frame_ready(i, scan_.sift_best.at(p).frame);
      } else {
        sift_grab_[i] = wanted_at(scan_.sift_best.at(p).ts);
      }
    }
  }

  // Takes the frames again in the order of frames_to_take_again and puts them
  // into the scan; the first error in that order is rethrown.
  void take_frames_again() {
    for (std::size_t g = 0; g < grabs_.size(); ++g) {
      tasks_.take(grabs_[g]);
      for (std::size_t i = 0; i < src_list_.size(); ++i) {
        if (sift_grab_[i] == g) sift_frame_ready(i, taken_[g]);
      }
    }
    if (grabs_.empty()) return;
    put_frames_taken_again(scan_, src_list_, [&](double ts) { return taken_[wanted_at(ts)]; });
  }

  // The whole-video scan result, with its frames once they are taken again.
  const WholeVideoScan& scan() const { return scan_; }

  // The score of image i's SIFT-hit check (an image that a SIFT hit may
  // decide, with its frame).
  double sift_hit_score(std::size_t i) {
    if (!checks_[i]) throw std::logic_error("no SIFT-hit check of " + src_list_[i].path.string());
    tasks_.take(checks_[i]);
    return check_scores_[i];
  }

  // The driver has decided that image i's candidates decide it: its windows
  // (fine_window_centres) may start. Once per image; later calls change
  // nothing.
  void queue_windows(std::size_t i) {
    if (pils_[i]) return;
    pils_[i] = source_image(src_list_[i]);
    const std::vector<double> centres = fine_window_centres(scan_.ncc_cands.at(src_list_[i].path));
    for (std::size_t nth = 0; nth < centres.size(); ++nth) {
      auto w = std::make_unique<FineWindow>();
      w->image = i;
      w->nth = nth;
      w->center = centres[nth];
      pending_.emplace(i, nth);
      windows_[i].push_back(std::move(w));
    }
    start_pending();
  }

  // Window nth of image i scored as ncc_scan_batch scores the frame stream of
  // iter_window at FINE_SCALES: the best score, the time and frame of the
  // earliest frame that reached it. Rethrows the first error that stream's
  // scan would meet. The window and the next one are started at once if
  // they are still waiting.
  NccBest fine_window(std::size_t i, std::size_t nth) {
    FineWindow& w = *windows_.at(i).at(nth);
    if (!w.run) start(w);
    if (!pending_.empty()) start(*windows_[pending_.begin()->first][pending_.begin()->second]);
    tasks_.take(w.run);
    NccBest best;
    std::optional<std::size_t> best_k;
    for (std::size_t k = 0; k < w.frame_tasks.size(); ++k) {
      tasks_.take(w.frame_tasks[k]);  // the frame's decoding
      if (best.score >= BucketScorer::EARLY_STOP) continue;
      const FineFrame& f = w.scores[k];
      if (f.error) std::rethrow_exception(f.error);
      if (!f.scored) throw std::logic_error("a frame was passed over before the window's stop");
      if (f.score > best.score) {
        best.score = f.score;
        best_k = k;
      }
    }
    if (best_k) {
      Frame frame = w.frames->frame(*best_k);
      best.ts = frame.ts;
      best.frame = std::move(frame.image);
    }
    w.frames.reset();  // removes its frame files
    --in_flight_;
    start_pending();
    return best;
  }

 private:
  // The position of a time among the frames taken again.
  std::size_t wanted_at(double ts) const {
    return static_cast<std::size_t>(std::find(wanted_.begin(), wanted_.end(), ts) -
                                    wanted_.begin());
  }

  // Image i's frame for its SIFT-hit check is known: the check starts, or,
  // without a frame, the image goes to its candidates.
  void sift_frame_ready(std::size_t i, const image::ImagePtr& frame) {
    if (!frame) {
      queue_windows(i);
      return;
    }
    const double ts = scan_.sift_best.at(src_list_[i].path).ts;
    checks_[i] = tasks_.add({SIFT_CHECK, i}, [this, i, ts, frame] {
      check_scores_[i] = backend_.sift_hit_score(src_list_[i], ts, frame);
    });
  }

  // Starts waiting windows, earliest place first, while fewer than `limit_`
  // hold their frames.
  void start_pending() {
    while (in_flight_ < limit_ && !pending_.empty()) {
      start(*windows_[pending_.begin()->first][pending_.begin()->second]);
    }
  }

  void start(FineWindow& w) {
    pending_.erase({w.image, w.nth});
    ++in_flight_;
    // Its ffmpeg run starts ahead of the frames of earlier windows, so that
    // its frames are there when the threads are done with theirs.
    w.run = tasks_.add(
        {FINE, w.image, w.nth, 0},
        [this, &w] {
          w.frames.emplace(backend_.fine_window(src_list_[w.image], video_path_, w.center));
          const std::size_t n = w.frames->size();
          w.scores.resize(n);
          for (std::size_t k = 0; k < n; ++k) {
            w.frame_tasks.push_back(
                tasks_.add({FINE, w.image, w.nth, 1 + k}, [this, &w, k] { score_frame(w, k); }));
          }
        },
        util::OrderedTasks::Start::ahead);
  }

  // Frame k of a window: its decoding always counts, as the stream decodes
  // every frame; its correlation is left out once the window is known to
  // have reached 0.99 before it.
  void score_frame(FineWindow& w, std::size_t k) {
    const Frame frame = w.frames->frame(k);
    const PreparedFrame pf = prepare_frame(frame.image);
    if (w.stop.passed(k)) return;
    FineFrame& out = w.scores[k];
    try {
      out.score = backend_.fine_score(pf, src_list_[w.image], pils_[w.image], frame.ts);
    } catch (...) {
      out.error = std::current_exception();
      return;
    }
    out.scored = true;
    if (out.score >= BucketScorer::EARLY_STOP) w.stop.reached_at(k);
  }

  const ScanBackend& backend_;
  const fs::path& video_path_;
  const std::vector<SourceItem>& src_list_;
  WholeVideoScan scan_;
  std::vector<double> wanted_;  // frames_to_take_again
  std::vector<image::ImagePtr> taken_;
  std::vector<Handle> grabs_;
  std::vector<std::size_t> sift_grab_;  // per image, the grab of its SIFT frame
  std::vector<Handle> checks_;
  std::vector<double> check_scores_;
  std::vector<image::ImagePtr> pils_;  // template sources, set when windows are queued
  std::vector<std::vector<std::unique_ptr<FineWindow>>> windows_;
  std::set<std::pair<std::size_t, std::size_t>> pending_;  // windows not started
  std::size_t in_flight_ = 0;  // windows started and not yet taken
  const std::size_t limit_;
  const CvThreadsGuard cv_threads_;
  // Last: destroyed first, so every task has ended before what it uses goes.
  util::OrderedTasks tasks_;
};

}  // namespace

double rounded_confidence(double score) { return util::round_to(score * 100.0, 1); }

std::vector<double> fine_window_centres(const std::vector<NccCandidate>& cands) {
  std::vector<double> centres;
  if (cands.empty() || cands.front().score >= NCC_THRESHOLD ||
      cands.front().score < FINE_TRIGGER) {
    return centres;
  }
  for (const NccCandidate& c : cands) {
    if (c.score >= FINE_TRIGGER) centres.push_back(c.ts);
  }
  return centres;
}

ScanBackend default_scan_backend() {
  ScanBackend b;
  b.whole_video_scan = [](const std::vector<SourceItem>& src_list, const fs::path& video_path) {
    return parallel_merged_findings_on(src_list, video_path, COARSE_SCALES, 1.0, 720, N_WORKERS,
                                       scan_thread_count());
  };
  b.take_frame_again = [](const fs::path& video_path, double ts) {
    return extract_frame_at(video_path, ts, 720);
  };
  b.sift_hit_score = [](const SourceItem& item, double ts, const image::ImagePtr& frame) {
    std::vector<Frame> one;
    one.push_back(Frame{ts, frame});
    FrameStream stream = FrameStream::from_frames(std::move(one));
    return ncc_scan_batch({item}, stream, COARSE_SCALES).at(item.path).score;
  };
  b.fine_window = [](const SourceItem&, const fs::path& video_path, double center_ts) {
    return window_frames(video_path, center_ts, FINE_WINDOW, FINE_FPS, FINE_HEIGHT);
  };
  b.fine_score = [](const PreparedFrame& pf, const SourceItem& item, const image::ImagePtr& pil,
                    double) { return frame_ncc(pf, pil, item.width, item.height, FINE_SCALES); };
  return b;
}

std::map<fs::path, NccResult> match_images_ncc_batch_with(
    const ScanBackend& backend, const std::vector<fs::path>& src_paths, const fs::path& video_path,
    const ProgressCallback& progress_cb) {
  setup();
  if (src_paths.empty()) return {};
  const auto report = [&](double fraction) {
    if (progress_cb) progress_cb(fraction, std::string());
  };
  report(0.0);

  // The verdicts decided in this call; `result_order` keeps the order in which
  // paths first got one, the order in which they are written to the cache.
  std::map<fs::path, NccResult> results;
  std::vector<fs::path> result_order;
  const auto set_result = [&](const fs::path& p, NccResult verdict) {
    if (results.insert_or_assign(p, std::move(verdict)).second) result_order.push_back(p);
  };

  // Texture: images without texture are never searched. Each file is read
  // once; the digest of the bytes decoded here names its verdict, so a file
  // replaced during the call cannot lend its new bytes to this verdict. When a
  // path is given twice, the bytes of its searched (textured) image count.
  std::vector<fs::path> textured_paths;
  std::map<fs::path, image::ImagePtr> prepared;
  std::map<fs::path, std::string> digests;
  for (const fs::path& p : src_paths) {
    LoadedSource src = load_source_with_digest(p);
    if (has_texture(src.image->mat())) {
      textured_paths.push_back(p);
      prepared[p] = std::move(src.image);
      digests[p] = std::move(src.bytes_md5);
    } else {
      set_result(p, NccResult{});
      if (!prepared.contains(p)) digests[p] = std::move(src.bytes_md5);
    }
  }
  if (textured_paths.empty()) return results;

  // Result cache: a stored verdict is final. Each image's key is formed once,
  // here, and serves both the look-up and the write.
  std::map<fs::path, std::string> keys;
  for (const fs::path& p : src_paths) {
    if (!keys.contains(p)) keys.emplace(p, result_key_for_digest(video_path, digests.at(p)));
  }
  std::map<fs::path, NccResult> cached_results;
  std::vector<fs::path> uncached_paths;
  for (const fs::path& p : textured_paths) {
    if (std::optional<NccResult> hit = load_result_cache(keys.at(p))) {
      cached_results[p] = std::move(*hit);
    } else {
      uncached_paths.push_back(p);
    }
  }
  const auto combine = [&] {
    std::map<fs::path, NccResult> combined;
    for (const fs::path& p : src_paths) {
      if (combined.contains(p)) continue;
      auto c = cached_results.find(p);
      combined[p] = c != cached_results.end() ? c->second : results.at(p);
    }
    return combined;
  };
  if (uncached_paths.empty()) return combine();

  std::vector<SourceItem> src_list;
  for (const fs::path& p : uncached_paths) {
    const image::ImagePtr& img = prepared.at(p);
    src_list.push_back(SourceItem{p, img->mat(), img->width(), img->height()});
  }

  // What follows the whole-video scan runs side by side (SecondHalf) and is
  // taken here step by step, in the order of the steps below.
  SecondHalf work(backend, video_path, src_list, backend.whole_video_scan(src_list, video_path),
                  backend.threads > 0 ? backend.threads : scan_thread_count());
  work.take_frames_again();
  const WholeVideoScan& scan = work.scan();
  report(0.6);

  // SIFT hits count only when the correlation on their frame confirms them.
  std::vector<std::size_t> needs_ncc_coarse;  // in src_list
  const auto by_candidates = [&](std::size_t i) {
    needs_ncc_coarse.push_back(i);
    work.queue_windows(i);
  };
  for (std::size_t i = 0; i < src_list.size(); ++i) {
    const fs::path& p = src_list[i].path;
    const SiftBest& sift = scan.sift_best.at(p);
    if (!HAS_SIFT() || scan.src_n_kp.at(p) < SIFT_MIN_KP) {
      by_candidates(i);
    } else if (sift.inliers >= SIFT_MATCH_KP && sift.frame) {
      const double ncc_val = work.sift_hit_score(i);
      if (ncc_val >= NCC_THRESHOLD) {
        set_result(p, NccResult{true, rounded_confidence(ncc_val), sift.ts, sift.frame});
      } else {
        by_candidates(i);
      }
    } else {
      by_candidates(i);
    }
  }
  report(0.65);

  // Coarse decision; candidates that came close are queued for the fine re-scan.
  struct QueuedWindow {
    std::size_t image;  // in src_list
    std::size_t nth;    // among the image's windows
  };
  std::set<fs::path> not_cached;
  std::vector<QueuedWindow> needs_ncc_targeted;
  for (const std::size_t i : needs_ncc_coarse) {
    const fs::path& p = src_list[i].path;
    const std::vector<NccCandidate>& cands = scan.ncc_cands.at(p);
    if (cands.empty()) {
      set_result(p, NccResult{});
      continue;
    }
    const NccCandidate& best = cands.front();
    if (best.score >= NCC_THRESHOLD) {
      set_result(p, NccResult{true, rounded_confidence(best.score), best.ts, best.frame});
      // A match whose frame could not be taken again is returned but not
      // stored, so a passing failure of that grab is not kept for good.
      if (!best.frame) not_cached.insert(p);
    } else if (best.score >= FINE_TRIGGER) {
      const std::size_t n = fine_window_centres(cands).size();
      for (std::size_t nth = 0; nth < n; ++nth) needs_ncc_targeted.push_back({i, nth});
    } else {
      set_result(p, NccResult{false, rounded_confidence(best.score), std::nullopt, nullptr});
    }
  }

  // Fine re-scan, in queue order: a later window of an image replaces its
  // verdict when its score reaches the verdict's rounded confidence.
  const std::size_t n_windows = needs_ncc_targeted.size();
  for (std::size_t k = 1; k <= n_windows; ++k) {
    const QueuedWindow& q = needs_ncc_targeted[k - 1];
    const fs::path& p = src_list[q.image].path;
    const NccBest fine = work.fine_window(q.image, q.nth);
    auto r = results.find(p);
    const double prev_ncc = r != results.end() ? r->second.conf / 100.0 : 0.0;
    if (fine.score >= prev_ncc) {
      set_result(p, NccResult{fine.score >= NCC_THRESHOLD, rounded_confidence(fine.score), fine.ts,
                              fine.frame});
    }
    report(0.65 + (0.35 * static_cast<double>(k)) /
                      static_cast<double>(std::max<std::size_t>(n_windows, 1)));
  }

  for (const fs::path& p : uncached_paths) {
    if (!results.contains(p)) set_result(p, NccResult{});
  }

  for (const fs::path& p : result_order) {
    if (not_cached.contains(p)) continue;
    const NccResult& verdict = results.at(p);
    save_result_cache(keys.at(p), verdict.matched, verdict.conf, verdict.ts, verdict.frame);
  }
  return combine();
}

}  // namespace detail

std::map<std::filesystem::path, NccResult> match_images_ncc_batch(
    const std::vector<std::filesystem::path>& src_paths, const std::filesystem::path& video_path,
    const ProgressCallback& progress_cb) {
  return detail::match_images_ncc_batch_with(detail::default_scan_backend(), src_paths, video_path,
                                             progress_cb);
}

}  // namespace veltrano::precise

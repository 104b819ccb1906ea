#include "precise/scan.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "precise/batch_driver.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "precise/frame_streams.h"
#include "precise/result_cache.h"
#include "precise/source_prep.h"
#include "precise/video_scan.h"
#include "util/number_text.h"

namespace veltrano::precise {
namespace detail {
namespace {

namespace fs = std::filesystem;

// Half the length of a fine re-scan window, in seconds.
constexpr double FINE_WINDOW = 3.0;

const SourceItem& first_item(const std::vector<SourceItem>& src_list, const fs::path& p) {
  for (const SourceItem& item : src_list) {
    if (item.path == p) return item;
  }
  throw std::logic_error("no prepared image for " + p.string());
}

// The fine re-scan windows of one image, in the order they were queued, and
// the verdict they leave (starting from the one the coarse steps left).
struct FineGroup {
  const SourceItem* item = nullptr;
  std::vector<double> centers;
  std::optional<NccResult> verdict;
};

// Runs one window of a group and applies the fine decision to its verdict.
void run_fine_window(const ScanBackend& backend, const fs::path& video_path, FineGroup& group,
                     double center_ts) {
  const NccBest fine = backend.fine_window(*group.item, video_path, center_ts);
  const double prev_ncc = group.verdict ? group.verdict->conf / 100.0 : 0.0;
  if (fine.score >= prev_ncc) {
    group.verdict =
        NccResult{fine.score >= NCC_THRESHOLD, rounded_confidence(fine.score), fine.ts, fine.frame};
  }
}

// Runs every group's windows, each group's in order, the groups side by side on
// up to `threads` worker threads. Calls `window_done` on the calling thread once
// per finished window, in completion order. Throws the error of the earliest
// failing group (after every running window has ended) or of `window_done`.
void run_fine_groups(const ScanBackend& backend, const fs::path& video_path,
                     std::vector<FineGroup>& groups, int threads,
                     const std::function<void()>& window_done) {
  if (threads <= 1 || groups.size() <= 1) {
    for (FineGroup& g : groups) {
      for (double c : g.centers) {
        run_fine_window(backend, video_path, g, c);
        window_done();
      }
    }
    return;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next_group = 0;
  std::size_t windows_done = 0;
  std::size_t workers_left = 0;
  bool stop = false;
  std::vector<std::exception_ptr> errors(groups.size());

  const auto work = [&] {
    for (;;) {
      std::size_t g = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || next_group >= groups.size()) break;
        g = next_group++;
      }
      try {
        for (double c : groups[g].centers) {
          run_fine_window(backend, video_path, groups[g], c);
          std::lock_guard<std::mutex> lock(mutex);
          ++windows_done;
          changed.notify_all();
          if (stop) break;
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        errors[g] = std::current_exception();
        stop = true;
        changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    --workers_left;
    changed.notify_all();
  };

  const std::size_t n_threads = std::min(static_cast<std::size_t>(threads), groups.size());
  std::vector<std::thread> pool;
  std::exception_ptr report_error;
  {
    const CvThreadsGuard cv_threads(worker_cv_threads(static_cast<int>(n_threads)));
    workers_left = n_threads;
    for (std::size_t i = 0; i < n_threads; ++i) pool.emplace_back(work);
    std::size_t reported = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return windows_done > reported || workers_left == 0 || stop; });
      const std::size_t target = windows_done;
      const bool finished = workers_left == 0;
      const bool failed = stop;
      lock.unlock();
      if (failed) break;
      try {
        for (; reported < target; ++reported) window_done();
      } catch (...) {
        report_error = std::current_exception();
        std::lock_guard<std::mutex> relock(mutex);
        stop = true;
        break;
      }
      if (finished) break;
    }
    for (std::thread& t : pool) t.join();
  }
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  if (report_error) std::rethrow_exception(report_error);
}

}  // namespace

double rounded_confidence(double score) { return util::round_to(score * 100.0, 1); }

ScanBackend default_scan_backend() {
  ScanBackend b;
  b.whole_video_scan = [](const std::vector<SourceItem>& src_list, const fs::path& video_path) {
    return parallel_merged_scan(src_list, video_path, COARSE_SCALES, 1.0, 720);
  };
  b.sift_hit_score = [](const SourceItem& item, double ts, const image::ImagePtr& frame) {
    std::vector<Frame> one;
    one.push_back(Frame{ts, frame});
    FrameStream stream = FrameStream::from_frames(std::move(one));
    return ncc_scan_batch({item}, stream, COARSE_SCALES).at(item.path).score;
  };
  b.fine_window = [](const SourceItem& item, const fs::path& video_path, double center_ts) {
    FrameStream stream = iter_window(video_path, center_ts, FINE_WINDOW, FINE_FPS, FINE_HEIGHT);
    return ncc_scan_batch({item}, stream, FINE_SCALES).at(item.path);
  };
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

  // Texture: images without texture are never searched.
  std::map<fs::path, NccResult> results;
  std::vector<fs::path> textured_paths;
  std::map<fs::path, image::ImagePtr> prepared;
  for (const fs::path& p : src_paths) {
    image::ImagePtr img = load_source(p);
    if (has_texture(img->mat())) {
      textured_paths.push_back(p);
      prepared[p] = std::move(img);
    } else {
      results[p] = NccResult{};
    }
  }
  if (textured_paths.empty()) return results;

  // Result cache: a stored verdict is final. Each image's key is computed once
  // and reused for the write, so a verdict belongs to the bytes looked up.
  std::map<fs::path, std::string> keys;
  const auto key_of = [&](const fs::path& p) -> const std::string& {
    auto it = keys.find(p);
    if (it == keys.end()) it = keys.emplace(p, result_key(video_path, p)).first;
    return it->second;
  };
  std::map<fs::path, NccResult> cached_results;
  std::vector<fs::path> uncached_paths;
  for (const fs::path& p : textured_paths) {
    if (std::optional<NccResult> hit = load_result_cache(key_of(p))) {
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

  const WholeVideoScan scan = backend.whole_video_scan(src_list, video_path);
  report(0.6);

  // SIFT hits count only when the correlation on their frame confirms them.
  std::vector<const SourceItem*> needs_ncc_coarse;
  if (HAS_SIFT()) {
    for (const SourceItem& item : src_list) {
      const fs::path& p = item.path;
      const SiftBest& sift = scan.sift_best.at(p);
      if (scan.src_n_kp.at(p) < SIFT_MIN_KP) {
        needs_ncc_coarse.push_back(&item);
      } else if (sift.inliers >= SIFT_MATCH_KP && sift.frame) {
        const double ncc_val = backend.sift_hit_score(first_item(src_list, p), sift.ts, sift.frame);
        if (ncc_val >= NCC_THRESHOLD) {
          results[p] = NccResult{true, rounded_confidence(ncc_val), sift.ts, sift.frame};
        } else {
          needs_ncc_coarse.push_back(&item);
        }
      } else {
        needs_ncc_coarse.push_back(&item);
      }
    }
  } else {
    for (const SourceItem& item : src_list) needs_ncc_coarse.push_back(&item);
  }
  report(0.65);

  // Coarse decision; candidates that came close are queued for the fine re-scan.
  std::set<fs::path> not_cached;
  std::vector<std::pair<fs::path, double>> needs_ncc_targeted;
  for (const SourceItem* item : needs_ncc_coarse) {
    const fs::path& p = item->path;
    const std::vector<NccCandidate>& cands = scan.ncc_cands.at(p);
    if (cands.empty()) {
      results[p] = NccResult{};
      continue;
    }
    const NccCandidate& best = cands.front();
    if (best.score >= NCC_THRESHOLD) {
      results[p] = NccResult{true, rounded_confidence(best.score), best.ts, best.frame};
      // A match whose frame could not be taken again is returned but not
      // stored, so a passing failure of that grab is not kept for good.
      if (!best.frame) not_cached.insert(p);
    } else if (best.score >= FINE_TRIGGER) {
      for (const NccCandidate& c : cands) {
        if (c.score >= FINE_TRIGGER) needs_ncc_targeted.emplace_back(p, c.ts);
      }
    } else {
      results[p] = NccResult{false, rounded_confidence(best.score), std::nullopt, nullptr};
    }
  }

  // Fine re-scan: each image's windows in queue order, images side by side.
  std::vector<FineGroup> groups;
  std::map<fs::path, std::size_t> group_of;
  for (const auto& [p, center] : needs_ncc_targeted) {
    auto it = group_of.find(p);
    if (it == group_of.end()) {
      it = group_of.emplace(p, groups.size()).first;
      FineGroup g;
      g.item = &first_item(src_list, p);
      auto r = results.find(p);
      if (r != results.end()) g.verdict = r->second;
      groups.push_back(std::move(g));
    }
    groups[it->second].centers.push_back(center);
  }
  const std::size_t n_windows = needs_ncc_targeted.size();
  std::size_t k = 0;
  run_fine_groups(backend, video_path, groups, resolve_worker_count(backend.fine_workers), [&] {
    ++k;
    report(0.65 + (0.35 * static_cast<double>(k)) /
                      static_cast<double>(std::max<std::size_t>(n_windows, 1)));
  });
  for (const FineGroup& g : groups) {
    if (g.verdict) results[g.item->path] = *g.verdict;
  }

  for (const fs::path& p : uncached_paths) {
    if (!results.contains(p)) results[p] = NccResult{};
  }

  for (const auto& [p, verdict] : results) {
    if (not_cached.contains(p)) continue;
    save_result_cache(key_of(p), verdict.matched, verdict.conf, verdict.ts, verdict.frame);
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

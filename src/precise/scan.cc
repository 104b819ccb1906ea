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

// The fine re-scan windows of one image, in the order they were queued (each
// with its place in the whole queue), and the verdict they leave (starting
// from the one the coarse steps left).
struct FineGroup {
  const SourceItem* item = nullptr;
  std::vector<std::pair<std::size_t, double>> windows;  // (queue position, centre)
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

// Runs the `n_windows` queued windows with the outcome of running them one
// after another in queue order, calling `window_done` after each: each group's
// windows run in order, the groups side by side on up to `threads` worker
// threads. `window_done` is called on the calling thread for queue positions
// 1, 2, ... as soon as every window up to that position has succeeded. The
// error raised is the one the queue order meets first: a window's, or that of
// `window_done` after an earlier window; windows later in the queue than a
// failure are not started, and every running window ends before this returns.
void run_fine_groups(const ScanBackend& backend, const fs::path& video_path,
                     std::vector<FineGroup>& groups, std::size_t n_windows, int threads,
                     const std::function<void()>& window_done) {
  if (threads <= 1 || groups.size() <= 1) {
    std::vector<std::pair<FineGroup*, double>> queue(n_windows);
    for (FineGroup& g : groups) {
      for (const auto& [q, c] : g.windows) queue[q] = {&g, c};
    }
    for (const auto& [g, c] : queue) {
      run_fine_window(backend, video_path, *g, c);
      window_done();
    }
    return;
  }

  enum class WindowState { pending, done, failed };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WindowState> state(n_windows, WindowState::pending);
  std::vector<std::exception_ptr> errors(n_windows);
  std::size_t limit = n_windows;  // windows from this queue position on are not started
  bool abort = false;
  std::size_t next_group = 0;

  // Groups are handed out in the order of their first window, so once a group
  // starts at or past the limit every later one does too.
  const auto work = [&] {
    for (;;) {
      std::size_t g = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        if (abort || next_group >= groups.size()) return;
        if (groups[next_group].windows.front().first >= limit) return;
        g = next_group++;
      }
      for (const auto& [q, c] : groups[g].windows) {
        {
          const std::lock_guard<std::mutex> lock(mutex);
          if (abort || q >= limit) break;
        }
        std::exception_ptr error;
        try {
          run_fine_window(backend, video_path, groups[g], c);
        } catch (...) {
          error = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        if (error) {
          state[q] = WindowState::failed;
          errors[q] = error;
          limit = std::min(limit, q);
        } else {
          state[q] = WindowState::done;
        }
        changed.notify_all();
        if (error) break;
      }
    }
  };

  const std::size_t n_threads = std::min(static_cast<std::size_t>(threads), groups.size());
  std::vector<std::thread> pool;
  std::exception_ptr error;
  {
    const CvThreadsGuard cv_threads(worker_cv_threads(static_cast<int>(n_threads)));
    for (std::size_t i = 0; i < n_threads; ++i) pool.emplace_back(work);
    for (std::size_t k = 0; k < n_windows; ++k) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return state[k] != WindowState::pending; });
        if (state[k] == WindowState::failed) {
          error = errors[k];
          abort = true;
          break;
        }
      }
      try {
        window_done();
      } catch (...) {
        error = std::current_exception();
        const std::lock_guard<std::mutex> lock(mutex);
        abort = true;
        break;
      }
    }
    for (std::thread& t : pool) t.join();
  }
  if (error) std::rethrow_exception(error);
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
          set_result(p, NccResult{true, rounded_confidence(ncc_val), sift.ts, sift.frame});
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
      for (const NccCandidate& c : cands) {
        if (c.score >= FINE_TRIGGER) needs_ncc_targeted.emplace_back(p, c.ts);
      }
    } else {
      set_result(p, NccResult{false, rounded_confidence(best.score), std::nullopt, nullptr});
    }
  }

  // Fine re-scan: each image's windows in queue order, images side by side.
  std::vector<FineGroup> groups;
  std::map<fs::path, std::size_t> group_of;
  const std::size_t n_windows = needs_ncc_targeted.size();
  for (std::size_t q = 0; q < n_windows; ++q) {
    const auto& [p, center] = needs_ncc_targeted[q];
    auto it = group_of.find(p);
    if (it == group_of.end()) {
      it = group_of.emplace(p, groups.size()).first;
      FineGroup g;
      g.item = &first_item(src_list, p);
      auto r = results.find(p);
      if (r != results.end()) g.verdict = r->second;
      groups.push_back(std::move(g));
    }
    groups[it->second].windows.emplace_back(q, center);
  }
  std::size_t k = 0;
  const auto window_done = [&] {
    ++k;
    report(0.65 + (0.35 * static_cast<double>(k)) /
                      static_cast<double>(std::max<std::size_t>(n_windows, 1)));
  };
  const int fine_threads = backend.fine_workers > 0 ? backend.fine_workers : scan_thread_count();
  run_fine_groups(backend, video_path, groups, n_windows, fine_threads, window_done);
  for (const FineGroup& g : groups) {
    if (g.verdict) set_result(g.item->path, *g.verdict);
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

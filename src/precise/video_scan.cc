#include "precise/video_scan.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "image/grey.h"
#include "media/ff.h"
#include "media/task_pool.h"
#include "media/tool_run.h"
#include "precise/engine_setup.h"
#include "precise/frame_streams.h"
#include "precise/sift_verify.h"
#include "precise/source_prep.h"
#include "util/process.h"
#include "util/processors.h"
#include "util/temp_dir.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;

// The running state of one source in a scan that tests SIFT and correlation.
struct SourceState {
  SiftTs sift;
  BucketScorer scorer;
};

// What changed for a source on one frame.
struct FrameOutcome {
  bool sift_rose = false;
  bool overall_rose = false;
};

// Whether a source is tested by SIFT on a frame: SIFT is available, the source
// has SIFT_MIN_KP keypoints and the frame has descriptors.
bool sift_applies(const SiftDescription& src, const SiftDescription& frm) {
  return HAS_SIFT() && src.keypoints.size() >= static_cast<std::size_t>(SIFT_MIN_KP) &&
         !frm.descriptors.empty();
}

// The per-frame work of the scans that test both SIFT and correlation: the SIFT
// test (when SIFT is available, the source has SIFT_MIN_KP keypoints and the
// frame has descriptors), then, unless the source has reached 0.99, its best
// score over the scales entered into its bucket and overall bests.
FrameOutcome scan_source_on_frame(const PreparedFrame& pf, int bkt, double ts,
                                  const SiftDescription& frm, const SiftDescription& src,
                                  const image::ImagePtr& src_pil, const SourceItem& item,
                                  std::span<const double> scales, SourceState& st) {
  FrameOutcome out;
  if (sift_applies(src, frm)) {
    const int n = sift_inliers(src, frm);
    if (n > st.sift.inliers) {
      st.sift = SiftTs{n, ts};
      out.sift_rose = true;
    }
  }
  if (st.scorer.saturated()) return out;
  const double score = frame_ncc(pf, src_pil, item.width, item.height, scales);
  out.overall_rose = st.scorer.add(bkt, score, ts);
  return out;
}

SiftDescription describe_frame(const SiftDescribeFn& describe, const cv::Mat& gray_u8) {
  if (!HAS_SIFT()) return {};
  return describe(gray_u8);
}

}  // namespace

int default_worker_count() { return std::min(util::machine_processors(), 4); }

int resolve_worker_count(int n_workers) {
  return n_workers > 0 ? n_workers : default_worker_count();
}

int worker_cv_threads(int workers) {
  return std::max(1, util::usable_processors() / std::max(1, workers));
}

CvThreadsGuard::CvThreadsGuard(int threads) : previous_(cv::getNumThreads()) {
  cv::setNumThreads(threads);
}

CvThreadsGuard::~CvThreadsGuard() { cv::setNumThreads(previous_); }

ChunkResult frames_scan_worker(const FramesScanArgs& args) {
  const SiftDescribeFn describe = make_sift_describe();
  ChunkResult result;
  std::map<fs::path, SourceState> state;
  for (const SourceItem& item : args.src_list) state[item.path] = SourceState{};
  for (const FrameItem& fi : args.frame_items) {
    const image::ImagePtr frame = image::decode_image(fi.path);
    const PreparedFrame pf = prepare_frame(frame);
    const int bkt = time_bucket(fi.ts);
    const SiftDescription frm = describe_frame(describe, pf.gray_u8);
    for (const SourceItem& item : args.src_list) {
      if (args.candidate_sets && !args.candidate_sets->at(item.path).contains(fi.ts)) continue;
      scan_source_on_frame(pf, bkt, fi.ts, frm, args.src_sift.at(item.path),
                           args.src_pils.at(item.path), item, args.ncc_scales, state[item.path]);
    }
  }
  for (const SourceItem& item : args.src_list) {
    const SourceState& st = state[item.path];
    result.sift_best[item.path] = st.sift;
    result.bkt_best[item.path] = st.scorer.buckets();
    result.ncc_overall[item.path] = st.scorer.overall();
  }
  return result;
}

std::vector<std::span<const FrameItem>> chunk_frame_items(const std::vector<FrameItem>& items,
                                                          int n_workers) {
  const std::size_t n = items.size();
  const std::size_t workers = static_cast<std::size_t>(std::max(1, n_workers));
  const std::size_t chunk_size = (n + workers - 1) / workers;
  std::vector<std::span<const FrameItem>> chunks;
  chunks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    const std::size_t begin = std::min(n, i * chunk_size);
    const std::size_t end = std::min(n, (i + 1) * chunk_size);
    chunks.emplace_back(items.data() + begin, end - begin);
  }
  return chunks;
}

MergedScan merge_chunk_results(const std::vector<ChunkResult>& chunks,
                               const std::vector<SourceItem>& src_list) {
  MergedScan merged;
  for (const SourceItem& item : src_list) {
    merged.sift[item.path] = SiftTs{};
    merged.buckets[item.path];
  }
  for (const ChunkResult& chunk : chunks) {
    for (const SourceItem& item : src_list) {
      const SiftTs& cs = chunk.sift_best.at(item.path);
      SiftTs& ms = merged.sift[item.path];
      if (cs.inliers > ms.inliers) ms = cs;
      BucketTable& table = merged.buckets[item.path];
      for (const auto& [bkt, value] : chunk.bkt_best.at(item.path)) {
        auto it = std::find_if(table.begin(), table.end(),
                               [bkt = bkt](const auto& e) { return e.first == bkt; });
        if (it == table.end()) {
          if (value.score > 0.0) table.emplace_back(bkt, value);
        } else if (value.score > it->second.score) {
          it->second = value;
        }
      }
    }
  }
  return merged;
}

std::vector<double> frames_to_take_again(const MergedScan& merged) {
  std::vector<double> wanted;
  const auto want = [&](double ts) {
    if (std::find(wanted.begin(), wanted.end(), ts) == wanted.end()) wanted.push_back(ts);
  };
  for (const auto& [p, s] : merged.sift) {
    if (s.inliers >= SIFT_MATCH_KP) want(s.ts);
  }
  for (const auto& [p, table] : merged.buckets) {
    const std::vector<NccCandidate> cands = top_candidates(table, nullptr);
    if (!cands.empty()) want(cands.front().ts);
  }
  return wanted;
}

WholeVideoScan finish_merged_scan(const MergedScan& merged, const std::vector<SourceItem>& src_list,
                                  const std::map<fs::path, int>& src_n_kp, const FrameGrab& grab) {
  WholeVideoScan out;
  for (const SourceItem& item : src_list) {
    // A path listed twice has the same merged values: take its frames once.
    if (out.sift_best.contains(item.path)) continue;
    const SiftTs& s = merged.sift.at(item.path);
    image::ImagePtr sift_frame;
    if (s.inliers >= SIFT_MATCH_KP) sift_frame = grab(s.ts);
    out.sift_best[item.path] = SiftBest{s.inliers, s.ts, sift_frame};

    const BucketTable& table = merged.buckets.at(item.path);
    std::vector<NccCandidate> cands = top_candidates(table, nullptr);
    if (!cands.empty()) cands.front().frame = grab(cands.front().ts);
    out.ncc_cands[item.path] = std::move(cands);
    out.src_n_kp[item.path] = src_n_kp.at(item.path);
  }
  return out;
}

image::ImagePtr extract_frame_at(const fs::path& video_path, double ts, int height) {
  try {
    const double t0 = std::max(0.0, ts - 0.5);
    FrameStream stream = iter_segment(video_path, t0, 1.0, 2.0, height);
    image::ImagePtr best;
    double best_diff = 0.0;
    while (std::optional<Frame> f = stream.next()) {
      const double diff = std::fabs(f->ts - ts);
      if (!best || diff < best_diff) {
        best = f->image;
        best_diff = diff;
      }
    }
    return best;
  } catch (const FrameStreamError& e) {
    // A stopped ffmpeg says nothing about the frame: no verdict may rest on
    // its absence.
    if (e.stopped()) throw;
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

WholeVideoScan merged_sift_ncc_scan(const std::vector<SourceItem>& src_list, FrameStream& frames,
                                    std::span<const double> ncc_scales) {
  struct Held {
    SiftDescription sift;
    image::ImagePtr pil;
    SourceState state;
    image::ImagePtr sift_frame;
    image::ImagePtr overall_frame;
  };
  std::map<fs::path, Held> held;
  WholeVideoScan out;
  for (const SourceItem& item : src_list) {
    SiftDescription d = sift_describe(item.gray);
    out.src_n_kp[item.path] = static_cast<int>(d.keypoints.size());
    held[item.path] = Held{std::move(d), source_image(item), {}, {}, {}};
  }
  while (std::optional<Frame> f = frames.next()) {
    const PreparedFrame pf = prepare_frame(f->image);
    const int bkt = time_bucket(f->ts);
    const SiftDescription frm = HAS_SIFT() ? sift_describe(pf.gray_u8) : SiftDescription{};
    for (const SourceItem& item : src_list) {
      Held& h = held[item.path];
      const FrameOutcome o =
          scan_source_on_frame(pf, bkt, f->ts, frm, h.sift, h.pil, item, ncc_scales, h.state);
      if (o.sift_rose) h.sift_frame = f->image;
      if (o.overall_rose) h.overall_frame = f->image;
    }
  }
  for (const SourceItem& item : src_list) {
    const Held& h = held[item.path];
    out.sift_best[item.path] =
        SiftBest{h.state.sift.inliers, h.state.sift.ts, h.state.sift.inliers > 0 ? h.sift_frame : nullptr};
    out.ncc_cands[item.path] = top_candidates(h.state.scorer.buckets(), h.overall_frame);
  }
  return out;
}

WholeVideoScan merged_sift_ncc_scan(const std::vector<SourceItem>& src_list,
                                    const fs::path& video_path, std::span<const double> ncc_scales,
                                    double fps, int height) {
  FrameStream frames = iter_frames(video_path, fps, height);
  return merged_sift_ncc_scan(src_list, frames, ncc_scales);
}

namespace {

// What the frame tasks of the threaded scan leave for one frame and source:
// the SIFT inlier count (when tested), the correlation score (when scored) or
// the correlation's error. A correlation may run on a frame after its chunk
// reached 0.99 for the source, where the chunk's own scan would not run it, so
// its error is judged only once every earlier frame is known.
struct FrameSourceScore {
  bool sift_tested = false;
  int inliers = 0;
  bool scored = false;
  double ncc = 0.0;
  std::exception_ptr ncc_error;
};

// What the frame tasks leave for one frame: per source as above, and the
// error that ends the chunk's own scan at this frame whatever the other
// frames gave (decoding, the frame's SIFT description or a SIFT test), raised
// after the correlation errors of the sources before `error_source`.
struct FrameWork {
  std::vector<FrameSourceScore> sources;
  std::exception_ptr error;
  std::size_t error_source = 0;
};

void lower_to(std::atomic<std::size_t>& value, std::size_t k) {
  std::size_t cur = value.load();
  while (k < cur && !value.compare_exchange_weak(cur, k)) {
  }
}

}  // namespace

int scan_thread_count() { return std::min(util::usable_processors(), MAX_SCAN_THREADS); }

std::vector<ChunkResult> scan_chunks(const std::vector<FrameItem>& frame_items,
                                     const std::vector<std::span<const FrameItem>>& chunks,
                                     const std::vector<SourceItem>& src_list,
                                     const std::map<fs::path, SiftDescription>& src_sift,
                                     const std::map<fs::path, image::ImagePtr>& src_pils,
                                     std::span<const double> ncc_scales, int threads,
                                     const CorrelateFn& correlate) {
  const std::size_t n_frames = frame_items.size();
  const std::size_t n_src = src_list.size();
  std::vector<std::size_t> chunk_of(n_frames);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t k = 0; k < chunks[c].size(); ++k) {
      chunk_of[static_cast<std::size_t>(chunks[c].data() - frame_items.data()) + k] = c;
    }
  }
  // Per chunk and source, the first frame index that reached 0.99.
  std::vector<std::atomic<std::size_t>> first_saturated(chunks.size() * std::max<std::size_t>(n_src, 1));
  for (auto& a : first_saturated) a.store(n_frames);
  std::vector<FrameWork> work(n_frames,
                              FrameWork{std::vector<FrameSourceScore>(n_src), nullptr, 0});
  // Frames are handed out one by one in time order, never from `limit` on.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> limit{n_frames};

  std::mutex error_mutex;
  std::exception_ptr detector_error;
  const auto score_frame = [&](const SiftDescribeFn& describe, std::size_t k) {
    FrameWork& fw = work[k];
    std::size_t i = 0;
    try {
      const FrameItem& fi = frame_items[k];
      const PreparedFrame pf = prepare_frame(image::decode_image(fi.path));
      const SiftDescription frm = describe_frame(describe, pf.gray_u8);
      const std::size_t c = chunk_of[k];
      for (; i < n_src; ++i) {
        const SourceItem& item = src_list[i];
        FrameSourceScore& out = fw.sources[i];
        const SiftDescription& src = src_sift.at(item.path);
        if (sift_applies(src, frm)) {
          out.sift_tested = true;
          out.inliers = sift_inliers(src, frm);
        }
        std::atomic<std::size_t>& sat = first_saturated[c * n_src + i];
        if (sat.load() < k) continue;
        try {
          const image::ImagePtr& pil = src_pils.at(item.path);
          out.ncc = correlate ? correlate(pf, item, pil, fi.ts)
                              : frame_ncc(pf, pil, item.width, item.height, ncc_scales);
        } catch (...) {
          out.ncc_error = std::current_exception();
          lower_to(limit, k + 1);
          continue;
        }
        out.scored = true;
        if (out.ncc >= BucketScorer::EARLY_STOP) lower_to(sat, k);
      }
    } catch (...) {
      fw.error = std::current_exception();
      fw.error_source = i;
      lower_to(limit, k + 1);
    }
  };
  const auto run = [&] {
    SiftDescribeFn describe;
    try {
      describe = make_sift_describe();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(error_mutex);
      if (!detector_error) detector_error = std::current_exception();
      limit = 0;
      return;
    }
    // A frame once handed out is always scored, so every frame before a
    // failing one has run when the pool ends.
    for (;;) {
      std::size_t k = next.load();
      do {
        if (k >= limit.load()) return;
      } while (!next.compare_exchange_weak(k, k + 1));
      score_frame(describe, k);
    }
  };

  // The error that ends the scan is the first one, in frame order, that the
  // chunk's own scan meets: a correlation error counts only while its chunk
  // has not reached 0.99 for the source before that frame. After an error
  // that does not count, the hand-out resumes where it stopped.
  std::size_t judged = 0;
  while (judged < n_frames) {
    limit = n_frames;
    {
      const std::size_t n_threads =
          std::min(static_cast<std::size_t>(std::max(1, threads)), n_frames - next.load());
      const CvThreadsGuard cv_threads(worker_cv_threads(static_cast<int>(n_threads)));
      std::vector<std::thread> pool;
      for (std::size_t t = 0; t < n_threads; ++t) pool.emplace_back(run);
      for (std::thread& t : pool) t.join();
    }
    if (detector_error) std::rethrow_exception(detector_error);
    const std::size_t handed_out = next.load();
    for (; judged < handed_out; ++judged) {
      const FrameWork& fw = work[judged];
      const std::size_t c = chunk_of[judged];
      const std::size_t ran = fw.error ? fw.error_source : n_src;
      for (std::size_t i = 0; i < ran; ++i) {
        const FrameSourceScore& sc = fw.sources[i];
        if (sc.ncc_error && first_saturated[c * n_src + i].load() > judged) {
          std::rethrow_exception(sc.ncc_error);
        }
      }
      if (fw.error) std::rethrow_exception(fw.error);
    }
  }

  std::vector<ChunkResult> results(chunks.size());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::map<fs::path, SourceState> state;
    for (const SourceItem& item : src_list) state[item.path] = SourceState{};
    const std::size_t first = static_cast<std::size_t>(chunks[c].data() - frame_items.data());
    for (std::size_t k = first; k < first + chunks[c].size(); ++k) {
      const double ts = frame_items[k].ts;
      const int bkt = time_bucket(ts);
      for (std::size_t i = 0; i < n_src; ++i) {
        SourceState& st = state[src_list[i].path];
        const FrameSourceScore& fs_score = work[k].sources[i];
        if (fs_score.sift_tested && fs_score.inliers > st.sift.inliers) {
          st.sift = SiftTs{fs_score.inliers, ts};
        }
        if (st.scorer.saturated()) continue;
        if (!fs_score.scored) throw std::logic_error("a frame was passed over before its source reached 0.99");
        st.scorer.add(bkt, fs_score.ncc, ts);
      }
    }
    for (const SourceItem& item : src_list) {
      const SourceState& st = state[item.path];
      results[c].sift_best[item.path] = st.sift;
      results[c].bkt_best[item.path] = st.scorer.buckets();
      results[c].ncc_overall[item.path] = st.scorer.overall();
    }
  }
  return results;
}

WholeVideoScan parallel_merged_scan(const std::vector<SourceItem>& src_list,
                                    const fs::path& video_path, std::span<const double> ncc_scales,
                                    double fps, int height, int n_workers) {
  return parallel_merged_scan_on(src_list, video_path, ncc_scales, fps, height, n_workers,
                                 scan_thread_count());
}

WholeVideoScan parallel_merged_scan_on(const std::vector<SourceItem>& src_list,
                                       const fs::path& video_path,
                                       std::span<const double> ncc_scales, double fps, int height,
                                       int n_workers, int threads) {
  const int workers = resolve_worker_count(n_workers);
  if (workers == 1) return merged_sift_ncc_scan(src_list, video_path, ncc_scales, fps, height);

  const std::string frame_key = video_frame_key(video_path, fps, height);
  std::optional<util::TempDir> extracted_dir;
  bool from_cache = false;
  std::vector<FrameItem> frame_items;
  // On a frame-cache miss ffmpeg extracts the frames while this thread
  // describes the sources.
  std::thread extraction;
  std::exception_ptr extraction_error;
  if (std::optional<std::vector<FrameItem>> cached = load_frame_cache(frame_key)) {
    frame_items = std::move(*cached);
    from_cache = true;
  } else {
    extracted_dir.emplace("veltrano_scan_");
    const std::vector<std::string> argv = iter_frames_argv(
        video_path, fps, height, (extracted_dir->path() / FRAME_FILE_PATTERN).string());
    extraction = std::thread([&extraction_error, argv] {
      try {
        run_frame_ffmpeg(argv);
      } catch (...) {
        extraction_error = std::current_exception();
      }
    });
  }

  std::map<fs::path, SiftDescription> src_sift;
  std::map<fs::path, int> src_n_kp;
  std::map<fs::path, image::ImagePtr> src_pils;
  try {
    // Each source is described, then its template source made, several
    // sources side by side, each with a detector of its own; the first
    // failure in list order is the one raised.
    const std::size_t n_src = src_list.size();
    std::vector<SiftDescription> described(n_src);
    std::vector<image::ImagePtr> pils(n_src);
    {
      const int n = std::clamp(static_cast<int>(n_src), 1, std::max(1, threads));
      const CvThreadsGuard cv_threads(worker_cv_threads(n));
      media::detail::run_tasks(
          n_src,
          [&](std::size_t i) {
            described[i] = make_sift_describe()(src_list[i].gray);
            pils[i] = source_image(src_list[i]);
          },
          static_cast<std::size_t>(n));
    }
    for (std::size_t i = 0; i < src_list.size(); ++i) {
      const SourceItem& item = src_list[i];
      src_n_kp[item.path] = static_cast<int>(described[i].keypoints.size());
      src_sift[item.path] = std::move(described[i]);
      src_pils[item.path] = std::move(pils[i]);
    }
  } catch (...) {
    if (extraction.joinable()) extraction.join();
    throw;
  }

  if (extraction.joinable()) {
    extraction.join();
    if (extraction_error) std::rethrow_exception(extraction_error);
    const std::vector<fs::path> files = list_frame_files(extracted_dir->path());
    for (std::size_t i = 0; i < files.size(); ++i) {
      frame_items.push_back(FrameItem{static_cast<double>(i) / fps, files[i]});
    }
    save_frame_cache(frame_key, frame_items);
    std::optional<std::vector<FrameItem>> copies = load_frame_cache(frame_key);
    if (copies && !copies->empty()) {
      frame_items = std::move(*copies);
      from_cache = true;
      extracted_dir.reset();
    }
  }

  const std::vector<std::span<const FrameItem>> chunks = chunk_frame_items(frame_items, workers);
  std::vector<ChunkResult> chunk_results;
  try {
    chunk_results =
        scan_chunks(frame_items, chunks, src_list, src_sift, src_pils, ncc_scales, threads);
  } catch (const image::ImageError&) {
    // A cached frame that cannot be decoded would fail every later check of
    // this video: drop the entry so the next check extracts the frames again.
    if (from_cache) drop_frame_cache(frame_key);
    throw;
  }
  extracted_dir.reset();

  const MergedScan merged = merge_chunk_results(chunk_results, src_list);
  // The frames to take again (the same whatever order they are taken in), each
  // by its own short ffmpeg run, as many at once as there are chunks: a grab
  // that fails under load gives a missing frame, not an error. A grab whose
  // ffmpeg was stopped is an error: the first one in the order of `wanted` is
  // raised once every grab has ended.
  const std::vector<double> wanted = frames_to_take_again(merged);
  std::vector<image::ImagePtr> taken(wanted.size());
  {
    std::vector<std::exception_ptr> errors(wanted.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> grabbers;
    const std::size_t n = std::min(wanted.size(), static_cast<std::size_t>(workers));
    for (std::size_t t = 0; t < n; ++t) {
      grabbers.emplace_back([&] {
        for (std::size_t i = next++; i < wanted.size(); i = next++) {
          try {
            taken[i] = extract_frame_at(video_path, wanted[i], height);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        }
      });
    }
    for (std::thread& t : grabbers) t.join();
    for (const std::exception_ptr& error : errors) {
      if (error) std::rethrow_exception(error);
    }
  }
  return finish_merged_scan(merged, src_list, src_n_kp, [&](double ts) {
    const auto it = std::find(wanted.begin(), wanted.end(), ts);
    return it == wanted.end() ? nullptr : taken[static_cast<std::size_t>(it - wanted.begin())];
  });
}

SegmentScanResult chunk_scan_worker(const SegmentScanArgs& args) {
  const fs::path video_path(args.video_path);
  const SiftDescribeFn describe = make_sift_describe();
  std::vector<SourceItem> src_list;
  for (const std::string& text : args.src_paths) {
    const fs::path p(text);
    const image::ImagePtr img = load_source(p);
    src_list.push_back(SourceItem{p, img->mat(), img->width(), img->height()});
  }
  std::map<fs::path, SiftDescription> src_sift;
  std::map<fs::path, image::ImagePtr> src_pils;
  SegmentScanResult result;
  for (const SourceItem& item : src_list) {
    SiftDescription d = describe(item.gray);
    result.src_n_kp[item.path.string()] = static_cast<int>(d.keypoints.size());
    src_sift[item.path] = std::move(d);
    src_pils[item.path] = source_image(item);
  }
  std::map<fs::path, SourceState> state;
  for (const SourceItem& item : src_list) state[item.path] = SourceState{};

  FrameStream frames =
      iter_segment(video_path, args.t_start, args.t_duration, args.fps, args.height);
  while (std::optional<Frame> f = frames.next()) {
    const PreparedFrame pf = prepare_frame(f->image);
    const int bkt = time_bucket(f->ts);
    const SiftDescription frm = describe_frame(describe, pf.gray_u8);
    for (const SourceItem& item : src_list) {
      scan_source_on_frame(pf, bkt, f->ts, frm, src_sift[item.path], src_pils[item.path], item,
                           args.ncc_scales, state[item.path]);
    }
  }
  for (const SourceItem& item : src_list) {
    const std::string key = item.path.string();
    const SourceState& st = state[item.path];
    result.sift_best[key] = st.sift;
    result.bkt_best[key] = st.scorer.buckets();
    result.ncc_overall[key] = st.scorer.overall();
  }
  return result;
}

double get_video_duration(const fs::path& video_path) {
  const std::vector<std::string> argv = {media::FFPROBE(),
                                         "-v",
                                         "quiet",
                                         "-show_entries",
                                         "format=duration",
                                         "-of",
                                         "default=noprint_wrappers=1:nokey=1",
                                         util::media_input_arg(video_path)};
  const util::ProcessResult r = media::run_tool(argv);
  if (r.exit_code != 0) {
    throw std::runtime_error("ffprobe exited with status " + std::to_string(r.exit_code) +
                             " for " + video_path.string());
  }
  std::string text = r.stdout_text;
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  if (text.empty()) throw std::invalid_argument("ffprobe gave no duration");
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) {
    throw std::invalid_argument("ffprobe gave no duration: " + text);
  }
  return value;
}

}  // namespace veltrano::precise::detail

/*
 * Looks for still images in the frames of a video by SIFT inliers and by correlation, and reports
 * per image the best SIFT time and the top time buckets. One chunk means a single pass over a
 * stream on the calling thread. Otherwise frames come as files from a cache or from ffmpeg, tasks
 * score them in whatever order they finish, and the outcomes are replayed in frame order, chunk by
 * chunk, then merged. The merged result carries only times, so the frames it reports are decoded
 * again afterwards. Sources are identified by path throughout, and results are read back under the
 * same paths.
 */
#include "precise/video_scan.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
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
#include "util/ordered_tasks.h"
#include "util/process.h"
#include "util/processors.h"
#include "util/temp_dir.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;

// The running state of one source in a scan that tests SIFT and correlation.
struct SourceState {
  // Starts at 0 inliers, so a frame must give at least 1 to be recorded.
  SiftTs sift;
  // Holds the best score per time bucket and overall, and tells when the source needs no more
  // correlation.
  BucketScorer scorer;
};

// What changed for a source on one frame.
struct FrameOutcome {
  // Set when this frame became the source's best SIFT frame; the serial scan then keeps its image.
  bool sift_rose = false;
  // Set from what the scorer's add returns; the serial scan then keeps this image as the overall
  // best.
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
    // Strictly greater, so the earliest frame wins a tie: counts 12, 15, 15 at 1 s, 2 s and 3 s
    // leave 15 at 2 s.
    if (n > st.sift.inliers) {
      st.sift = SiftTs{n, ts};
      out.sift_rose = true;
    }
  }
  // Only correlation stops here. The SIFT test above still runs on later frames, so a better
  // inlier count can still be found after a near-perfect score.
  if (st.scorer.saturated()) return out;
  const double score = frame_ncc(pf, src_pil, item.width, item.height, scales);
  out.overall_rose = st.scorer.add(bkt, score, ts);
  return out;
}

// Without SIFT this gives an empty description, which makes sift_applies false, so callers need no
// separate test.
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
  // Rounds down but never below 1: 8 usable processors give 2 threads each for 3 workers and 1
  // each for 16. The inner max keeps a worker count of 0 from dividing by zero.
  return std::max(1, util::usable_processors() / std::max(1, workers));
}

// The initializer reads the old setting before the body changes it; the destructor depends on that
// order.
CvThreadsGuard::CvThreadsGuard(int threads) : previous_(cv::getNumThreads()) {
  cv::setNumThreads(threads);
}

CvThreadsGuard::~CvThreadsGuard() { cv::setNumThreads(previous_); }

// Walks the chunk's frames on the calling thread, describing each frame once and reusing that
// description and the prepared frame for the sources. The early stop lives in the state made here,
// so it begins afresh with each chunk. scan_chunks replays the same rules, so a change to the
// order of tests here has to be made there too.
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
      // Timestamps are matched as exact doubles, so the sets must hold the very values of the
      // frame items. A frame left out skips SIFT as well as correlation for that source.
      if (args.candidate_sets && !args.candidate_sets->at(item.path).contains(fi.ts)) continue;
      scan_source_on_frame(pf, bkt, fi.ts, frm, args.src_sift.at(item.path),
                           args.src_pils.at(item.path), item, args.ncc_scales, state[item.path]);
    }
  }
  // Runs even when the chunk has no frames, so every listed path gets an entry;
  // merge_chunk_results reads them with at(), which throws on a missing path.
  for (const SourceItem& item : args.src_list) {
    const SourceState& st = state[item.path];
    result.sift_best[item.path] = st.sift;
    result.bkt_best[item.path] = st.scorer.buckets();
    result.ncc_overall[item.path] = st.scorer.overall();
  }
  return result;
}

// The spans point into `items`, which must outlive them and must not be resized meanwhile.
std::vector<std::span<const FrameItem>> chunk_frame_items(const std::vector<FrameItem>& items,
                                                          int n_workers) {
  const std::size_t n = items.size();
  const std::size_t workers = static_cast<std::size_t>(std::max(1, n_workers));
  // Rounds up: 10 items for 4 workers give size 3 and chunks of 3, 3, 3 and 1.
  const std::size_t chunk_size = (n + workers - 1) / workers;
  std::vector<std::span<const FrameItem>> chunks;
  chunks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // Both ends are capped at n, so surplus chunks come out empty: 5 items for 4 workers give size
    // 2 and chunks of 2, 2, 1 and 0.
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
    // The bare lookup creates an empty table, so a source that never scored still has an entry for
    // scan_of_merge to read with at().
    merged.buckets[item.path];
  }
  for (const ChunkResult& chunk : chunks) {
    for (const SourceItem& item : src_list) {
      const SiftTs& cs = chunk.sift_best.at(item.path);
      SiftTs& ms = merged.sift[item.path];
      // Keeps the earlier chunk on equal counts, and with it the earlier time, as the scan within
      // a chunk does.
      if (cs.inliers > ms.inliers) ms = cs;
      BucketTable& table = merged.buckets[item.path];
      for (const auto& [bkt, value] : chunk.bkt_best.at(item.path)) {
        // Chunks are cut by frame count, not by bucket, so one bucket can hold frames of two
        // neighbouring chunks and must be found again here. The table is searched in sequence
        // because its order of first entry is kept.
        auto it = std::find_if(table.begin(), table.end(),
                               [bkt = bkt](const auto& e) { return e.first == bkt; });
        if (it == table.end()) {
          // A bucket with a score of 0 or less is not entered, so it cannot become a candidate
          // through the merge.
          if (value.score > 0.0) table.emplace_back(bkt, value);
        } else if (value.score > it->second.score) {
          it->second = value;
        }
      }
    }
  }
  return merged;
}

// Both kinds of frame are left null here; put_frames_taken_again fills in the ones that are
// reported.
WholeVideoScan scan_of_merge(const MergedScan& merged, const std::vector<SourceItem>& src_list,
                             const std::map<fs::path, int>& src_n_kp) {
  WholeVideoScan out;
  for (const SourceItem& item : src_list) {
    const SiftTs& s = merged.sift.at(item.path);
    out.sift_best[item.path] = SiftBest{s.inliers, s.ts, nullptr};
    out.ncc_cands[item.path] = top_candidates(merged.buckets.at(item.path), nullptr);
    out.src_n_kp[item.path] = src_n_kp.at(item.path);
  }
  return out;
}

std::vector<double> frames_to_take_again(const WholeVideoScan& scan,
                                         const std::vector<SourceItem>& src_list) {
  std::vector<double> wanted;
  const auto want = [&](double ts) {
    // Exact comparison is enough, since equal times were copied from the same frame item. A source
    // with its SIFT frame and first candidate at 12.0 and another with its candidate at 30.0 give
    // {12.0, 30.0}.
    if (std::find(wanted.begin(), wanted.end(), ts) == wanted.end()) wanted.push_back(ts);
  };
  for (const SourceItem& item : src_list) {
    const SiftBest& s = scan.sift_best.at(item.path);
    if (s.inliers >= SIFT_MATCH_KP) want(s.ts);
    const std::vector<NccCandidate>& cands = scan.ncc_cands.at(item.path);
    if (!cands.empty()) want(cands.front().ts);
  }
  return wanted;
}

// The conditions for calling `grab` must match those of frames_to_take_again:
// parallel_merged_scan_on looks each time up in that list, and a time absent from it would index
// past the end of the taken frames.
void put_frames_taken_again(WholeVideoScan& scan, const std::vector<SourceItem>& src_list,
                            const FrameGrab& grab) {
  std::set<fs::path> done;
  for (const SourceItem& item : src_list) {
    // A path listed twice has the same values: take its frames once.
    if (!done.insert(item.path).second) continue;
    SiftBest& s = scan.sift_best.at(item.path);
    if (s.inliers >= SIFT_MATCH_KP) s.frame = grab(s.ts);
    std::vector<NccCandidate>& cands = scan.ncc_cands.at(item.path);
    if (!cands.empty()) cands.front().frame = grab(cands.front().ts);
  }
}

WholeVideoScan finish_merged_scan(const MergedScan& merged, const std::vector<SourceItem>& src_list,
                                  const std::map<fs::path, int>& src_n_kp, const FrameGrab& grab) {
  WholeVideoScan out = scan_of_merge(merged, src_list, src_n_kp);
  put_frames_taken_again(out, src_list, grab);
  return out;
}

image::ImagePtr extract_frame_at(const fs::path& video_path, double ts, int height) {
  try {
    // The one-second window is centred on ts except near the start: ts 10.0 reads from 9.5, while
    // ts 0.2 reads from 0.0 instead of -0.3.
    const double t0 = std::max(0.0, ts - 0.5);
    FrameStream stream = iter_segment(video_path, t0, 1.0, 2.0, height);
    image::ImagePtr best;
    double best_diff = 0.0;
    while (std::optional<Frame> f = stream.next()) {
      const double diff = std::fabs(f->ts - ts);
      // The first frame is taken whatever its distance, and later ones only when strictly nearer,
      // so the earlier of two equally near frames stays. If no frame arrives, the result is null.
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
  } catch (const media::ToolNotStarted&) {
    // Nor does one that could not be started.
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Keeps the images of the current best frames while the stream runs, so nothing has to be decoded
// again. That is at most two images per source, each replaced when a better frame comes.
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
    // The count must be read before the description is moved into `held` on the next line.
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
      // Follows the same rise that set the SIFT time, so the image and the time always belong to
      // one frame.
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

// What a frame task of the threaded scan leaves for one source: the SIFT
// inlier count (when tested), the correlation score (when scored), or an
// error. A SIFT test's error ends the chunk's own scan at this source;
// a correlation's error does so only while the chunk has not reached 0.99 for
// the source before this frame, where the chunk's own scan would run it.
struct SourceOnFrame {
  // Set only after the inlier count has been stored, so a true value means `inliers` is valid.
  bool sift_tested = false;
  int inliers = 0;
  // False without an error means the frame was passed over because of the chunk's early stop.
  bool scored = false;
  double ncc = 0.0;
  std::exception_ptr sift_error;
  std::exception_ptr ncc_error;
};

// SIFT detectors lent to the frame tasks, one task at a time each; a new one
// is made when none is free, so there are never more than there are threads.
class DetectorShelf {
 public:
  // Makes the first detector here, so that an error making it comes first.
  DetectorShelf() { free_.push_back(make_sift_describe()); }
  // Takes a detector off the shelf for one task's sole use. The caller hands it back with
  // give_back; one that is not returned, as when describing throws, is simply replaced by a new
  // one later.
  SiftDescribeFn lend() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        SiftDescribeFn d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    // Made after the lock is released, so other tasks can borrow or return detectors meanwhile.
    return make_sift_describe();
  }
  void give_back(SiftDescribeFn d) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(d));
  }

 private:
  std::mutex mutex_;
  std::vector<SiftDescribeFn> free_;
};

}  // namespace

int scan_thread_count() { return std::min(util::usable_processors(), MAX_SCAN_THREADS); }

// Works in two passes that overlap: tasks fill one row of `scores` per frame, while this thread
// takes the frames in order and applies the per-chunk rules to their rows. Scoring order therefore
// never reaches the results; only the replay changes `state`.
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
      // The pointer difference gives the chunk's offset, so the chunks must be spans into
      // `frame_items` itself, not into a copy. With 10 frames in chunks of 3, 3, 3 and 1, the
      // second chunk starts at offset 3 and frames 3 to 5 map to chunk 1.
      chunk_of[static_cast<std::size_t>(chunks[c].data() - frame_items.data()) + k] = c;
    }
  }
  // Per chunk and source, where the chunk's own scan stops correlating.
  std::vector<EarlyStopMark> stops(chunks.size() * std::max<std::size_t>(n_src, 1));
  // Sized in full before the tasks start. Each task writes only its own frame's row, so the rows
  // need no lock.
  std::vector<std::vector<SourceOnFrame>> scores(n_frames, std::vector<SourceOnFrame>(n_src));
  DetectorShelf detectors;

  // Frame k's task: decoding the frame and describing it end the chunk's own
  // scan whatever the sources give, so their errors escape the task.
  const auto score_frame = [&](std::size_t k) {
    const FrameItem& fi = frame_items[k];
    const PreparedFrame pf = prepare_frame(image::decode_image(fi.path));
    SiftDescribeFn describe = detectors.lend();
    const SiftDescription frm = describe_frame(describe, pf.gray_u8);
    detectors.give_back(std::move(describe));
    const std::size_t c = chunk_of[k];
    for (std::size_t i = 0; i < n_src; ++i) {
      const SourceItem& item = src_list[i];
      SourceOnFrame& out = scores[k][i];
      const SiftDescription& src = src_sift.at(item.path);
      try {
        if (sift_applies(src, frm)) {
          out.inliers = sift_inliers(src, frm);
          out.sift_tested = true;
        }
      } catch (...) {
        out.sift_error = std::current_exception();
        // The sources after this one stay unscored. That is harmless, because the replay rethrows
        // at this source before it reads them.
        return;
      }
      EarlyStopMark& stop = stops[c * n_src + i];
      // A skip is allowed only behind a frame of the same chunk that reached the stop; otherwise
      // the replay finds an unscored frame that it needs and throws.
      if (stop.passed(k)) continue;
      try {
        const image::ImagePtr& pil = src_pils.at(item.path);
        out.ncc = correlate ? correlate(pf, item, pil, fi.ts)
                            : frame_ncc(pf, pil, item.width, item.height, ncc_scales);
      } catch (...) {
        out.ncc_error = std::current_exception();
        // Goes on with the other sources, because the replay may ignore this error if an earlier
        // frame already stopped correlation for this source.
        continue;
      }
      out.scored = true;
      // Frames can finish out of order. If frame 7 gives 0.995 before frame 5 gives 0.992, the
      // replay stops at frame 5 and never uses the score of frame 7, so the mark saves work
      // without deciding the result.
      if (out.ncc >= BucketScorer::EARLY_STOP) stop.reached_at(k);
    }
  };

  // Each chunk's own scan, rebuilt from the frames' outcomes taken in frame
  // order: the error raised is the first one that scan meets.
  std::vector<std::map<fs::path, SourceState>> state(chunks.size());
  for (auto& per_chunk : state) {
    for (const SourceItem& item : src_list) per_chunk[item.path] = SourceState{};
  }
  {
    // Declared before `tasks` so that it is destroyed after it: the OpenCV setting is restored
    // only once the task pool is gone. The data the tasks refer to is declared outside this block
    // for the same reason.
    const CvThreadsGuard cv_threads(worker_cv_threads(std::max(1, threads)));
    util::OrderedTasks tasks(threads);
    std::vector<util::OrderedTasks::Handle> frame_tasks;
    frame_tasks.reserve(n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) {
      frame_tasks.push_back(tasks.add({k}, [&score_frame, k] { score_frame(k); }));
    }
    for (std::size_t k = 0; k < n_frames; ++k) {
      // Must come before the row is read: it waits for the frame's task and raises an error that
      // escaped it, such as a frame that cannot be decoded.
      tasks.take(frame_tasks[k]);
      const double ts = frame_items[k].ts;
      const int bkt = time_bucket(ts);
      for (std::size_t i = 0; i < n_src; ++i) {
        SourceState& st = state[chunk_of[k]][src_list[i].path];
        const SourceOnFrame& s = scores[k][i];
        // The order of these tests is that of the chunk's own scan: SIFT first, then the early
        // stop, then correlation. Testing the stop before the correlation error is what drops
        // errors from frames beyond it.
        if (s.sift_error) std::rethrow_exception(s.sift_error);
        if (s.sift_tested && s.inliers > st.sift.inliers) st.sift = SiftTs{s.inliers, ts};
        if (st.scorer.saturated()) continue;
        if (s.ncc_error) std::rethrow_exception(s.ncc_error);
        // Guards the rule that frames are skipped only past the stop; without it a wrongly skipped
        // frame would silently count as a score of 0.
        if (!s.scored) throw std::logic_error("a frame was passed over before its chunk's stop");
        st.scorer.add(bkt, s.ncc, ts);
      }
    }
  }

  std::vector<ChunkResult> results(chunks.size());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (const SourceItem& item : src_list) {
      const SourceState& st = state[c][item.path];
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
  WholeVideoFindings found = parallel_merged_findings_on(src_list, video_path, ncc_scales, fps,
                                                         height, n_workers, threads);
  // The serial scan already carries its frames. The explicit move is needed because a member of a
  // local is not moved automatically on return.
  if (!found.frames_to_take_again) return std::move(found.scan);
  // The frames to take again (each time once), side by side; the error raised
  // is the first in the order in which they are wanted.
  const std::vector<double> wanted = frames_to_take_again(found.scan, src_list);
  // One slot per wanted time, so each task writes its own element and the order of finishing does
  // not matter.
  std::vector<image::ImagePtr> taken(wanted.size());
  media::detail::run_tasks(
      wanted.size(),
      [&](std::size_t i) { taken[i] = extract_frame_at(video_path, wanted[i], height); },
      static_cast<std::size_t>(std::max(1, threads)));
  put_frames_taken_again(found.scan, src_list, [&](double ts) {
    // The search always succeeds, since `wanted` was built from this same scan under the same
    // conditions.
    return taken[static_cast<std::size_t>(std::find(wanted.begin(), wanted.end(), ts) -
                                          wanted.begin())];
  });
  return std::move(found.scan);
}

// Gets the frames and the source descriptions, scores and merges. The number of chunks comes from
// `n_workers` and the number of threads from `threads`; keeping them apart is what lets the thread
// count vary without changing the early stops.
WholeVideoFindings parallel_merged_findings_on(const std::vector<SourceItem>& src_list,
                                               const fs::path& video_path,
                                               std::span<const double> ncc_scales, double fps,
                                               int height, int n_workers, int threads) {
  const int workers = resolve_worker_count(n_workers);
  if (workers == 1) {
    return WholeVideoFindings{merged_sift_ncc_scan(src_list, video_path, ncc_scales, fps, height),
                              false};
  }

  const std::string frame_key = video_frame_key(video_path, fps, height);
  // Owns the extracted files. Unless cached copies replace them, it must live until scan_chunks
  // has read the last frame.
  std::optional<util::TempDir> extracted_dir;
  bool from_cache = false;
  std::vector<FrameItem> frame_items;
  // On a frame-cache miss ffmpeg extracts the frames while this thread
  // describes the sources, or after that on this thread when no thread can be
  // started for it (a process-count limit, no memory for a stack).
  std::optional<std::vector<std::string>> extraction_argv;
  // Must be joined on every path once started, since destroying a joinable std::thread ends the
  // process.
  std::thread extraction;
  std::exception_ptr extraction_error;
  if (std::optional<std::vector<FrameItem>> cached = load_frame_cache(frame_key)) {
    frame_items = std::move(*cached);
    from_cache = true;
  } else {
    extracted_dir.emplace("veltrano_scan_");
    extraction_argv = iter_frames_argv(video_path, fps, height,
                                       (extracted_dir->path() / FRAME_FILE_PATTERN).string());
    try {
      // The thread gets its own copy of the arguments, while the error is shared by reference and
      // read only after the join. Catching inside the thread is required, because an exception
      // leaving it would end the process.
      extraction = std::thread([&extraction_error, argv = *extraction_argv] {
        try {
          run_frame_ffmpeg(argv);
        } catch (...) {
          extraction_error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // Extracted below, once the sources are described.
    }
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
      // No more threads than sources: 3 sources with 8 threads allowed run on 3, and with 12
      // usable processors OpenCV then gets 4 threads for each.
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
    // The maps are filled on this thread after all tasks have ended, because inserting into a
    // std::map from several threads is a data race. The keypoint count is read before its
    // description is moved away.
    for (std::size_t i = 0; i < src_list.size(); ++i) {
      const SourceItem& item = src_list[i];
      src_n_kp[item.path] = static_cast<int>(described[i].keypoints.size());
      src_sift[item.path] = std::move(described[i]);
      src_pils[item.path] = std::move(pils[i]);
    }
  } catch (...) {
    // Waits for ffmpeg to finish before passing the error on. A failure of the extraction itself
    // is then dropped in favour of the source's error.
    if (extraction.joinable()) extraction.join();
    throw;
  }

  // Set only on a cache miss. A thread that is not joinable at this point was never started, so
  // the extraction runs here instead.
  if (extraction_argv) {
    if (extraction.joinable()) {
      extraction.join();
      if (extraction_error) std::rethrow_exception(extraction_error);
    } else {
      run_frame_ffmpeg(*extraction_argv);
    }
    const std::vector<fs::path> files = list_frame_files(extracted_dir->path());
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Times come from the position in the list, so the files must be listed in frame order: at 2
      // frames per second the file at index 3 is at 1.5 s.
      frame_items.push_back(FrameItem{static_cast<double>(i) / fps, files[i]});
    }
    save_frame_cache(frame_key, frame_items);
    // Reads the entry back so that the items point at the cached files, after which the temporary
    // directory can go. If nothing usable comes back, the items keep pointing at the extracted
    // files and the directory stays.
    std::optional<std::vector<FrameItem>> copies = load_frame_cache(frame_key);
    if (copies && !copies->empty()) {
      frame_items = std::move(*copies);
      from_cache = true;
      extracted_dir.reset();
    }
  }

  // Cut only now that `frame_items` is final, since the spans point into its storage.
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
  return WholeVideoFindings{scan_of_merge(merged, src_list, src_n_kp), true};
}

// Prepares its own sources and detector from plain paths and numbers, so it shares no state with
// other calls. Its frames come from a stream over one stretch of the video, and the early stop
// covers that stretch alone.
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
    // Read before the description is moved into the map on the next line.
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
      // The outcome is ignored here: only counts, scores and times are returned, so no frame image
      // needs to be kept.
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

// Asks ffprobe for the bare value, without section wrapper or key name, so that the whole output
// can be parsed as one number.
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
  // Takes an unsigned char because std::isspace is undefined for negative values, which a plain
  // char can hold.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  // Searching from the back and converting with base() gives the position just after the last
  // visible character, so "12.480000" with a line break after it is cut to the number alone.
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  if (text.empty()) throw std::invalid_argument("ffprobe gave no duration");
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "N/A" stops at its first character and is refused, as is a
  // number with text behind it. errno is cleared beforehand because strtod sets it on a range
  // error but does not reset it on success.
  if (end != text.c_str() + text.size() || errno == ERANGE) {
    throw std::invalid_argument("ffprobe gave no duration: " + text);
  }
  return value;
}

}  // namespace veltrano::precise::detail

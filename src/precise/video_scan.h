// The whole-video scan of the precise matcher: every prepared still image
// searched in every frame of the final video (1 frame per second, 720 pixels
// high) by SIFT features and by correlation at several scales, over
// consecutive chunks of the frame list (frames taken once with ffmpeg or read
// from the frame cache) whose frames a pool of threads scores, or on the
// calling thread when one worker is asked for. Also the spare scans that share
// its per-frame work: the segment worker that decodes its own stretch of
// video, and the duration probe.
//
// Called by the batch driver on its own thread; the pool lives for one call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"
#include "precise/constants.h"
#include "precise/frame_cache.h"
#include "precise/ncc_scan.h"
#include "precise/sift_describe.h"
#include "precise/source_item.h"

namespace veltrano::precise::detail {

// The default worker count, the number of chunks: the machine's logical
// processors (at least 1), at most 4. The chunks decide the results, so the
// count does not follow the processors this process may run on.
int default_worker_count();

// `n_workers` when positive, else default_worker_count().
int resolve_worker_count(int n_workers);

// Sets OpenCV's own thread count for the guard's lifetime and restores the
// earlier setting afterwards. Process-wide: one batch runs at a time.
class CvThreadsGuard {
 public:
  explicit CvThreadsGuard(int threads);
  ~CvThreadsGuard();
  CvThreadsGuard(const CvThreadsGuard&) = delete;
  CvThreadsGuard& operator=(const CvThreadsGuard&) = delete;

 private:
  int previous_;
};

// OpenCV's own thread count while `workers` threads of the scan run: the
// logical processors this process may run on shared out among the workers (at
// least 1 each), so that the workers and OpenCV's threads together do not
// oversubscribe them.
int worker_cv_threads(int workers);

// At most this many threads score frames or run what follows the scan: each
// holds a frame with its SIFT pyramid or its correlation tables.
inline constexpr int MAX_SCAN_THREADS = 16;

// The threads of the scan's frame tasks, of the sources' description and of
// the work that follows the scan (frames taken again, SIFT-hit checks, fine
// re-scan windows): the logical processors this process may run on, at most
// MAX_SCAN_THREADS. They decide no result.
int scan_thread_count();

// A SIFT inlier count with the time of the earliest frame that reached it.
struct SiftTs {
  int inliers = 0;
  double ts = 0.0;
};

// What one frame-chunk worker gets. Everything is only read, by several
// workers at once.
struct FramesScanArgs {
  std::span<const FrameItem> frame_items;  // the chunk, in time order
  const std::vector<SourceItem>& src_list;
  const std::map<std::filesystem::path, SiftDescription>& src_sift;
  const std::map<std::filesystem::path, image::ImagePtr>& src_pils;  // template sources
  std::span<const double> ncc_scales;
  // When set, a source is examined only on the frames whose timestamps its set
  // holds.
  const std::map<std::filesystem::path, std::set<double>>* candidate_sets = nullptr;
};

// What one frame-chunk worker returns, one entry per path in each map.
struct ChunkResult {
  std::map<std::filesystem::path, SiftTs> sift_best;
  std::map<std::filesystem::path, BucketTable> bkt_best;
  std::map<std::filesystem::path, ScoreTs> ncc_overall;
};

// Scores every frame file of the chunk against every source (SIFT inliers with
// a detector of the call's own, correlation at every scale) with its own early
// stop at 0.99. Throws image::ImageError for a frame file that cannot be
// decoded, std::out_of_range for a candidate set without an entry for a source,
// and passes on SIFT, template and correlation errors.
ChunkResult frames_scan_worker(const FramesScanArgs& args);

// The frame-chunk results of `chunks` (consecutive parts of `frame_items`),
// exactly as frames_scan_worker gives them for each chunk, computed frame by
// frame as tasks on util::OrderedTasks with `threads` threads (any number: it
// decides no result), so that no thread waits for a slow stretch of the
// video. Each chunk's result is rebuilt from the frames' outcomes taken in
// frame order with the worker's rules, its early stop at 0.99 included (a
// frame past a chunk's stop is not correlated for the source; one scored
// beyond it anyway is ignored, its error included). Throws the error that the
// earliest failing chunk's worker would meet first, after every running frame
// task has ended. `correlate`, when set, takes the place of frame_ncc with
// `ncc_scales` (tests use it to make a frame fail).
using CorrelateFn = std::function<double(const PreparedFrame& pf, const SourceItem& item,
                                         const image::ImagePtr& src_pil, double ts)>;
std::vector<ChunkResult> scan_chunks(const std::vector<FrameItem>& frame_items,
                                     const std::vector<std::span<const FrameItem>>& chunks,
                                     const std::vector<SourceItem>& src_list,
                                     const std::map<std::filesystem::path, SiftDescription>& src_sift,
                                     const std::map<std::filesystem::path, image::ImagePtr>& src_pils,
                                     std::span<const double> ncc_scales, int threads,
                                     const CorrelateFn& correlate = {});

// The frame list cut into exactly `n_workers` contiguous chunks of ceil(n /
// n_workers) items, the last ones shorter or empty.
std::vector<std::span<const FrameItem>> chunk_frame_items(const std::vector<FrameItem>& items,
                                                          int n_workers);

// The chunk results merged in chunk order: per path the highest inlier count
// (earlier chunk on ties) and per bucket the highest score (earlier chunk on
// ties; buckets in the order first entered).
struct MergedScan {
  std::map<std::filesystem::path, SiftTs> sift;
  std::map<std::filesystem::path, BucketTable> buckets;
};
MergedScan merge_chunk_results(const std::vector<ChunkResult>& chunks,
                               const std::vector<SourceItem>& src_list);

// The whole-video scan result of a merge, without frames: the first
// COARSE_TOP_K buckets by score as candidates, `src_n_kp` from the sources'
// description.
WholeVideoScan scan_of_merge(const MergedScan& merged, const std::vector<SourceItem>& src_list,
                             const std::map<std::filesystem::path, int>& src_n_kp);

// The times of the frames that the threaded scan's result carries, each once,
// in the order in which they are taken one after another: per source in list
// order, its SIFT frame (SIFT_MATCH_KP inliers or more), then its first
// candidate's frame.
std::vector<double> frames_to_take_again(const WholeVideoScan& scan,
                                         const std::vector<SourceItem>& src_list);

// Takes a frame of the final video again at a time; null when it cannot.
using FrameGrab = std::function<image::ImagePtr(double ts)>;

// Puts the frames taken again into `scan`, in the order above, once per path:
// `grab(ts)` for each SIFT entry of SIFT_MATCH_KP inliers or more and for each
// first candidate. Passes on what `grab` throws.
void put_frames_taken_again(WholeVideoScan& scan, const std::vector<SourceItem>& src_list,
                            const FrameGrab& grab);

// scan_of_merge with the frames put in by put_frames_taken_again.
WholeVideoScan finish_merged_scan(const MergedScan& merged, const std::vector<SourceItem>& src_list,
                                  const std::map<std::filesystem::path, int>& src_n_kp,
                                  const FrameGrab& grab);

// The frame nearest to `ts` among those of the second from max(0, ts - 0.5) at
// 2 frames per second, `height` pixels high; null on any failure but two:
// throws FrameStreamError when its ffmpeg was stopped (FrameStreamError::
// stopped: a signal, or ffmpeg's status after one) and media::ToolNotStarted
// when it could not be started.
image::ImagePtr extract_frame_at(const std::filesystem::path& video_path, double ts, int height);

// The serial whole-video scan: one ffmpeg pass (iter_frames), the shared SIFT
// detector, no frame cache. Frames in the result are the very frames tested.
// Throws what the stream, SIFT, the template cache or the correlation throw.
WholeVideoScan merged_sift_ncc_scan(const std::vector<SourceItem>& src_list,
                                    const std::filesystem::path& video_path,
                                    std::span<const double> ncc_scales, double fps = 1.0,
                                    int height = 720);

// As above over a given frame stream (the frames' times are taken as given).
WholeVideoScan merged_sift_ncc_scan(const std::vector<SourceItem>& src_list, FrameStream& frames,
                                    std::span<const double> ncc_scales);

// The whole-video scan in `n_workers` chunks (0 or less: the default count;
// exactly 1: the serial scan) on scan_thread_count() threads. Frames come
// from the frame cache or from one ffmpeg run (made while the sources are
// described), which then fills the cache; the chunk results come from
// scan_chunks and are merged in chunk order; the frames reported are taken
// again side by side. Throws std::filesystem::filesystem_error when the video
// cannot be examined, std::system_error / FrameStreamError when ffmpeg cannot
// start or fails, the earliest failing chunk's error (a cached frame that
// cannot be decoded first drops that video's frame-cache entry), and the
// first error, in the order of frames_to_take_again, of taking a frame again
// (a frame taken again whose ffmpeg was stopped).
WholeVideoScan parallel_merged_scan(const std::vector<SourceItem>& src_list,
                                    const std::filesystem::path& video_path,
                                    std::span<const double> ncc_scales, double fps = 1.0,
                                    int height = 720, int n_workers = N_WORKERS);

// As parallel_merged_scan, with the sources described, the frames scored and
// the frames taken again on `threads` threads; the result is the same for any
// positive count.
WholeVideoScan parallel_merged_scan_on(const std::vector<SourceItem>& src_list,
                                       const std::filesystem::path& video_path,
                                       std::span<const double> ncc_scales, double fps, int height,
                                       int n_workers, int threads);

// The whole-video scan up to the end of its frame scoring: the result of the
// serial scan, whose frames are the very frames it tested, or the threaded
// scan's merged result without frames, whose frames (frames_to_take_again)
// are still to be taken from the video.
struct WholeVideoFindings {
  WholeVideoScan scan;
  bool frames_to_take_again = false;
};

// parallel_merged_scan_on up to the end of its frame scoring (throws the same,
// but for taking frames again).
WholeVideoFindings parallel_merged_findings_on(const std::vector<SourceItem>& src_list,
                                               const std::filesystem::path& video_path,
                                               std::span<const double> ncc_scales, double fps,
                                               int height, int n_workers, int threads);

// What the segment worker gets: plain values only.
struct SegmentScanArgs {
  std::vector<std::string> src_paths;
  std::string video_path;
  std::vector<double> ncc_scales;
  double fps = 1.0;
  int height = 720;
  double t_start = 0.0;
  double t_duration = 0.0;
};

// The segment worker's result, keyed by path text.
struct SegmentScanResult {
  std::map<std::string, SiftTs> sift_best;
  std::map<std::string, BucketTable> bkt_best;
  std::map<std::string, ScoreTs> ncc_overall;
  std::map<std::string, int> src_n_kp;
};

// Loads and describes the sources itself, decodes its own segment
// (iter_segment) and scans it like a frame-chunk worker. Throws what loading,
// the stream, SIFT or the correlation throw.
SegmentScanResult chunk_scan_worker(const SegmentScanArgs& args);

// The video's duration in seconds from ffprobe's format duration. Throws
// std::system_error when ffprobe cannot start, std::runtime_error on a non-zero
// exit status and std::invalid_argument when its output is not a number.
double get_video_duration(const std::filesystem::path& video_path);

}  // namespace veltrano::precise::detail

// Multi-scale correlation over frames: the steps every scan of the precise
// matcher shares (frame preparation, template sizing, a frame's best score
// over the scales, the 8-second time buckets with their early stop at 0.99,
// the choice of candidates) and the correlation scans built on them: the
// exhaustive scan of a frame stream (used by the batch driver to confirm SIFT
// hits and for the fine re-scan), the coarse candidate stage and the search
// for the best template scale of one frame.
//
// Everything here runs on its caller's thread; the only shared state touched
// is the template cache, which is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "image/image.h"
#include "precise/frame_correlation.h"
#include "precise/frame_streams.h"
#include "precise/source_item.h"

namespace veltrano::precise::detail {

// One frame made ready for correlation: its size, its 8-bit grey pixels and one
// FrameCache shared by every source and scale of the frame.
struct PreparedFrame {
  int fw = 0;
  int fh = 0;
  double base = 0.0;  // fw / NATIVE_VIDEO_W
  cv::Mat gray_u8;    // CV_8UC1, BT.601 grey of the frame
  FrameCache fc;
};

// The frame converted to grey (BT.601) with its FrameCache. Throws
// image::ImageError for a null image.
PreparedFrame prepare_frame(const image::ImagePtr& frame);

// The template size of a source of sw_src x sh_src at scale `sf` in a frame
// fw x fh with base = fw / NATIVE_VIDEO_W: each side max(8, trunc((side *
// base) * sf)); none when the template is wider or higher than the frame (one
// exactly as large fits).
std::optional<cv::Size> template_size(int sw_src, int sh_src, int fw, int fh, double base,
                                      double sf);

// A source's score on a prepared frame: the best ncc over the scales that fit,
// 0.0 when none fits or every one scores 0.0. Templates come from the template
// cache keyed by `src_pil`. Errors of the template or the correlation propagate.
double frame_ncc(const PreparedFrame& frame, const image::ImagePtr& src_pil, int sw_src,
                 int sh_src, std::span<const double> scales);

// The 8-second time bucket of a timestamp: trunc(ts / COARSE_MIN_SEP).
int time_bucket(double ts);

// A score with the timestamp of the earliest frame that reached it.
struct ScoreTs {
  double score = 0.0;
  double ts = 0.0;
};

// Per-bucket bests in the order their buckets were first entered.
using BucketTable = std::vector<std::pair<int, ScoreTs>>;

// The running bests of one source over a sequence of frames: its best score per
// time bucket and overall. Every best needs a strictly greater score; once the
// overall best is 0.99 or more the source is not scored again (saturated()).
class BucketScorer {
 public:
  static constexpr double EARLY_STOP = 0.99;

  bool saturated() const { return overall_.score >= EARLY_STOP; }
  // Enters one frame's score; returns true when the overall best rose.
  bool add(int bkt, double score, double ts);
  const BucketTable& buckets() const { return buckets_; }
  const ScoreTs& overall() const { return overall_; }

 private:
  BucketTable buckets_;
  ScoreTs overall_;
};

// The earliest frame of a run of frames (a chunk of the whole-video scan, a
// fine window) at which a source reached 0.99, as frames scored side by side
// find it. The run's own scan correlates the source on no later frame, so
// such a frame need not be correlated; whether a frame's outcome counts is
// still decided in frame order. Safe for concurrent use.
class EarlyStopMark {
 public:
  // Whether an earlier frame than frame k is known to have reached 0.99.
  bool passed(std::size_t k) const { return first_.load() < k; }
  // Frame k reached 0.99.
  void reached_at(std::size_t k);

 private:
  std::atomic<std::size_t> first_{std::numeric_limits<std::size_t>::max()};
};

// A bucket table's values sorted by descending score (stable: equal scores
// keep the earlier entry), the first COARSE_TOP_K of them, `first_frame` on
// the first candidate and null on the others.
std::vector<NccCandidate> top_candidates(const BucketTable& buckets,
                                         const image::ImagePtr& first_frame);

// The grey template source of an item: an image over the item's pixels.
// Throws image::ImageError for empty pixels.
image::ImagePtr source_image(const SourceItem& item);

// The best correlation of a source over a frame stream, with the frame of it.
struct NccBest {
  double score = 0.0;
  double ts = 0.0;
  image::ImagePtr frame;  // the full-colour frame of the score, or null
};

// Every item scored on every frame of `frames` (read to its end) at every
// scale that fits; per path the best score with its time and frame, (0.0, 0.0,
// null) when nothing scored above 0.0. Throws what the stream, the grey
// conversion, the template cache or the correlation throw.
std::map<std::filesystem::path, NccBest> ncc_scan_batch(const std::vector<SourceItem>& src_list,
                                                        FrameStream& frames,
                                                        std::span<const double> scales);

// Per path at most COARSE_TOP_K candidates, one per time bucket, best first,
// the first carrying the frame of the source's overall best; empty for a source
// that never scored above 0.0. Throws like ncc_scan_batch.
std::map<std::filesystem::path, std::vector<NccCandidate>> ncc_coarse_candidates(
    const std::vector<SourceItem>& src_list, FrameStream& frames, std::span<const double> scales);

// The scale of `scales` at which `src_pil` correlates best with `frame`; the
// first scale when none scores above 0.0. Throws std::invalid_argument for an
// empty `scales` (after the frame is prepared) and passes on image and
// correlation errors.
double best_sf(const image::ImagePtr& src_pil, const image::ImagePtr& frame,
               std::span<const double> scales);

}  // namespace veltrano::precise::detail

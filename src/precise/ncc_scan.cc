/*
 * Scores still images against video frames by normalised correlation and keeps the best hits. Each
 * frame is prepared once, then every source still below the 0.99 stop is tried on it at each scale
 * that fits. The exhaustive scan keeps one record per path, while the coarse scan feeds a
 * BucketScorer per path and turns its table into candidates at the end. Both rely on frames
 * arriving in time order to credit the earliest of equal scores.
 */
#include "precise/ncc_scan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "image/grey.h"
#include "precise/constants.h"
#include "precise/template_cache.h"

namespace veltrano::precise::detail {

PreparedFrame prepare_frame(const image::ImagePtr& frame) {
  if (!frame) throw image::ImageError("No frame image");
  image::ImagePtr grey = image::to_grey(frame);
  cv::Mat f32;
  grey->mat().convertTo(f32, CV_32F);
  const int fw = grey->width();
  const int fh = grey->height();
  return PreparedFrame{fw, fh, static_cast<double>(fw) / NATIVE_VIDEO_W, grey->mat(),
                       FrameCache(f32)};
}

// Both sides use the same width-based factor, so the source's proportions survive up to truncation
// and the minimum side.
std::optional<cv::Size> template_size(int sw_src, int sh_src, int fw, int fh, double base,
                                      double sf) {
  const int sw = template_side(sw_src, base, sf);
  const int sh = template_side(sh_src, base, sf);
  if (sw > fw || sh > fh) return std::nullopt;
  return cv::Size(sw, sh);
}

double frame_ncc(const PreparedFrame& frame, const image::ImagePtr& src_pil, int sw_src,
                 int sh_src, std::span<const double> scales) {
  // Starting from 0.0 means a negative correlation is reported as 0.0, the same as no fitting
  // scale.
  double best = 0.0;
  for (double sf : scales) {
    const std::optional<cv::Size> size =
        template_size(sw_src, sh_src, frame.fw, frame.fh, frame.base, sf);
    if (!size) continue;
    const double s = frame.fc.ncc(template_(src_pil, size->width, size->height));
    if (s > best) best = s;
  }
  return best;
}

int time_bucket(double ts) { return static_cast<int>(std::trunc(ts / COARSE_MIN_SEP)); }

// A zero score opens no bucket, which is why a source that never correlates ends with no
// candidates. Scores 0.4 at 1 s, 0.6 at 3 s and 0.5 at 9 s leave bucket 0 with 0.6 at 3 s and
// bucket 1 with 0.5 at 9 s, and return true, true, false.
bool BucketScorer::add(int bkt, double score, double ts) {
  // With frames in time order the current bucket is the last entry, so searching from the back
  // finds it at once.
  auto it = std::find_if(buckets_.rbegin(), buckets_.rend(),
                         [bkt](const auto& entry) { return entry.first == bkt; });
  if (it == buckets_.rend()) {
    if (score > 0.0) buckets_.emplace_back(bkt, ScoreTs{score, ts});
  } else if (score > it->second.score) {
    it->second = ScoreTs{score, ts};
  }
  if (score > overall_.score) {
    overall_ = ScoreTs{score, ts};
    return true;
  }
  return false;
}

void EarlyStopMark::reached_at(std::size_t k) {
  // A failed exchange reloads cur, so the loop retries only while k is still lower. From 7, k = 5
  // stores 5, and a later k = 9 changes nothing.
  std::size_t cur = first_.load();
  while (k < cur && !first_.compare_exchange_weak(cur, k)) {
  }
}

std::vector<NccCandidate> top_candidates(const BucketTable& buckets,
                                         const image::ImagePtr& first_frame) {
  std::vector<ScoreTs> sorted;
  sorted.reserve(buckets.size());
  for (const auto& entry : buckets) sorted.push_back(entry.second);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ScoreTs& a, const ScoreTs& b) { return a.score > b.score; });
  std::vector<NccCandidate> out;
  for (std::size_t i = 0; i < sorted.size() && i < static_cast<std::size_t>(COARSE_TOP_K); ++i) {
    // With frames in time order, the earliest bucket among equal top scores also holds the overall
    // best, so first_frame matches this candidate's time.
    out.push_back(NccCandidate{sorted[i].score, sorted[i].ts, i == 0 ? first_frame : nullptr});
  }
  return out;
}

image::ImagePtr source_image(const SourceItem& item) { return image::make_image(item.gray); }

std::map<std::filesystem::path, NccBest> ncc_scan_batch(const std::vector<SourceItem>& src_list,
                                                        FrameStream& frames,
                                                        std::span<const double> scales) {
  std::map<std::filesystem::path, NccBest> best;
  std::map<std::filesystem::path, image::ImagePtr> src_pils;
  for (const SourceItem& item : src_list) {
    best[item.path] = NccBest{};
    // One image per path serves the whole scan, because cached templates are keyed by it.
    src_pils[item.path] = source_image(item);
  }
  while (std::optional<Frame> f = frames.next()) {
    const PreparedFrame pf = prepare_frame(f->image);
    for (const SourceItem& item : src_list) {
      NccBest& b = best[item.path];
      // The first score of 0.99 or more is final: after 0.992, a later 0.995 is never computed.
      // The stream is still read to its end, so its later errors surface.
      if (b.score >= BucketScorer::EARLY_STOP) continue;
      // The best over the scales, compared once: the same record as comparing
      // scale by scale, since every scale of a frame stores the same frame.
      const double s = frame_ncc(pf, src_pils[item.path], item.width, item.height, scales);
      if (s > b.score) b = NccBest{s, f->ts, f->image};
    }
  }
  return best;
}

std::map<std::filesystem::path, std::vector<NccCandidate>> ncc_coarse_candidates(
    const std::vector<SourceItem>& src_list, FrameStream& frames, std::span<const double> scales) {
  struct State {
    image::ImagePtr pil;
    BucketScorer scorer;
    image::ImagePtr overall_frame;
  };
  std::map<std::filesystem::path, State> state;
  for (const SourceItem& item : src_list) state[item.path] = State{source_image(item), {}, {}};
  while (std::optional<Frame> f = frames.next()) {
    const PreparedFrame pf = prepare_frame(f->image);
    const int bkt = time_bucket(f->ts);
    for (const SourceItem& item : src_list) {
      State& st = state[item.path];
      if (st.scorer.saturated()) continue;
      const double s = frame_ncc(pf, st.pil, item.width, item.height, scales);
      // Only the overall best keeps its frame; the other buckets keep just a time, which bounds
      // the images held.
      if (st.scorer.add(bkt, s, f->ts)) st.overall_frame = f->image;
    }
  }
  std::map<std::filesystem::path, std::vector<NccCandidate>> out;
  for (const SourceItem& item : src_list) {
    const State& st = state[item.path];
    out[item.path] = top_candidates(st.scorer.buckets(), st.overall_frame);
  }
  return out;
}

double best_sf(const image::ImagePtr& src_pil, const image::ImagePtr& frame,
               std::span<const double> scales) {
  if (!src_pil) throw image::ImageError("No source image");
  const PreparedFrame pf = prepare_frame(frame);
  if (scales.empty()) throw std::invalid_argument("best_sf needs at least one scale");
  // Stays the answer when no scale fits or scores above 0.0. Ties keep the earlier scale: 0.9, 1.0
  // and 1.1 scoring 0.5, 0.7 and 0.7 give 1.0.
  double best_sf_val = scales.front();
  double best_s = 0.0;
  for (double sf : scales) {
    const std::optional<cv::Size> size =
        template_size(src_pil->width(), src_pil->height(), pf.fw, pf.fh, pf.base, sf);
    if (!size) continue;
    const double s = pf.fc.ncc(template_(src_pil, size->width, size->height));
    if (s > best_s) {
      best_s = s;
      best_sf_val = sf;
    }
  }
  return best_sf_val;
}

}  // namespace veltrano::precise::detail

#include "fingerprint/matcher.h"

#include <algorithm>

namespace veltrano::fingerprint {

MatchVerdict match_source_to_video(const std::vector<SourceHash>& source_hashes,
                                   const std::vector<VideoHash>& video_hashes, int threshold) {
  int best_distance = 64;
  MatchVerdict verdict;
  // Every pair is visited; only a strictly smaller distance replaces the best,
  // so the first pair at the smallest distance wins.
  for (const SourceHash& source : source_hashes) {
    for (const VideoHash& video : video_hashes) {
      const int distance = hash_distance(source.hash, video.hash);
      if (distance > threshold) continue;
      if (distance < best_distance) {
        best_distance = distance;
        verdict.best_frame = video.frame;
        verdict.best_frame_ts = video.timestamp;
      }
      if (std::find(verdict.timestamps.begin(), verdict.timestamps.end(), video.timestamp) ==
          verdict.timestamps.end()) {
        verdict.timestamps.push_back(video.timestamp);
      }
    }
  }
  verdict.matched = best_distance <= threshold;
  verdict.confidence = to_confidence(best_distance);
  std::sort(verdict.timestamps.begin(), verdict.timestamps.end());
  return verdict;
}

}  // namespace veltrano::fingerprint

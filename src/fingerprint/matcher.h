// The frame-hash matcher: decides from fingerprints whether and where one
// source file appears in the final video. Called once per source file by both
// front ends.
#pragma once

#include <optional>
#include <vector>

#include "fingerprint/hasher.h"
#include "fingerprint/match_result.h"
#include "image/image.h"

namespace veltrano::fingerprint {

// A source frame's hash with its time (none for still-image variants).
struct SourceHash {
  DualHash hash;
  std::optional<double> timestamp;
};

// A final-video frame's hash, time and image (shared, never copied).
struct VideoHash {
  DualHash hash;
  double timestamp = 0.0;
  image::ImagePtr frame;
};

// The matcher's five results, in order.
struct MatchVerdict {
  bool matched = false;
  double confidence = 0.0;
  std::vector<double> timestamps;     // ascending, distinct
  image::ImagePtr best_frame;         // the very image of the best VideoHash, or null
  std::optional<double> best_frame_ts;
};

// Compares every source hash with every video hash; a pair counts when its
// hash_distance is at most `threshold`. Throws when two hashes cannot be compared.
MatchVerdict match_source_to_video(const std::vector<SourceHash>& source_hashes,
                                   const std::vector<VideoHash>& video_hashes, int threshold = 10);

}  // namespace veltrano::fingerprint

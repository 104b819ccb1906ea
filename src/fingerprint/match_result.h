// MatchResult: the outcome for one source file of a check. Filled by the front
// ends from the frame-hash matcher (and overwritten by an audio hit or a
// precise match), stored by project files and printed by the reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"

namespace veltrano::fingerprint {

struct MatchResult {
  std::filesystem::path source_path;            // as the source listing gave it
  std::string file_type;                        // "image" or "video"
  bool matched = false;
  double confidence = 0.0;                      // percent, one decimal
  std::vector<double> timestamps;               // seconds, ascending, distinct
  image::ImagePtr best_frame;                   // or null
  std::optional<double> best_frame_ts;          // seconds, or none
  image::ImagePtr source_thumbnail;             // or null
};

}  // namespace veltrano::fingerprint

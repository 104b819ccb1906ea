// FrameSample: one sampled frame, the unit that the extractors return and the
// front ends fingerprint.
#pragma once

#include <optional>

#include "image/image.h"

namespace veltrano::media {

// A decoded frame held in memory with its time in seconds: the requested time
// for source-video grabs, k / fps or the scene time for the final video, none
// for the variants of a still image.
struct FrameSample {
  image::ImagePtr image;
  std::optional<double> timestamp;
};

}  // namespace veltrano::media

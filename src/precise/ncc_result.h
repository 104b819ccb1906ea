// NccResult: the precise matcher's verdict on one still image, returned by
// match_images_ncc_batch and stored in the result cache.
#pragma once

#include <optional>

#include "image/image.h"

namespace veltrano::precise {

struct NccResult {
  bool matched = false;
  double conf = 0.0;                 // percent, one decimal
  std::optional<double> ts;          // seconds in the final video
  image::ImagePtr frame;             // that frame, in colour, or null
};

}  // namespace veltrano::precise

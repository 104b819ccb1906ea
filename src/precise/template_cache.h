// The template cache: a source image resized to a template size once per
// source image object and size, shared by every thread of a scan.
//
// Called by the correlation scans (engine and scan) for every frame, source
// and scale. Safe for concurrent use: one lock guards the lookup and the
// limit test, clearing and insertion; resizing and copying run outside it.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

#include "image/image.h"

namespace veltrano::precise::detail {

// A new CV_32FC1 matrix of `sh` rows by `sw` columns holding the 8-bit
// Lanczos resize of `src_pil` (grey) to exactly sw x sh; the caller owns it.
// Keyed by the identity of the `src_pil` object (not its pixels) and the size.
// Clears the whole cache first when storing would take the byte count above
// the limit. Throws image::ImageError for a size below 1 or a non-grey image
// (nothing is stored then).
cv::Mat template_(const image::ImagePtr& src_pil, int sw, int sh);

// The template size of a source side at a scale in a frame: the larger of 8
// and trunc((side * base) * scale), with base = frame width / NATIVE_VIDEO_W.
int template_side(int source_side, double base, double scale);

// Observers of the cache (for tests and diagnostics).
std::size_t template_cache_bytes();
std::size_t template_cache_entries();

// Test-only: sets the byte limit (TEMPLATE_CACHE_LIMIT after set-up).
void set_template_cache_limit_for_testing(std::size_t limit);

// Empties the cache and sets its counter to 0 (the set-up does this).
void clear_template_cache();

}  // namespace veltrano::precise::detail

// Border trimming: finds the picture inside uniform letterbox or pillarbox
// bars. Used by the still-image variants and the precise matcher's source
// preparation.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "image/image.h"

namespace veltrano::media {

// The box of the picture inside uniform bars, or none.
std::optional<image::Box> content_box(const image::Image& img);

// The very handle `img` when content_box finds nothing, else a new image of
// the box's pixels in the input's pixel format.
image::ImagePtr crop_to_content(const image::ImagePtr& img);

namespace detail {

inline constexpr double FLAT_STD = 4.0;      // a line above this spread is busy
inline constexpr double MIN_KEEP = 0.4;      // least share of lines in the content run
inline constexpr double MAX_STRAY = 0.08;    // most share of busy lines outside the run
inline constexpr double MIN_TRIM = 0.03;     // some direction must lose more than this share
inline constexpr double BORDER_STD = 1.5;    // a flat outside line below this is uniform
inline constexpr double BORDER_SHARE = 0.9;  // least share of uniform flat outside lines
inline constexpr double MIN_ASPECT = 1.25;   // content width-to-height window, inclusive
inline constexpr double MAX_ASPECT = 2.45;
inline constexpr int WORK_SIDE = 800;        // longest side of the analysed grey image

// The longest (earliest on ties) run [lo, hi) of busy lines given the
// per-line spreads, or none when it is too short, too many busy lines lie
// outside it, or the flat lines outside it are not uniform bars.
std::optional<std::pair<int, int>> busy_span(const std::vector<float>& std);

// Whether the flat lines outside [lo, hi) are uniform enough to be bars.
bool is_border(const std::vector<float>& std, int lo, int hi);

}  // namespace detail

}  // namespace veltrano::media

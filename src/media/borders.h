// Border trimming: finds the picture inside uniform letterbox or pillarbox
// bars. Used by the still-image variants and the precise matcher's source
// preparation.
#pragma once

#include <optional>

#include "image/image.h"

namespace veltrano::media {

// The box of the picture inside uniform bars, or none.
std::optional<image::Box> content_box(const image::Image& img);

// The very handle `img` when content_box finds nothing, else a new image of
// the box's pixels in the input's pixel format.
image::ImagePtr crop_to_content(const image::ImagePtr& img);

}  // namespace veltrano::media

// Preparation of still images for the precise matcher: the grey, border-trimmed
// source and the texture test that decides whether it is searched at all.
// Called by the batch driver on its own thread; both keep no state.
#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "image/image.h"

namespace veltrano::precise::detail {

// The image at `p`, decoded, converted to 8-bit grey (BT.601) and trimmed of
// uniform border bars (media::crop_to_content); the whole grey image when no
// bar is found. Throws image::ImageError when the file is missing or cannot be
// decoded.
image::ImagePtr load_source(const std::filesystem::path& p);

// load_source's image together with the lower-case hexadecimal MD5 of the
// whole file, hashed from the very bytes read for decoding (the file is read
// once).
struct LoadedSource {
  image::ImagePtr image;
  std::string bytes_md5;
};

// load_source for the batch driver, which keys its verdicts by the bytes that
// were examined. Throws as load_source does.
LoadedSource load_source_with_digest(const std::filesystem::path& p);

// True when the population variance of the absolute 4-neighbour Laplacian of
// the interior pixels of `gray_u8` (CV_8UC1) is at least MIN_LAP_VAR; false
// for fewer than three rows or columns. Never throws for a CV_8UC1 matrix.
bool has_texture(const cv::Mat& gray_u8);

}  // namespace veltrano::precise::detail

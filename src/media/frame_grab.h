// One seek-then-decode ffmpeg frame grab, shared by the source-video grabs and
// the final video's scene grabs (extractor).
#pragma once

#include <filesystem>
#include <string>

#include "image/image.h"

namespace veltrano::media::detail {

// Runs ffmpeg "-ss <time> -i <input> -vframes 1 [-q:v 2] -vf scale=320:-1
// <out> -y" (the quality option when `best_quality`) and waits for it. Returns
// the decoded frame, or null when ffmpeg wrote no file; the file is removed
// once decoded, so a later grab that writes nothing never finds it. Throws
// std::system_error when ffmpeg cannot be started and image::ImageError when
// the written file cannot be decoded.
image::ImagePtr grab_frame(const std::string& input_arg, double time, const std::filesystem::path& out,
                           bool best_quality);

}  // namespace veltrano::media::detail

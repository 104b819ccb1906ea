// One seek-then-decode ffmpeg frame grab, shared by the source-video grabs and
// the final video's scene grabs (extractor).
#pragma once

#include <filesystem>

#include "image/image.h"
#include "media/tool_run.h"

namespace veltrano::media::detail {

// Runs ffmpeg "-ss <time> -i <video> -vframes 1 [-q:v 2] -vf scale=320:-1
// <out> -y" (the quality option when `best_quality`) and waits for it. Returns
// the decoded frame, or null when ffmpeg wrote no file; the file is removed
// once decoded, so a later grab that writes nothing never finds it. Throws
// ToolFailure when ffmpeg ended in a way `rule` takes as a failure (the file,
// if any, is then not looked at), std::system_error when ffmpeg cannot be
// started and image::ImageError when the written file cannot be decoded.
image::ImagePtr grab_frame(const std::filesystem::path& video, double time, const std::filesystem::path& out,
                           bool best_quality, FailureRule rule);

}  // namespace veltrano::media::detail

// The precise matcher's entry: finds still images that hashing missed in the
// final video. Called by both front ends once per check, with the still
// images that remain unmatched.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "precise/ncc_result.h"

namespace veltrano::precise {

using ProgressCallback = std::function<void(double fraction, const std::string& text)>;

// A verdict for every path of `src_paths`, keyed by that path. Throws when a
// source image cannot be loaded, the video's status cannot be read for the
// cache key, or a frame stream fails.
std::map<std::filesystem::path, NccResult> match_images_ncc_batch(
    const std::vector<std::filesystem::path>& src_paths, const std::filesystem::path& video_path,
    const ProgressCallback& progress_cb = {});

}  // namespace veltrano::precise

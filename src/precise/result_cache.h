// The result cache: the precise verdict for one still image against one final
// video, kept per user under CACHE_DIR()/results/ as "<key>.json" (one line)
// and "<key>_frame.jpg". Called only by the batch driver on its own thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "image/image.h"
#include "precise/ncc_result.h"

namespace veltrano::precise::detail {

// First 20 hex digits of the MD5 of "2|<resolved video path>|<size>|<mtime, 3
// decimals>|<first 12 hex digits of the image file's MD5>". Throws
// std::filesystem::filesystem_error / std::system_error when either file is
// missing or unreadable.
std::string result_key(const std::filesystem::path& video_path,
                       const std::filesystem::path& src_path);

// The stored verdict, or none when there is no usable entry (missing, unreadable
// or malformed verdict file, or a frame file that does not decode). Throws
// std::filesystem::filesystem_error only for an error other than absence while
// testing whether the verdict file exists.
std::optional<NccResult> load_result_cache(const std::string& key);

// Writes the verdict file in place and, with a frame, the frame file (RGB JPEG
// quality 75); without a frame, removes an older frame file of the key. Never
// throws.
void save_result_cache(const std::string& key, bool matched, double conf,
                       std::optional<double> ts, const image::ImagePtr& frame = nullptr);

// The one-line verdict text: {"matched": true, "conf": 87.3, "ts": 12.0}.
std::string verdict_text(bool matched, double conf, std::optional<double> ts);

}  // namespace veltrano::precise::detail

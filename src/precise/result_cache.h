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

// result_key for image bytes already hashed: `image_md5` is the lower-case
// hexadecimal MD5 of the image's bytes. Reads only the video's status; throws
// std::filesystem::filesystem_error when the video cannot be examined.
std::string result_key_for_digest(const std::filesystem::path& video_path,
                                  const std::string& image_md5);

// The stored verdict, or none when there is no usable entry: a missing,
// unreadable or malformed verdict file, a frame file that does not decode or
// is cut short (no JPEG end marker), or any file-system error while testing
// for or reading the files. Never throws.
std::optional<NccResult> load_result_cache(const std::string& key);

// Writes the frame file (RGB JPEG quality 75) when there is a frame, or removes
// an older frame file of the key when there is none, then the verdict file;
// each file is written under a temporary name and renamed into place, and an
// older verdict file goes first, so a verdict only ever stands beside its
// complete frame. Temporary names never take the form of an entry's files.
// Never throws.
void save_result_cache(const std::string& key, bool matched, double conf,
                       std::optional<double> ts, const image::ImagePtr& frame = nullptr);

// The one-line verdict text: {"matched": true, "conf": 87.3, "ts": 12.0}.
std::string verdict_text(bool matched, double conf, std::optional<double> ts);

}  // namespace veltrano::precise::detail

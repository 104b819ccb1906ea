// The frame cache: frames that the threaded whole-video scan extracted from a
// final video, kept per user under CACHE_DIR()/frames/<key>/ with a one-line
// "manifest.json", so a later check of the same unchanged video at the same
// rate and height reads them from disk. Called only on the scan's calling
// thread; no lock, no pruning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::precise::detail {

// One extracted frame file and its timestamp in seconds.
struct FrameItem {
  double ts = 0.0;
  std::filesystem::path path;
};

// First 20 hex digits of the MD5 of "<resolved path>|<size>|<mtime, 3
// decimals>|<fps shortest>|<height>". Throws std::filesystem::filesystem_error
// when the video cannot be examined.
std::string video_frame_key(const std::filesystem::path& video_path, double fps, int height);

// Copies each frame file into the entry (temporary name, then rename, replacing
// a file already there) after removing the old manifest, then writes the
// manifest last. Never throws; an error stops the save and leaves no manifest.
void save_frame_cache(const std::string& key, const std::vector<FrameItem>& frame_items);

// The entry's items in manifest order (paths inside the entry folder), or none
// when the manifest is missing, unreadable, malformed or a listed file is
// missing, and for any file-system error while testing for or reading them.
// An empty list is a hit. Never throws.
std::optional<std::vector<FrameItem>> load_frame_cache(const std::string& key);

// Removes the entry's manifest, making it a miss (for a cached frame that fails
// to decode). Never throws.
void drop_frame_cache(const std::string& key);

// The one-line manifest text for `frame_items` (file names only).
std::string frame_manifest_text(const std::vector<FrameItem>& frame_items);

}  // namespace veltrano::precise::detail

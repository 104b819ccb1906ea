// Small file-system pieces shared by the frame cache and the result cache:
// the video's identity fields of a cache key and the strict reading of a
// one-line JSON cache file.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::precise::detail {

// The video's identity as cache keys name it: "<resolved absolute path>|<size
// in bytes>|<modification time in seconds, three decimals>". Reads the status
// (following links) before resolving the path. Throws
// std::filesystem::filesystem_error when the video cannot be examined.
std::string video_identity_text(const std::filesystem::path& video_path);

// The JSON document of a cache file. Throws (any std::exception) when the file
// cannot be read, starts with a byte-order mark or is not JSON.
nlohmann::json read_cache_json(const std::filesystem::path& path);

}  // namespace veltrano::precise::detail

// HashCache: the desktop check's store of source-file fingerprints, the file
// ".veltrano_cache.json" in the source folder, keyed by resolved path,
// modification time and size.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fingerprint/matcher.h"

namespace veltrano::fingerprint {

class HashCache {
 public:
  // Reads `cache_path` at once; a missing, unreadable or invalid file (or one
  // whose top level is not an object) gives an empty cache. Never throws for
  // the file's content.
  explicit HashCache(std::filesystem::path cache_path);

  // The stored hashes of `path`, or none (no entry, empty, or undecodable).
  std::optional<std::vector<SourceHash>> get(const std::filesystem::path& path) const;
  // Stores `hashes` under `path`'s key, in memory only.
  void set(const std::filesystem::path& path, const std::vector<SourceHash>& hashes);
  // Writes the whole map over the file in place, holding the process-wide
  // write guard; every failure is ignored.
  void save() const;

 private:
  std::filesystem::path cache_path_;
  nlohmann::ordered_json data_;
};

namespace detail {

// The cache key of `path`: resolved absolute path, "|", modification time in
// seconds with six decimals, "|", size in bytes; the resolved path alone when
// the file's status cannot be read. A byte of the path that is not part of
// valid UTF-8 appears as U+0000 and its two lower-case hexadecimal digits, so
// that the key survives the cache file unchanged; a valid UTF-8 path appears
// as it is. Throws only when no absolute path can be formed.
std::string file_key(const std::filesystem::path& path);

// {"p": phash text, "d": dhash text}, in that order.
nlohmann::ordered_json encode(const DualHash& hash);

// The DualHash of an encoded hash. Throws std::invalid_argument for a value
// that is not an object, a missing or non-text member, text that is not
// hexadecimal or not a 64-bit hash.
DualHash decode(const nlohmann::ordered_json& value);

// The cache file's text: two-space indentation, ASCII only (\u escapes; the
// keys are valid UTF-8, any other text's bytes that are not become U+FFFD),
// member order kept, doubles in their shortest form, no final line end.
std::string cache_text(const nlohmann::ordered_json& data);

}  // namespace detail

}  // namespace veltrano::fingerprint

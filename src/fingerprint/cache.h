// HashCache: the desktop check's store of source-file fingerprints, the file
// ".veltrano_cache.json" in the source folder, keyed by resolved path,
// modification time and size.
#pragma once

#include <filesystem>
#include <optional>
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
  // Writes the whole map to the file; every failure is ignored.
  void save() const;

 private:
  std::filesystem::path cache_path_;
  nlohmann::ordered_json data_;
};

}  // namespace veltrano::fingerprint

// Project files (".veltrano"): the inputs, threshold and per-file results that
// the desktop window shows, saved as indented UTF-8 JSON and read back.
//
// Used by the window's Save Project and Load Project buttons.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fingerprint/match_result.h"

namespace veltrano::desktop {

// The contents of a project as the window restores them.
struct ProjectData {
  std::string source_folder;
  std::string video_path;
  int threshold = 10;
  std::vector<fingerprint::MatchResult> results;  // no images
};

// Writes the project file at `output_path` (through a temporary file renamed
// into place). The two input paths are made absolute and resolved as far as
// they exist. Throws std::system_error or std::filesystem::filesystem_error
// when a path cannot be resolved or the file cannot be written.
void save_project(const std::filesystem::path& source_folder, const std::filesystem::path& video_path,
                  int threshold, const std::vector<fingerprint::MatchResult>& results,
                  const std::filesystem::path& output_path);

// The file's top-level object, or none when it cannot be read, is not UTF-8
// JSON without byte-order mark, is not an object or has no "version" equal to
// 1. Never throws.
std::optional<nlohmann::ordered_json> load_project(const std::filesystem::path& path);

// The inputs, threshold and records of a project object, or none when a member
// that loading reads is missing or of the wrong kind. Never throws.
std::optional<ProjectData> read_project_data(const nlohmann::ordered_json& project);

namespace detail {

// The format version written and demanded.
inline constexpr int VERSION = 1;

// The project object's text: indent 2, non-ASCII kept, LF line ends, no final
// line end.
std::string project_text(const nlohmann::ordered_json& project);

// The local time as YYYY-MM-DDThh:mm:ss[.ffffff] (fraction left out when zero).
std::string created_at_now();

}  // namespace detail

}  // namespace veltrano::desktop

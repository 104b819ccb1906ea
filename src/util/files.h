// File helpers shared by the caches, the reports and the project files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace veltrano::util {

// Copies `from` to `to`, replacing `to`, keeping the access and modification
// times that `from` had before the copy and its permission bits. The copy is
// written as write_file_atomic writes, so `to` is never seen half-copied.
// Throws std::filesystem::filesystem_error on failure.
void copy_file_keep_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Whole file as bytes; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Hands the file's bytes to `chunk` piece by piece, in order; throws
// std::system_error when it cannot be read.
void read_file_chunks(const std::filesystem::path& path,
                      const std::function<void(const char* data, std::size_t size)>& chunk);

// Writes `bytes` to a temporary file beside `path` (".<name>.<random>.tmp")
// and renames it into place, so readers never see a half-written file. The
// temporary file is a PendingFile (util/temp_dir.h): the endings of the
// process remove it, and once they began no write starts (ECANCELED). Throws
// std::system_error (keeping the errno kind, e.g. permission_denied) on
// failure; no temporary file is left then.
void write_file_atomic(const std::filesystem::path& path, const std::string& bytes);

// write_file_atomic whose temporary file's content `fill` writes through the
// open descriptor. What `fill` throws passes on, the temporary file removed.
void write_file_atomic(const std::filesystem::path& path, const std::function<void(int fd)>& fill);

// The path in the native normal form as messages show it: "/" separators, no
// trailing or doubled separator, no "." parts, ".." kept, "." for an empty path.
std::string display_path(const std::filesystem::path& path);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD
// (one per invalid byte).
std::string sanitize_utf8(const std::string& text);

}  // namespace veltrano::util

// Temporary folders and files: mkdtemp under the system temporary folder
// (TMPDIR, else /tmp), removed by RAII on every exit path. Every live folder
// is kept in a registry so that an exit in the middle of a check removes them
// (remove_live_temp_paths).
//
// Used by the frame extractors, the audio matcher, the precise matcher's frame
// streams and the report thumbnails.
#pragma once

#include <filesystem>
#include <string>

namespace veltrano::util {

// The system temporary folder: TMPDIR when set and non-empty, else /tmp.
std::filesystem::path system_temp_dir();

// A fresh folder that is removed with everything in it when the guard is
// destroyed (errors while removing are ignored).
class TempDir {
 public:
  // Creates "<system temp>/<prefix>XXXXXX". Throws std::system_error on failure.
  explicit TempDir(const std::string& prefix = "veltrano_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now (idempotent).
  void remove();

 private:
  std::filesystem::path path_;
};

// A fresh, empty, closed file "<system temp>/<prefix>XXXXXX<suffix>" that is
// removed when the guard is destroyed (errors ignored).
class TempFile {
 public:
  // Throws std::system_error on failure.
  explicit TempFile(const std::string& suffix, const std::string& prefix = "veltrano_");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
};

// Removes every TempDir/TempFile still alive in the process (for an exit in
// the middle of a check). Safe to call from any thread.
void remove_live_temp_paths();

// From now on TempDir and TempFile refuse to create anything
// (std::system_error with ECANCELED), so that no folder made by a worker
// between remove_live_temp_paths and the end of the process survives it.
// Never undone.
void refuse_new_temp_paths();

}  // namespace veltrano::util

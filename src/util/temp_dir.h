// Temporary folders and files: mkdtemp under the system temporary folder
// (TMPDIR, else /tmp), removed by RAII on every exit path, and the files that
// are written beside their final place and then renamed into it. Every live
// one is kept in a registry so that an exit in the middle of a check removes
// them (remove_live_temp_paths).
//
// Used by the frame extractors, the audio matcher, the precise matcher's frame
// streams, the report thumbnails and the atomic file writes.
#pragma once

#include <filesystem>
#include <string>

#include "util/fd.h"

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

// A file being written under a temporary name beside its final place, to be
// renamed into place when complete (util::write_file_atomic). Removed when the
// guard is destroyed before that (errors ignored).
class PendingFile {
 public:
  // Creates `path` for writing, empty; fails when it exists. Throws
  // std::system_error: EEXIST for an existing path, ECANCELED (nothing
  // created) once refuse_new_temp_paths has run.
  explicit PendingFile(std::filesystem::path path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The descriptor to write through, open until commit.
  int fd() const { return fd_.get(); }
  // Closes the file and renames it to `target`, where it is no temporary path
  // any more. Throws std::system_error (the file removed) on failure, also
  // when an ending of the process removed the file before.
  void commit(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  Fd fd_;
};

// Removes every TempDir/TempFile/PendingFile still alive in the process (for an exit in
// the middle of a check). Safe to call from any thread.
void remove_live_temp_paths();

// From now on TempDir, TempFile and PendingFile refuse to create anything
// (std::system_error with ECANCELED), so that no folder made by a worker
// between remove_live_temp_paths and the end of the process survives it.
// Never undone.
void refuse_new_temp_paths();

}  // namespace veltrano::util

// The one place where the report writers create or replace their output
// files (text, XLSX and PDF reports): it holds the process-wide write guard
// from before the file is opened until it is closed, so that an exit during a
// check waits for the report being written, and a permission-denied failure
// keeps its kind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace veltrano::report::detail {

// An output file opened for writing from the start (an existing file is
// replaced). Closed by close(), or on destruction (errors then ignored); the
// write guard is held while the file is open. Writers prepare their bytes
// before making one, so that the guard is held only for the writing itself.
class ReportFile {
 public:
  // Takes the write guard (waiting for it), then creates or truncates `path`.
  // Throws std::system_error with the errno of the failure (EACCES compares
  // equal to std::errc::permission_denied); the guard is then released.
  explicit ReportFile(const std::filesystem::path& path);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Appends bytes. Throws std::system_error when they cannot be written.
  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

  // Flushes and closes the file and releases the write guard. Throws
  // std::system_error on failure.
  void close();

 private:
  [[noreturn]] void fail(const char* what, int error) const;

  std::filesystem::path path_;
  std::unique_lock<std::mutex> guard_;  // taken before the file is opened
  std::FILE* file_ = nullptr;
};

}  // namespace veltrano::report::detail

// The one place where the report writers create or replace their output
// files (text, XLSX and PDF reports), so that a write in progress can be
// watched and so that a permission-denied failure keeps its kind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace veltrano::report::detail {

// An output file opened for writing from the start (an existing file is
// replaced). Closed by close(), or on destruction (errors then ignored).
class ReportFile {
 public:
  // Creates or truncates `path`. Throws std::system_error with the errno of
  // the failure (EACCES compares equal to std::errc::permission_denied).
  explicit ReportFile(const std::filesystem::path& path);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Appends bytes. Throws std::system_error when they cannot be written.
  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

  // Flushes and closes the file. Throws std::system_error on failure.
  void close();

 private:
  [[noreturn]] void fail(const char* what, int error) const;

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

}  // namespace veltrano::report::detail

/*
 * Writes one output file under the write guard and turns each failed step into a std::system_error
 * that names the path. If opening fails, the constructor throws and the already built guard member
 * unlocks itself.
 */
#include "report/report_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/files.h"
#include "util/write_guard.h"

namespace veltrano::report::detail {

ReportFile::ReportFile(const std::filesystem::path& path)
    : path_(path), guard_(util::lock_writes()) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) fail("cannot create", errno);
}

// The file is closed here; the guard, a member, is released right after.
ReportFile::~ReportFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void ReportFile::write(const void* data, std::size_t size) {
  if (file_ == nullptr) fail("cannot write", EBADF);
  if (size == 0) return;
  // A short count is a failure too; EIO stands in when errno was left at 0.
  if (std::fwrite(data, 1, size, file_) != size) fail("cannot write", errno != 0 ? errno : EIO);
}

void ReportFile::close() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  // Cleared before anything can throw, so neither the destructor nor a second close() closes the
  // stream again.
  file_ = nullptr;
  errno = 0;
  const bool flushed = std::fflush(file) == 0;
  const int flush_error = errno;
  const bool closed = std::fclose(file) == 0;
  const int close_error = errno;
  if (guard_.owns_lock()) guard_.unlock();
  if (!flushed) fail("cannot write", flush_error != 0 ? flush_error : EIO);
  if (!closed) fail("cannot write", close_error != 0 ? close_error : EIO);
}

void ReportFile::fail(const char* what, int error) const {
  throw std::system_error(error, std::generic_category(),
                          fmt::format("{} {}", what, util::display_path(path_)));
}

}  // namespace veltrano::report::detail

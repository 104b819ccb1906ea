#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "util/utf8.h"

namespace veltrano::util {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 8; ++i) out += chars[gen() % (sizeof chars - 1)];
  return out;
}

}  // namespace

void copy_file_keep_times(const fs::path& from, const fs::path& to) {
  // The times are read before the copy: reading the file for the copy may
  // move its access time to now.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot read file times", from, std::error_code(errno, std::generic_category()));
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) {
    throw fs::filesystem_error("cannot set permissions", to, std::error_code(errno, std::generic_category()));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    throw fs::filesystem_error("cannot set file times", to, std::error_code(errno, std::generic_category()));
  }
}

void read_file_chunks(const fs::path& path, const std::function<void(const char*, std::size_t)>& chunk) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "cannot read " + path.string());
  char buf[1 << 16];
  try {
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "cannot read " + path.string());
      }
      if (n == 0) break;
      chunk(buf, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::string read_file(const fs::path& path) {
  std::string out;
  read_file_chunks(path, [&out](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

void write_file_atomic(const fs::path& path, const std::string& bytes) {
  // Renaming over a read-only file would succeed on Linux; treat it as the
  // write it replaces would be treated.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    throw_errno(errno, "cannot write " + path.string());
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string base = path.filename().string();
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / ("." + base + "." + random_suffix() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw_errno(errno, "cannot write " + path.string());
  }
  if (fd < 0) throw_errno(EEXIST, "cannot write " + path.string());
  try {
    write_all(fd, bytes);
  } catch (const std::system_error& e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_errno(e.code().value(), "cannot write " + path.string());
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, "cannot write " + path.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, "cannot write " + path.string());
  }
}

std::string display_path(const fs::path& path) {
  const std::string& text = path.native();
  const bool rooted = !text.empty() && text[0] == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string part = text.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string sanitize_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == 0xFFFD && pos == start + 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

}  // namespace veltrano::util

/*
 * Reads, copies and replaces files through raw descriptors, and makes paths and names fit to
 * print. Both the copy and the string overload write through the callback form of
 * write_file_atomic, which fills a temporary file beside the target and commits it only when the
 * callback returns. Failed calls become exceptions carrying their errno, while reads and writes
 * interrupted by a signal are retried.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "util/fd.h"
#include "util/temp_dir.h"
#include "util/utf8.h"

namespace veltrano::util {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Writes all `size` bytes at `data` to `fd`; throws std::system_error with
// the message `what`.
void write_all(int fd, const char* data, std::size_t size, const std::string& what) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, what);
    }
    // write() may take fewer bytes than asked: if 4096 of 65536 go out, the next round starts at
    // 4096 with 61440 left.
    done += static_cast<std::size_t>(n);
  }
}

std::string random_suffix() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // sizeof counts the closing zero byte, hence the -1, which leaves 36 characters to pick from.
  for (int i = 0; i < 8; ++i) out += chars[gen() % (sizeof chars - 1)];
  return out;
}

}  // namespace

void copy_file_keep_times(const fs::path& from, const fs::path& to) {
  const auto fail = [&](int err, const char* what) {
    throw fs::filesystem_error(what, from, to, std::error_code(err, std::generic_category()));
  };
  // The times are read before the copy: reading the file for the copy may
  // move its access time to now.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail(errno, "cannot read file times");
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail(errno, "cannot copy file");
  try {
    write_file_atomic(to, [&](int out) {
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail(errno, "cannot copy file");
        }
        if (n == 0) break;
        write_all(out, buf, static_cast<std::size_t>(n), "cannot copy file");
      }
      // Mode and times are set on the descriptor before the commit, so the target appears with
      // both in place. The times come last because writing the data would move the modification
      // time.
      if (::fchmod(out, st.st_mode & 07777) != 0) fail(errno, "cannot set permissions");
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out, times) != 0) fail(errno, "cannot set file times");
    });
  } catch (const fs::filesystem_error&) {
    // filesystem_error derives from system_error, so it is caught first and keeps its message;
    // other system errors are rewrapped below to carry both paths.
    throw;
  } catch (const std::system_error& e) {
    fail(e.code().value(), "cannot copy file");
  }
}

void read_file_chunks(const fs::path& path, const std::function<void(const char*, std::size_t)>& chunk) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, "cannot read " + path.string());
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + path.string());
    }
    if (n == 0) break;
    // `buf` is reused by the next read, so the callback must use or copy the bytes before it
    // returns. An empty file never calls it.
    chunk(buf, static_cast<std::size_t>(n));
  }
}

std::string read_file(const fs::path& path) {
  std::string out;
  read_file_chunks(path, [&out](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

void write_file_atomic(const fs::path& path, const std::function<void(int fd)>& fill) {
  // Renaming over a read-only file would succeed on Linux; treat it as the
  // write it replaces would be treated.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    throw_errno(errno, "cannot write " + path.string());
  }
  fs::path dir = path.parent_path();
  // A bare name such as "report.txt" has no parent. The temporary file must sit in the target's
  // own folder, since a rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  const std::string base = path.filename().string();
  std::optional<PendingFile> tmp;
  for (int attempt = 0; attempt < 100 && !tmp; ++attempt) {
    try {
      tmp.emplace(dir / ("." + base + "." + random_suffix() + ".tmp"));
    } catch (const std::system_error& e) {
      // Only a name clash is worth another suffix; other errors end the loop at once, reported
      // against the target and not the temporary name.
      if (e.code() != std::errc::file_exists) throw_errno(e.code().value(), "cannot write " + path.string());
    }
  }
  if (!tmp) throw_errno(EEXIST, "cannot write " + path.string());
  // Outside the try block, so what the callback throws reaches the caller unchanged, and the
  // target has not been replaced yet.
  fill(tmp->fd());
  try {
    tmp->commit(path);
  } catch (const std::system_error& e) {
    throw_errno(e.code().value(), "cannot write " + path.string());
  }
}

void write_file_atomic(const fs::path& path, const std::string& bytes) {
  write_file_atomic(path, [&](int fd) { write_all(fd, bytes.data(), bytes.size(), "cannot write " + path.string()); });
}

// Works on the text alone, without touching the disk: "/a//./b/" becomes "/a/b", ".." is kept, and
// an empty path becomes ".".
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
    // A U+FFFD that used up one byte marks an invalid byte. A real U+FFFD in the text takes three
    // bytes and is copied below like other characters.
    if (cp == 0xFFFD && pos == start + 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

}  // namespace veltrano::util

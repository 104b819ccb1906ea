#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <system_error>

#include "testing/testing.h"

// Allocations that fail on demand, on the thread that asked for it.
namespace {
thread_local long allocations_until_failure = -1;  // below zero: none fails
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_until_failure == 0) {
    allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_until_failure > 0) --allocations_until_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace veltrano::util {
namespace {

namespace fs = std::filesystem;

TEST(Files, WriteAtomicThenReadBack) {
  testing::Scratch scratch;
  const fs::path target = scratch / "out.json";
  const std::string bytes("a\0b\nline\r\n", 10);
  write_file_atomic(target, bytes);
  EXPECT_EQ(read_file(target), bytes);
  write_file_atomic(target, "second");
  EXPECT_EQ(read_file(target), "second");
  // Nothing but the target is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch.path())) ++entries;
  EXPECT_EQ(entries, 5);  // home, appdata, config, tmp, out.json
}

TEST(Files, ReadErrorsKeepTheirKind) {
  testing::Scratch scratch;
  try {
    read_file(scratch / "missing");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_THROW(read_file(scratch.path()), std::system_error);
  try {
    write_file_atomic(scratch / "no" / "such" / "f", "x");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// Runs `body` in a child that drops root, returning its exit status.
template <typename F>
int in_unprivileged_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(Files, PermissionDeniedIsDetectable) {
  testing::Scratch scratch;
  const fs::path locked = scratch / "locked";
  fs::create_directory(locked);
  write_file_atomic(locked / "readonly.txt", "old");
  fs::permissions(locked / "readonly.txt", fs::perms(0444), fs::perm_options::replace);
  fs::permissions(scratch.path(), fs::perms(0755), fs::perm_options::replace);
  fs::permissions(locked, fs::perms(0755), fs::perm_options::replace);
  const auto code_of = [](const fs::path& p) {
    try {
      write_file_atomic(p, "new");
      return 0;
    } catch (const std::system_error& e) {
      return e.code() == std::errc::permission_denied ? 1 : 2;
    }
  };
  // A read-only file in a writable folder, and a file in a read-only folder.
  fs::permissions(locked, fs::perms(0777), fs::perm_options::replace);
  EXPECT_EQ(in_unprivileged_child([&] { return code_of(locked / "readonly.txt"); }), 1);
  fs::permissions(locked, fs::perms(0555), fs::perm_options::replace);
  EXPECT_EQ(in_unprivileged_child([&] { return code_of(locked / "new.txt"); }), 1);
  fs::permissions(locked, fs::perms(0755), fs::perm_options::replace);
  EXPECT_EQ(read_file(locked / "readonly.txt"), "old");
}

TEST(Files, CopyKeepsTimesAndMode) {
  testing::Scratch scratch;
  const fs::path from = scratch / "from.bin";
  const fs::path to = scratch / "to.bin";
  write_file_atomic(from, "content");
  write_file_atomic(to, "older and longer content");
  fs::permissions(from, fs::perms(0640), fs::perm_options::replace);
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  copy_file_keep_times(from, to);
  struct stat st {};
  ASSERT_EQ(stat(to.c_str(), &st), 0);  // before reading it back, which moves its access time
  EXPECT_EQ(read_file(to), "content");
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // The access time is the one from had before the copy read it (an access
  // time older than the modification time is moved to now by a read).
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THROW(copy_file_keep_times(scratch / "missing", to), fs::filesystem_error);
}

TEST(Files, DisplayPathTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b/", "a/b"},   {"./a/./b", "a/b"}, {"a/../b", "a/../b"}, {"", "."},
      {"/", "/"},         {".", "."},         {"./", "."},          {"//x//y", "/x/y"},
      {"/a/./b/", "/a/b"}, {"../x", "../x"},  {"a b/c", "a b/c"},   {"video.mp4", "video.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_path(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(Files, SanitizeUtf8Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Vi\xe1\xbb\x87t", "Vi\xe1\xbb\x87t"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe1\xbb", "\xef\xbf\xbd\xef\xbf\xbd"},              // truncated: one per byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
  }
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Wherever an allocation fails in a copy (its temporary file's name, its
// registration, the copy itself), the copy fails with std::bad_alloc and
// leaves no descriptor open and no file behind.
TEST(Files, ACopyThatRunsOutOfMemoryAnywhereLeavesNothingBehind) {
  testing::Scratch scratch;
  const fs::path from = scratch / "from.bin";
  write_file_atomic(from, std::string(100000, 'x'));
  const fs::path dir = scratch / "copies";
  fs::create_directories(dir);
  const fs::path to = dir / "to.bin";
  const std::size_t descriptors = open_descriptors();
  bool copied = false;
  for (long k = 0; k < 1000 && !copied; ++k) {
    SCOPED_TRACE(k);
    allocations_until_failure = k;
    try {
      copy_file_keep_times(from, to);
      copied = true;
    } catch (const std::bad_alloc&) {
    }
    allocations_until_failure = -1;
    EXPECT_EQ(open_descriptors(), descriptors);
    if (!copied) {
      EXPECT_TRUE(fs::is_empty(dir));
    }
  }
  EXPECT_TRUE(copied);
  EXPECT_EQ(read_file(to), read_file(from));
}

}  // namespace
}  // namespace veltrano::util

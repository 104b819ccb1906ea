/*
 * Exercises the guards for temporary directories, temporary files and files waiting to be renamed
 * into place. The checks look at the file system: a path exists while its guard lives and is gone
 * after scope exit, an unwinding exception or a registry-wide clean-up. A Scratch opened first
 * points TMPDIR at its own tmp directory, so new paths land there. Further cases cover refused
 * paths, the hand-over by commit() and a TMPDIR that is missing or empty.
 */
#include "util/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <cstdlib>
#include <string>
#include <stdexcept>
#include <system_error>

#include "testing/testing.h"

namespace veltrano::util {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, LivesUnderTmpdirAndGoesAtScopeExit) {
  testing::Scratch scratch;  // TMPDIR -> scratch/tmp
  fs::path kept;
  {
    TempDir dir("job_");
    kept = dir.path();
    EXPECT_EQ(kept.parent_path(), scratch / "tmp");
    EXPECT_EQ(kept.filename().string().rfind("job_", 0), 0u);
    EXPECT_TRUE(fs::is_directory(kept));
    fs::create_directories(kept / "sub");
    std::ofstream(kept / "sub" / "f.txt") << "x";
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, GoesWhenAnExceptionUnwinds) {
  testing::Scratch scratch;
  fs::path kept;
  try {
    TempDir dir;
    kept = dir.path();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // system_error derives from runtime_error, so the catch above would also swallow a failed
  // constructor; a non-empty path shows that the guard really existed.
  EXPECT_FALSE(kept.empty());
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, MoveHandsOverOwnership) {
  testing::Scratch scratch;
  TempDir a;
  const fs::path p = a.path();
  {
    // Ownership moves to b, so the directory goes at the closing brace while a still exists.
    TempDir b(std::move(a));
    EXPECT_EQ(b.path(), p);
    EXPECT_TRUE(a.path().empty());
    EXPECT_TRUE(fs::exists(p));
  }
  EXPECT_FALSE(fs::exists(p));
  a.remove();  // a moved-from guard removes nothing
}

TEST(TempFile, IsCreatedEmptyWithItsSuffixAndRemoved) {
  testing::Scratch scratch;
  fs::path kept;
  {
    TempFile file(".raw");
    kept = file.path();
    EXPECT_EQ(kept.extension(), ".raw");
    EXPECT_EQ(kept.parent_path(), scratch / "tmp");
    EXPECT_TRUE(fs::is_regular_file(kept));
    EXPECT_EQ(fs::file_size(kept), 0u);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, RegistryRemovesEverythingLive) {
  testing::Scratch scratch;
  TempDir dir;
  TempFile file(".txt");
  std::ofstream(dir.path() / "inner") << "x";
  remove_live_temp_paths();
  EXPECT_FALSE(fs::exists(dir.path()));
  EXPECT_FALSE(fs::exists(file.path()));
  // A path created after the clean-up is not touched by the earlier guards.
  TempDir later;
  EXPECT_TRUE(fs::exists(later.path()));
  EXPECT_FALSE(fs::is_empty(scratch / "tmp"));
}

// Exit code 7 when `make` throws the refusal, 8 for another error, 9 when it
// creates something.
template <typename Make>
int refusal_code(Make make) {
  try {
    make();
  } catch (const std::system_error& e) {
    return e.code() == std::errc::operation_canceled ? 7 : 8;
  }
  return 9;
}

TEST(TempDirDeathTest, RefusedPathsAreNotCreated) {
  testing::Scratch scratch;
  // The statement runs in a child process, so the refusal does not carry over into other tests.
  // std::exit skips the destructor of before, which leaves its removal to
  // remove_live_temp_paths(). If all three are refused but the directory is not empty, 777 is
  // passed and its low eight bits give 9, not 7.
  EXPECT_EXIT(
      {
        TempDir before;
        refuse_new_temp_paths();
        const int dir = refusal_code([] { TempDir(); });
        const int file = refusal_code([] { TempFile(".raw"); });
        const int pending = refusal_code([&] { PendingFile(scratch / "tmp" / ".f.tmp"); });
        remove_live_temp_paths();
        std::exit(dir == 7 && file == 7 && pending == 7 && fs::is_empty(scratch / "tmp") ? 7
                                                                                        : dir * 100 + file * 10 + pending);
      },
      ::testing::ExitedWithCode(7), "");
}

// A file written beside its place is a temporary path until it is renamed
// into place: removed when dropped or cleaned up before, left alone after.
TEST(PendingFile, IsATemporaryPathUntilRenamedIntoPlace) {
  testing::Scratch scratch;
  const fs::path dir = scratch / "cache";
  fs::create_directories(dir);
  {
    PendingFile dropped(dir / ".a.tmp");
    ASSERT_EQ(::write(dropped.fd(), "x", 1), 1);
    EXPECT_TRUE(fs::exists(dir / ".a.tmp"));
  }
  EXPECT_TRUE(fs::is_empty(dir));

  PendingFile cleaned(dir / ".b.tmp");
  remove_live_temp_paths();
  EXPECT_TRUE(fs::is_empty(dir));
  // The clean-up deleted .b.tmp, so there is nothing to rename: commit() must throw and leave no b
  // behind.
  EXPECT_THROW(cleaned.commit(dir / "b"), std::system_error);
  EXPECT_TRUE(fs::is_empty(dir));

  {
    PendingFile kept(dir / ".c.tmp");
    ASSERT_EQ(::write(kept.fd(), "done", 4), 4);
    try {
      // A second guard on the same path must fail without touching the first one's file, as the
      // text read back after commit() confirms.
      PendingFile(dir / ".c.tmp");
      ADD_FAILURE() << "an existing path was taken";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    kept.commit(dir / "c");
  }
  remove_live_temp_paths();
  std::ifstream in(dir / "c");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "done");
  EXPECT_FALSE(fs::exists(dir / ".c.tmp"));
}

TEST(TempDir, FailureToCreateThrows) {
  testing::Scratch scratch;
  testing::ScopedEnv tmp("TMPDIR", (scratch / "no" / "such").string());
  EXPECT_EQ(system_temp_dir(), scratch / "no" / "such");
  EXPECT_THROW(TempDir(), std::system_error);
  EXPECT_THROW(TempFile(".x"), std::system_error);
  // Guards unwind in reverse order, so TMPDIR goes from empty to the missing path and then to the
  // value Scratch set.
  testing::ScopedEnv empty("TMPDIR", std::string());
  EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
}

}  // namespace
}  // namespace veltrano::util

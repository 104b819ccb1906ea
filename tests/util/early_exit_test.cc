#include "util/early_exit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "util/files.h"
#include "util/process.h"
#include "util/temp_dir.h"
#include "util/write_guard.h"

namespace veltrano::util {
namespace {

namespace fs = std::filesystem;
using testing::forked_wait_status;

void wait_for_file(const fs::path& path) {
  while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// What the process in the middle of a check does before `sig` arrives: a
// child runs, a temporary folder lives and a guarded write is under way.
// Leaves its child's pid, the folder's path and, once the write has ended,
// "written" in `out`.
[[noreturn]] void interrupted_check(const fs::path& out, int sig) {
  install_signal_thread();
  TempDir dir;
  write_text(out / "folder", dir.path().string());
  std::thread([&out] {
    try {
      run_process({"sh", "-c", "echo $$ > \"$1\"; exec sleep 600", "sh", (out / "child").string()});
    } catch (...) {
    }
  }).detach();
  wait_for_file(out / "child");
  std::thread([&out] {
    const auto lock = lock_writes();
    write_text(out / "writing", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_text(out / "written", "");
  }).detach();
  wait_for_file(out / "writing");
  ::kill(::getpid(), sig);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(3);
}

// A forked child rather than a death test: a child left running would keep
// the death test's pipe open and hold the test until it ends.
TEST(EarlyExit, SignalEndsChildrenAndTemporaryFoldersAfterTheWriteThenKillsTheProcess) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testing::Scratch scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    const int status = forked_wait_status([&] { interrupted_check(out, sig); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_TRUE(fs::exists(out / "written"));
    ASSERT_TRUE(fs::exists(out / "child"));
    const int child = std::stoi(read_file(out / "child"));
    EXPECT_FALSE(testing::process_running(child));
    const fs::path folder = read_file(out / "folder");
    EXPECT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
    if (testing::process_running(child)) ::kill(child, SIGKILL);
  }
}

// Names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Starts two writes beside their final places in `dest` that stay under way:
// a cache file written by write_file_atomic, and a copy whose source is a
// pipe that never ends. Returns once both have written a part.
void start_writes_in_progress(const fs::path& dest) {
  const fs::path pipe = dest.parent_path() / "endless";
  if (::mkfifo(pipe.c_str(), 0600) != 0) std::_Exit(20);
  std::thread([dest] {
    try {
      write_file_atomic(dest / "verdict.json", [&dest](int fd) {
        if (::write(fd, "{\"matched\": ", 12) != 12) std::_Exit(21);
        write_text(dest.parent_path() / "writing", "");
        std::this_thread::sleep_for(std::chrono::seconds(60));
      });
    } catch (...) {
    }
  }).detach();
  std::thread([dest, pipe] {
    try {
      copy_file_keep_times(pipe, dest / "f_000001.jpg");
    } catch (...) {
    }
  }).detach();
  const int feed = ::open(pipe.c_str(), O_WRONLY);
  if (feed < 0 || ::write(feed, "\xFF\xD8", 2) != 2) std::_Exit(22);
  wait_for_file(dest.parent_path() / "writing");
  // The copy has taken its part once its temporary file holds it.
  for (;;) {
    const std::vector<std::string> names = names_in(dest);
    if (std::count_if(names.begin(), names.end(), [&](const std::string& n) {
          return n.rfind(".f_000001.jpg.", 0) == 0 && fs::file_size(dest / n) == 2;
        }) == 1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Files written through a temporary file beside their place (the caches, the
// configuration, projects, the frame cache's copies): the ending on a signal
// removes a write in progress, and nothing of it is left in the folder.
TEST(EarlyExit, SignalRemovesTheTemporaryFilesOfWritesInProgress) {
  testing::Scratch scratch;
  const fs::path dest = scratch / "cache";
  fs::create_directories(dest);
  const int status = forked_wait_status([&] {
    install_signal_thread();
    start_writes_in_progress(dest);
    if (names_in(dest).size() != 2) std::_Exit(23);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_EQ(names_in(dest), std::vector<std::string>{});
}

// A signal the program was started ignoring (nohup) changes nothing.
TEST(EarlyExitDeathTest, AnIgnoredSignalStaysIgnored) {
  testing::Scratch scratch;
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        install_signal_thread();
        TempDir dir;
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::_Exit(fs::is_directory(dir.path()) && run_process({"true"}).exit_code == 0 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

// The window's close under a running check: the same ending, without a signal.
TEST(EarlyExitDeathTest, EndLiveWorkRefusesNewChildrenAndFolders) {
  testing::Scratch scratch;
  EXPECT_EXIT(
      {
        end_live_work();
        int refused = 0;
        try {
          TempDir();
        } catch (const std::system_error& e) {
          refused += e.code() == std::errc::operation_canceled ? 1 : 0;
        }
        try {
          run_process({"true"});
        } catch (const std::system_error& e) {
          refused += e.code() == std::errc::operation_canceled ? 1 : 0;
        }
        std::_Exit(refused == 2 ? 7 : refused);
      },
      ::testing::ExitedWithCode(7), "");
}

// The window's close under a running check: the writes in progress lose
// their temporary files, and a write that starts afterwards creates nothing.
TEST(EarlyExitDeathTest, EndLiveWorkRemovesWritesInProgressAndRefusesNewOnes) {
  testing::Scratch scratch;
  const fs::path dest = scratch / "cache";
  fs::create_directories(dest);
  EXPECT_EXIT(
      {
        start_writes_in_progress(dest);
        end_live_work();
        if (!names_in(dest).empty()) std::_Exit(10);
        try {
          write_file_atomic(dest / "config.json", "{}");
          std::_Exit(11);
        } catch (const std::system_error& e) {
          if (e.code() != std::errc::operation_canceled) std::_Exit(12);
        }
        std::_Exit(names_in(dest).empty() ? 7 : 13);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace veltrano::util

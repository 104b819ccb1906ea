#include "util/early_exit.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/testing.h"
#include "util/files.h"
#include "util/process.h"
#include "util/temp_dir.h"
#include "util/write_guard.h"

namespace veltrano::util {
namespace {

namespace fs = std::filesystem;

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
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) interrupted_check(out, sig);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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

}  // namespace
}  // namespace veltrano::util

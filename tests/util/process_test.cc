/*
 * Runs short commands through run_process and spawn_detached and checks what the caller gets back:
 * exit code or ending signal, captured text, time limit and errors. Where timing matters, child
 * and test meet through marker files in a Scratch folder. Tests that stop the process from
 * starting children or threads do so in a separate child process, so that later tests can still
 * start theirs. The signal test changes dispositions in this process instead and restores them
 * after each run.
 */
#include "util/process.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "testing/testing.h"
#include "util/files.h"

namespace veltrano::util {
namespace {

namespace fs = std::filesystem;

// Waits (without a time bound) until `path` exists.
void wait_for_file(const fs::path& path) {
  while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  const ProcessResult r = run_process({"sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err");
}

TEST(Process, ArgumentsGoAsGivenWithoutAShell) {
  // printf repeats its format for each argument, so four arguments give four bars and the empty
  // last one shows as the final bare bar. A shell in between would have expanded $HOME and the
  // star.
  const ProcessResult r = run_process({"printf", "%s|", "a b", "$HOME", "*", ""});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "a b|$HOME|*||");
}

TEST(Process, DiscardedStreamsAreEmpty) {
  ProcessOptions options;
  options.stdout_mode = Stream::Discard;
  options.stderr_mode = Stream::Discard;
  const ProcessResult r = run_process({"sh", "-c", "echo out; echo err >&2"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(Process, SignalEndIsReported) {
  // $$ is the shell's own pid, so the direct child dies by the signal and there is no exit code to
  // report, hence -1.
  const ProcessResult r = run_process({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);
}

// A child keeps the ending signals that this process was started ignoring
// (nohup) and gets the others, and SIGPIPE, at their default actions.
TEST(Process, ChildKeepsTheSignalsIgnoredAtStart) {
  struct Case {
    int sig;
    bool ignored_here;
    bool survives;
  };
  const Case cases[] = {
      {SIGHUP, true, true},   {SIGINT, true, true},   {SIGTERM, true, true},
      {SIGHUP, false, false}, {SIGTERM, false, false},
      {SIGPIPE, true, false},  // ignored for the program's own output only
  };
  for (const Case& c : cases) {
    struct sigaction previous {};
    struct sigaction action {};
    // An ignored signal stays ignored across exec while a handler does not, so the disposition set
    // here is what the child could inherit. It is put back right after the run, before any check,
    // to keep one case from affecting the next.
    action.sa_handler = c.ignored_here ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(c.sig, &action, &previous), 0);
    const ProcessResult r =
        run_process({"sh", "-c", "kill -s \"$1\" $$; echo alive", "sh", std::to_string(c.sig)});
    ::sigaction(c.sig, &previous, nullptr);
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored_here ? ", ignored here" : ", default here"));
    // The shell signals itself and reaches the echo only if the signal was ignored, so "alive" in
    // the output is the proof that it survived.
    if (c.survives) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.stdout_text, "alive\n");
    } else {
      EXPECT_EQ(r.term_signal, c.sig);
      EXPECT_EQ(r.stdout_text, "");
    }
  }
}

TEST(Process, MissingProgramThrowsItsErrno) {
  // The bare name is searched for on PATH and the one with slashes is taken as a path; both must
  // report the same error.
  for (const std::string program : {"veltrano-no-such-program", "/no/such/folder/prog"}) {
    try {
      run_process({program});
      FAIL() << "no error for " << program;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << program;
    }
  }
  EXPECT_THROW(spawn_detached({"veltrano-no-such-program"}), std::system_error);
}

TEST(Process, StandardInputIsDevNull) {
  // cat ends only at the end of its input, so an inherited terminal or open pipe would keep this
  // call waiting.
  const ProcessResult cat = run_process({"sh", "-c", "cat"});
  EXPECT_EQ(cat.exit_code, 0);
  EXPECT_EQ(cat.stdout_text, "");
  const ProcessResult link = run_process({"readlink", "/proc/self/fd/0"});
  EXPECT_EQ(link.stdout_text, "/dev/null\n");
}

TEST(Process, TimeLimitKillsAndReaps) {
  // The limit has to hold whether or not the output is captured, so both modes run into it.
  for (const Stream mode : {Stream::Capture, Stream::Discard}) {
    ProcessOptions options;
    options.stdout_mode = mode;
    options.stderr_mode = mode;
    options.time_limit = std::chrono::milliseconds(200);
    const ProcessResult r = run_process({"sleep", "60"}, options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.term_signal, SIGKILL);
  }
  ProcessOptions generous;
  generous.time_limit = std::chrono::minutes(5);
  const ProcessResult quick = run_process({"sh", "-c", "echo done"}, generous);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_code, 0);
  EXPECT_EQ(quick.stdout_text, "done\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr is filled first: a reader that drains stdout to its end first would block forever.
  const ProcessResult r = run_process(
      {"sh", "-c", "head -c 6000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 1000 /dev/zero >&2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), 5000000u);
  // 6000000 bytes before the stdout part plus 1000 after it. Each large part far exceeds what a
  // pipe holds, so the child gets to the last part only if both streams are drained.
  EXPECT_EQ(r.stderr_text.size(), 6001000u);
}

TEST(Process, StandardErrorReachesTheCallbackWhileTheChildRuns) {
  testing::Scratch scratch;
  const fs::path seen = scratch / "seen";
  // The child writes its second part only after the callback has seen the
  // first, so the pieces must arrive before the child ends.
  std::string pieces;
  ProcessOptions options;
  options.on_stderr = [&](std::string_view piece) {
    pieces += piece;
    // A piece may end anywhere, even inside the word, so the search runs over all the text
    // gathered so far. Creating the file lets the child leave its loop.
    if (pieces.find("first\n") != std::string::npos && !fs::exists(seen)) std::ofstream(seen) << "x";
  };
  const ProcessResult r = run_process(
      {"sh", "-c", "printf 'first\\n' >&2; while [ ! -e \"$1\" ]; do sleep 0.01; done; printf 'second' >&2; echo out",
       "sh", seen.string()},
      options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, "first\nsecond");
  EXPECT_EQ(pieces, r.stderr_text);
  EXPECT_EQ(r.stdout_text, "out\n");
}

TEST(Process, CallbackErrorEndsTheChild) {
  ProcessOptions options;
  options.on_stderr = [](std::string_view) { throw std::runtime_error("enough"); };
  try {
    // exec puts sleep in the shell's place, under the same pid. Without the kill on a callback
    // error, the call would last the full 600 seconds.
    run_process({"sh", "-c", "echo go >&2; exec sleep 600"}, options);
    FAIL() << "expected the callback's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enough");
  }
}

TEST(Process, TerminateLiveChildrenEndsRunningChildren) {
  testing::Scratch scratch;
  const fs::path started = scratch / "started";
  // run_process blocks until its child ends, so it needs a thread of its own while this one does
  // the terminating.
  auto pending = std::async(std::launch::async, [&] {
    return run_process({"sh", "-c", "echo $$ > \"$1\"; exec sleep 60", "sh", started.string()});
  });
  wait_for_file(started);
  std::string pid_line;
  // The shell creates the file before echo writes to it, so it can exist while still empty.
  // Waiting for the newline makes sure that the whole pid is there before it is parsed.
  while ((pid_line = read_file(started)).empty() || pid_line.back() != '\n') {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int pid = std::stoi(pid_line);
  terminate_live_children();
  // Ended by the time it returns, so that it writes nothing afterwards.
  EXPECT_FALSE(testing::process_running(pid));
  // The waiting run_process call returns normally and reports the kill as a signal, not as a time
  // limit.
  const ProcessResult r = pending.get();
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.timed_out);
  // Later children are not affected.
  EXPECT_EQ(run_process({"true"}).exit_code, 0);
}

TEST(ProcessDeathTest, RefusedChildrenAreNotStarted) {
  // The exit code tells the outcomes apart: 7 for the expected error, 8 for another system error,
  // 9 if run_process returned.
  EXPECT_EXIT(
      {
        refuse_new_children();
        try {
          run_process({"true"});
        } catch (const std::system_error& e) {
          std::exit(e.code() == std::errc::operation_canceled ? 7 : 8);
        }
        std::exit(9);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(Process, SpawnDetachedRunsWithoutWaiting) {
  testing::Scratch scratch;
  const fs::path marker = scratch / "marker";
  spawn_detached({"sh", "-c", "echo hi > \"$1\"", "sh", marker.string()});
  wait_for_file(marker);
}

// A detached start whose reaper thread cannot start leaves no child behind,
// neither running nor unreaped, and says so.
TEST(Process, SpawnDetachedWithoutAThreadForItsReaperStartsNoChild) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "forks a threaded process and caps its address space, which ThreadSanitizer cannot run under";
#endif
  testing::Scratch scratch;
  const fs::path marker = scratch / "marker";
  const int status = testing::forked_wait_status([&] {
    // Called inside the forked child, so that the test process itself can go on starting threads.
    testing::refuse_thread_starts();
    bool refused = false;
    try {
      spawn_detached({"sh", "-c", "echo hi > \"$1\"", "sh", marker.string()});
    } catch (const std::system_error&) {
      refused = true;
    }
    siginfo_t info{};
    // With WNOHANG, waitid succeeds even when a child is still running, so only a failure with
    // ECHILD proves that there is none, neither running nor waiting to be reaped. WNOWAIT leaves
    // whatever it finds unreaped.
    const bool no_child = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    std::_Exit(!refused ? 1 : no_child ? 0 : 2);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_NE(WEXITSTATUS(status), 1) << "started although no thread could reap its child";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a child was left behind, nobody to reap it";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A name gets "./" in front when it starts with a dash, which could read as an option, or has a
// colon before its first slash, which could read as a scheme. "a:b.mp4" therefore changes, while
// "dir/a:b.mp4" does not, as its slash comes first.
TEST(Process, MediaInputArgTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.mp4", "plain.mp4"},
      {"-x.mp4", "./-x.mp4"},
      {"a:b.mp4", "./a:b.mp4"},
      {"http://x", "./http://x"},
      {"dir/a:b.mp4", "dir/a:b.mp4"},
      {"dir/-x.mp4", "dir/-x.mp4"},
      {"/abs/-x", "/abs/-x"},
      {"/abs:x/y", "/abs:x/y"},
      {"./-x", "./-x"},
      {"../a:b", "../a:b"},
      {"-", "./-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_input_arg(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace veltrano::util

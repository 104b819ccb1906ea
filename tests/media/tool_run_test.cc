// How an ffmpeg run's ending is judged, and the program's own ending, which
// no step may report.
#include "media/tool_run.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "media/extractor.h"
#include "media_fixtures.h"
#include "testing/testing.h"
#include "util/early_exit.h"

namespace veltrano::media {
namespace {

namespace fs = std::filesystem;
using test::StubWorld;
using veltrano::testing::PathPrepend;

// Builds a result by hand, so the rules can be tested without running a program. A signal
// overrides the status: ending(0, SIGKILL) has exit_code -1 and cannot pass for a normal status 0.
util::ProcessResult ending(int exit_code, int term_signal = 0, bool timed_out = false) {
  util::ProcessResult r;
  r.exit_code = term_signal != 0 ? -1 : exit_code;
  r.term_signal = term_signal;
  r.timed_out = timed_out;
  return r;
}

TEST(ToolEnding, EachRuleTakesItsEndingsAsFailures) {
  struct Case {
    const char* name;
    util::ProcessResult result;
    bool any_fault;
    bool stopped;
  };
  // In this table each ending that counts as Stopped also counts as AnyFault, but status 1 is a
  // fault without being a stop. The last row carries SIGKILL too, yet fails neither rule:
  // timed_out has to be looked at before the signal.
  const Case cases[] = {
      {"status 0", ending(0), false, false},
      {"status 69: most frames undecodable, the rest written", ending(69), false, false},
      {"status 1: no input, or no room to write", ending(1), true, false},
      {"status 255: after SIGINT or SIGTERM", ending(255), true, true},
      {"status 123: after repeated signals", ending(123), true, true},
      {"SIGKILL", ending(0, SIGKILL), true, true},
      {"SIGHUP", ending(0, SIGHUP), true, true},
      {"stopped at its time limit", ending(0, SIGKILL, true), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_failure(c.result, FailureRule::AnyFault), c.any_fault) << c.name;
    EXPECT_EQ(is_failure(c.result, FailureRule::Stopped), c.stopped) << c.name;
  }
}

TEST(ToolEnding, MessagesNameTheToolTheEndingAndTheInputInItsNormalForm) {
  EXPECT_EQ(failure_message(ending(1), "ffmpeg", "clips/./final cut.mp4"),
            "ffmpeg ended with status 1 while reading clips/final cut.mp4");
  EXPECT_EQ(failure_message(ending(0, SIGKILL), "ffmpeg", "/v/final.mp4"),
            "ffmpeg was ended by signal 9 (SIGKILL) while reading /v/final.mp4");
  EXPECT_EQ(failure_message(ending(0, SIGHUP), "ffprobe", "/v/a.mov"),
            "ffprobe was ended by signal 1 (SIGHUP) while reading /v/a.mov");
  EXPECT_EQ(run_failure(ending(255), FailureRule::Stopped, "ffmpeg", "a.mp4"),
            "ffmpeg ended with status 255 while reading a.mp4");
  // Status 1 is no failure under the Stopped rule, so there is no message at all, rather than an
  // empty one.
  EXPECT_EQ(run_failure(ending(1), FailureRule::Stopped, "ffmpeg", "a.mp4"), std::nullopt);
}

TEST(ToolEnding, SignalNamesAreTheConventionalOnes) {
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGINT), "SIGINT");
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
  // Real-time signals have no names of their own, so they are named by their distance from
  // SIGRTMIN.
  EXPECT_EQ(signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
}

// A run that could not be started is told apart from every ending of one,
// with run_process's code and message; an error of the caller's own reader of
// standard error is not taken for one.
TEST(ToolStart, AStartThatFailedIsToolNotStartedAndTheReadersErrorsPassAsTheyAre) {
  StubWorld w;
  // bin is still empty and is the whole PATH, so ffprobe cannot be found even where it is
  // installed.
  veltrano::testing::ScopedEnv path("PATH", w.bin.string());
  try {
    run_tool({"ffprobe", "-version"});
    ADD_FAILURE() << "no error";
  } catch (const ToolNotStarted& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "cannot start ffprobe: No such file or directory");
  }

  // The stub has to write to standard error, or the reader below would not be called and nothing
  // would be thrown.
  w.stub("ffmpeg", "echo frame=1 >&2");
  util::ProcessOptions options;
  options.on_stderr = [](std::string_view) {
    // This code is also what a failed process start can give, so the code alone cannot tell the
    // two cases apart; the exception's type has to.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  try {
    run_tool({"ffmpeg"}, options);
    ADD_FAILURE() << "no error";
  } catch (const ToolNotStarted&) {
    ADD_FAILURE() << "the reader's error was taken for a start that failed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
  // One recorded call proves that the program did start, so the error came from the reader.
  EXPECT_EQ(w.calls("ffmpeg").size(), 1u);
}

// The ending on a signal or the window's close stops the children while a
// step waits for one: the step must neither return what it read so far nor
// raise an error about it, whatever the thread. Exit 7: the step said
// nothing before the process ended; 8: it returned; 9: it raised an error.
void step_says_nothing_at_the_ending(const std::function<void()>& step, const fs::path& started) {
  // The statement runs in a child process, so ending the live work does not touch the test
  // program. The step gets a detached thread because this one has to go on and begin the ending,
  // once the started file shows that the step is under way. The half second afterwards gives a
  // step that wrongly returns or throws time to exit with 8 or 9 before 7 is reached.
  EXPECT_EXIT(
      {
        std::thread([&] {
          try {
            step();
            std::_Exit(8);
          } catch (...) {
            std::_Exit(9);
          }
        }).detach();
        while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        util::end_live_work();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(ToolEndingDeathTest, TheProgramsOwnEndingIsNeverReported) {
  {
    SCOPED_TRACE("the final video's fixed-rate pass");
    StubWorld w;
    // The file appears only on a run whose fourth argument begins with "fps=", so the ending
    // begins during that pass and not an earlier one. exec puts sleep in the shell's place, so a
    // signal sent to the stub reaches the sleep itself.
    w.stub("ffmpeg", "case \"$4\" in fps=*) : > " + w.quoted(w.scratch / "started") + ";; esac\nexec sleep 30");
    PathPrepend path(w.bin);
    step_says_nothing_at_the_ending([] { extract_final_video_frames("final.mp4"); }, w.scratch / "started");
  }
  {
    SCOPED_TRACE("a source video's grab");
    StubWorld w;
    w.stub("ffprobe", "echo '{\"format\": {\"duration\": \"14.0\"}}'");
    // The first grab to start creates the file and then hangs, so extract_source_frames is still
    // waiting when the ending begins.
    w.stub("ffmpeg", ": > " + w.quoted(w.scratch / "started") + "\nexec sleep 30");
    PathPrepend path(w.bin);
    step_says_nothing_at_the_ending([] { extract_source_frames("clip.mp4"); }, w.scratch / "started");
  }
  {
    SCOPED_TRACE("a source video's probe refused once the ending began");
    StubWorld w;
    w.stub("ffprobe", "echo '{\"format\": {\"duration\": \"14.0\"}}'");
    PathPrepend path(w.bin);
    const fs::path started = w.scratch / "started";
    step_says_nothing_at_the_ending(
        [&started] {
          // Here the step creates the file itself, then holds back until children are refused. The
          // probe is thus first asked for after the ending has begun, the reverse of the two cases
          // above.
          std::ofstream{started};
          while (!util::children_refused()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          extract_source_frames("clip.mp4");
        },
        started);
    // The calls are recorded on disk, so they can be read here although the step ran in a child
    // process. None means that ffprobe was never started.
    EXPECT_TRUE(w.calls("ffprobe").empty());
  }
}

}  // namespace
}  // namespace veltrano::media

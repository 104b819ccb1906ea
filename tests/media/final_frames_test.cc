#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/extractor.h"
#include "media_fixtures.h"
#include "testing/testing.h"
#include "util/number_text.h"

namespace veltrano::media {
namespace {

namespace fs = std::filesystem;
using test::leftovers;
using test::StubWorld;
using veltrano::testing::PathPrepend;
using veltrano::testing::ScopedEnv;
using Args = std::vector<std::string>;

// A stub ffmpeg for the three kinds of run: the fixed-rate pass writes
// `fps_files` copies of the frame through its output pattern, the scene pass
// prints `scene_log` on standard error, and a scene grab copies the frame to
// its output unless its time text is one of `silent`.
void final_stub(StubWorld& w, int fps_files, const std::string& scene_log, const std::string& silent) {
  std::ofstream(w.scratch / "scene.log", std::ios::binary) << scene_log;
  w.stub("ffmpeg",
         "case \"$1 $4\" in\n"
         "  \"-i fps=\"*) i=1; while [ $i -le " + std::to_string(fps_files) + " ]; do\n"
         "      /bin/cp " + w.quoted(w.frame) + " \"$(printf \"$5\" $i)\"; i=$((i+1)); done ;;\n"
         "  \"-i select=\"*) /bin/cat " + w.quoted(w.scratch / "scene.log") + " >&2 ;;\n"
         "  \"-ss \"*) case \"$2\" in " + silent + ") exit 0;; esac\n"
         "      /bin/cp " + w.quoted(w.frame) + " \"$9\" ;;\n"
         "esac");
}

std::string showinfo(const std::vector<std::string>& times, const std::string& eol = "\n") {
  std::string text = "Input #0, mov,mp4 from 'x':" + eol;
  for (const std::string& t : times) {
    text += "[Parsed_showinfo_1 @ 0x55d0] n:   0 pts:  375 pts_time:" + t + "  duration:512 checksum:0" + eol;
  }
  return text + "frame=    3 fps=0.0 q=-0.0 Lsize=N/A" + eol;
}

struct MergeCase {
  const char* name;
  const char* video;
  const char* video_arg;
  double fps;
  int fps_files;
  std::string scene_log;
  std::string silent;
  const char* filter;
  std::vector<std::pair<std::string, std::string>> grabbed;  // (time text, file) of each scene grab
  std::vector<double> extra;          // scene times that join the result
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> steps(int n, double fps) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(i / fps);
  return out;
}

class FinalVideoMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(FinalVideoMerge, FixedRateFramesPlusScenesOutsideTheWindow) {
  const MergeCase& c = GetParam();
  StubWorld w;
  final_stub(w, c.fps_files, c.scene_log, c.silent);
  PathPrepend path(w.bin);

  const std::vector<FrameSample> samples = extract_final_video_frames(c.video, c.fps);

  std::vector<double> expected = steps(c.fps_files, c.fps);
  expected.insert(expected.end(), c.extra.begin(), c.extra.end());
  std::sort(expected.begin(), expected.end());
  std::vector<double> got;
  for (const FrameSample& s : samples) {
    got.push_back(s.timestamp.value());
    EXPECT_EQ(s.image->width(), 320);
  }
  EXPECT_EQ(got, expected);

  // The two passes and the scene grabs (some started while the scene pass
  // runs) overlap: sort the calls by kind, the grabs by time.
  Args fixed;
  Args scene;
  std::vector<Args> grabs;
  for (const Args& call : w.calls("ffmpeg")) {
    if (call.at(0) == "-ss") {
      grabs.push_back(call);
    } else {
      ASSERT_TRUE(call.at(3).rfind("fps=", 0) == 0 ? fixed.empty() : scene.empty()) << "one run of each pass";
      (call.at(3).rfind("fps=", 0) == 0 ? fixed : scene) = call;
    }
  }
  ASSERT_EQ(grabs.size(), c.grabbed.size());
  ASSERT_FALSE(fixed.empty());
  const fs::path folder = fs::path(fixed.at(4)).parent_path();
  EXPECT_EQ(folder.parent_path(), w.tmp);
  EXPECT_EQ(fixed, (Args{"-i", c.video_arg, "-vf", c.filter, (folder / "fps_%04d.jpg").string(), "-y"}));
  EXPECT_EQ(scene, (Args{"-i", c.video_arg, "-vf", "select='gt(scene,0.3)',showinfo", "-vsync", "vfr", "-f",
                         "null", "-"}));
  std::sort(grabs.begin(), grabs.end(), [](const Args& a, const Args& b) { return std::stod(a[1]) < std::stod(b[1]); });
  for (std::size_t k = 0; k < c.grabbed.size(); ++k) {
    const auto& [time, file] = c.grabbed[k];
    EXPECT_EQ(grabs[k], (Args{"-ss", time, "-i", c.video_arg, "-vframes", "1", "-vf", "scale=320:-1",
                                  (folder / file).string(), "-y"}));
  }
  EXPECT_TRUE(leftovers(w.tmp).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Window, FinalVideoMerge,
    ::testing::Values(
        // 12.5 lies exactly half-way (kept), 12.4 does not; 59.9 falls within
        // 0.5 s of the added 59.7; repeats and non-numbers are dropped.
        MergeCase{"rate_1", "final.mp4", "final.mp4", 1.0, 60,
                  showinfo({"12.4", "12.5", "12.5", "NOPTS", "59.7", "59.9", "61.0"}), "none",
                  "fps=1.0,scale=320:-1",
                  {{"12.5", "scene_12.500.jpg"}, {"59.7", "scene_59.700.jpg"}, {"61.0", "scene_61.000.jpg"}},
                  {12.5, 59.7, 61.0}},
        // A grab that writes nothing does not join the kept times.
        MergeCase{"silent_grab", "-final.mp4", "./-final.mp4", 1.0, 60,
                  showinfo({"12.5", "59.7", "59.9", "61.0"}, "\r\n"), "59.7", "fps=1.0,scale=320:-1",
                  {{"12.5", "scene_12.500.jpg"},
                   {"59.7", "scene_59.700.jpg"},
                   {"59.9", "scene_59.900.jpg"},
                   {"61.0", "scene_61.000.jpg"}},
                  {12.5, 59.9, 61.0}},
        // Rate 2: steps of 0.5 s and a window of 0.25 s (a distance of exactly
        // 0.25 is not inside it).
        MergeCase{"rate_2", "a:b.mkv", "./a:b.mkv", 2.0, 6, showinfo({"0.25", "1.1", "3.0", "3.2"}, "\r"), "none",
                  "fps=2.0,scale=320:-1", {{"0.25", "scene_0.250.jpg"}, {"3.0", "scene_3.000.jpg"}}, {0.25, 3.0}},
        // Two scene times sharing a file name: the second grab writes nothing
        // and must not pick up the first one's file.
        MergeCase{"same_file_name", "final.mp4", "final.mp4", 2000.0, 0, showinfo({"1.0001", "1.0004"}), "1.0004",
                  "fps=2000.0,scale=320:-1",
                  {{"1.0001", "scene_1.000.jpg"}, {"1.0004", "scene_1.000.jpg"}}, {1.0001}},
        // No fixed-rate frames: the scenes only keep their distance from each other.
        MergeCase{"no_fixed_frames", "final.mp4", "final.mp4", 1.0, 0, showinfo({"1.0", "1.3", "1.6", "2.2"}),
                  "none", "fps=1.0,scale=320:-1",
                  {{"1.0", "scene_1.000.jpg"}, {"1.6", "scene_1.600.jpg"}, {"2.2", "scene_2.200.jpg"}},
                  {1.0, 1.6, 2.2}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(FinalVideoFrames, EarlyGrabIsTakenOrDroppedByTheMergeRule) {
  // The scene pass reports -0.55 (clear of every fixed-rate frame), then
  // waits until that time has been grabbed before reporting -1.0, which lies
  // within the window of -0.55 and comes first in time.
  struct Case {
    const char* silent;
    std::vector<double> scene_times;  // scene times in the result
  };
  const Case cases[] = {
      {"none", {-1.0}},    // -1.0 is added, so the early grab of -0.55 is dropped
      {"-1.0", {-0.55}},  // -1.0 writes nothing: the early grab of -0.55 is taken
  };
  for (const Case& c : cases) {
    StubWorld w;
    const std::string log = w.quoted(w.bin / "ffmpeg.args");
    w.stub("ffmpeg",
           "case \"$1 $4\" in\n"
           "  \"-i fps=\"*) for i in 1 2 3; do /bin/cp " + w.quoted(w.frame) + " \"$(printf \"$5\" $i)\"; done ;;\n"
           "  \"-i select=\"*) printf 'x pts_time:-0.55 y\\n' >&2; n=0\n"
           "      while ! grep -qx -e -0.55 " + log + " && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
           "      printf 'x pts_time:-1.0 y\\n' >&2 ;;\n"
           "  \"-ss \"*) case \"$2\" in " + c.silent + ") exit 0;; esac\n"
           "      /bin/cp " + w.quoted(w.frame) + " \"$9\" ;;\n"
           "esac");
    PathPrepend path(w.bin);

    std::vector<double> got;
    for (const FrameSample& s : extract_final_video_frames("final.mp4")) got.push_back(s.timestamp.value());
    std::vector<double> expected = c.scene_times;
    expected.insert(expected.end(), {0.0, 1.0, 2.0});
    EXPECT_EQ(got, expected) << c.silent;

    std::multiset<std::string> grabbed;
    for (const Args& call : w.calls("ffmpeg")) {
      if (call.at(0) == "-ss") grabbed.insert(call.at(1));
    }
    EXPECT_EQ(grabbed, (std::multiset<std::string>{"-0.55", "-1.0"})) << "each time grabbed once: " << c.silent;
    EXPECT_TRUE(leftovers(w.tmp).empty());
  }
}

// Where no thread can be started (a process-count limit), the scene pass
// runs after the fixed-rate pass, the scene times wait for the grabs after
// it, and the frames are those of a run with threads: every scene time that
// joins is grabbed, each once.
TEST(FinalVideoFrames, WithoutThreadsEveryFrameAndSceneGrabIsStillTaken) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "forks a threaded process and caps its address space, which ThreadSanitizer cannot run under";
#endif
  StubWorld w;
  final_stub(w, 6, showinfo({"2.4", "2.5", "5.7", "5.9", "7.0"}), "none");
  PathPrepend path(w.bin);
  const fs::path outcome = w.scratch / "outcome.txt";
  const int status = veltrano::testing::forked_wait_status([&] {
    std::string text;
    try {
      veltrano::testing::refuse_thread_starts();
      for (const FrameSample& s : extract_final_video_frames("final.mp4")) text += util::shortest(*s.timestamp) + " ";
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    std::ofstream(outcome) << text;
    std::_Exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  std::vector<double> times = steps(6, 1.0);
  times.insert(times.end(), {2.5, 5.7, 7.0});
  std::sort(times.begin(), times.end());
  std::string expected;
  for (const double t : times) expected += util::shortest(t) + " ";
  std::ifstream in(outcome);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, expected);
  std::multiset<std::string> grabbed;
  for (const Args& call : w.calls("ffmpeg")) {
    if (call.at(0) == "-ss") grabbed.insert(call.at(1));
  }
  EXPECT_EQ(grabbed, (std::multiset<std::string>{"2.5", "5.7", "7.0"}));
  EXPECT_TRUE(leftovers(w.tmp).empty());
}

TEST(FinalVideoFrames, FailuresReachTheCallerAndTheFolderIsRemoved) {
  {
    SCOPED_TRACE("ffmpeg missing");
    StubWorld w;
    ScopedEnv path("PATH", w.bin.string());
    EXPECT_THROW(extract_final_video_frames("final.mp4"), std::system_error);
    EXPECT_TRUE(leftovers(w.tmp).empty());
  }
  {
    SCOPED_TRACE("undecodable frame file");
    StubWorld w;
    w.stub("ffmpeg", "[ \"$1\" = -i ] && [ \"${4#fps=}\" != \"$4\" ] && echo broken > \"$(printf \"$5\" 1)\"\n:");
    PathPrepend path(w.bin);
    EXPECT_THROW(extract_final_video_frames("final.mp4"), image::ImageError);
    EXPECT_TRUE(leftovers(w.tmp).empty());
  }
}

// A stub ffmpeg whose runs write what final_stub's do and then end as told:
// the fixed-rate pass writes `fps_files` frames (and, when `cut_file`, an
// empty file after them, as on a full disk), the scene pass prints the times
// `scene_times`, each scene grab writes its frame.
void ending_stub(StubWorld& w, int fps_files, bool cut_file, const std::string& fps_end,
                 const std::vector<std::string>& scene_times, const std::string& scene_end,
                 const std::string& grab_end) {
  std::ofstream(w.scratch / "scene.log", std::ios::binary) << showinfo(scene_times);
  w.stub("ffmpeg",
         "case \"$1 $4\" in\n"
         "  \"-i fps=\"*) i=1; while [ $i -le " + std::to_string(fps_files) + " ]; do\n"
         "      /bin/cp " + w.quoted(w.frame) + " \"$(printf \"$5\" $i)\"; i=$((i+1)); done\n" +
         (cut_file ? "      : > \"$(printf \"$5\" $i)\"\n" : "") +
         "      " + fps_end + " ;;\n"
         "  \"-i select=\"*) /bin/cat " + w.quoted(w.scratch / "scene.log") + " >&2; " + scene_end + " ;;\n"
         "  \"-ss \"*) /bin/cp " + w.quoted(w.frame) + " \"$9\"; " + grab_end + " ;;\n"
         "esac");
}

// Once a frame has been read, a run that ffmpeg did not end well (a signal,
// any status but 0 and 69) fails the final video; without any frame the
// video is frameless, as before.
TEST(FinalVideoFrames, ARunCutShortFailsAVideoThatGaveFrames) {
  struct Case {
    const char* name;
    int fps_files;
    bool cut_file;
    std::string fps_end, scene_end, grab_end;
    std::vector<std::string> scene_times;
    std::optional<std::string> failure;  // the message after "ffmpeg ", none for no failure
    std::size_t frames;                  // returned, or read before the failure
  };
  const std::string read = " while reading /v/final cut.mp4";
  const Case cases[] = {
      {"all well", 3, false, ":", ":", ":", {"10.0"}, std::nullopt, 4},
      {"69: some frames undecodable", 3, false, "exit 69", "exit 69", "exit 69", {"10.0"}, std::nullopt, 4},
      {"fixed-rate pass status 1", 3, false, "exit 1", ":", ":", {}, "ended with status 1" + read, 3},
      {"full disk: the last file is empty", 3, true, "exit 1", ":", ":", {}, "ended with status 1" + read, 3},
      {"fixed-rate pass killed", 3, false, "kill -KILL $$", ":", ":", {}, "was ended by signal 9 (SIGKILL)" + read, 3},
      {"scene pass after SIGTERM", 3, false, ":", "exit 255", ":", {}, "ended with status 255" + read, 3},
      {"scene pass hung up", 3, false, ":", "kill -HUP $$", ":", {}, "was ended by signal 1 (SIGHUP)" + read, 3},
      {"scene grab status 1: its frame is not read", 3, false, ":", ":", "exit 1", {"10.0"},
       "ended with status 1" + read, 3},
      {"the first failure: the fixed-rate pass's", 3, false, "exit 1", "kill -KILL $$", "exit 123", {"10.0"},
       "ended with status 1" + read, 3},
      {"only a scene frame, after a failed pass", 0, false, "exit 1", ":", ":", {"10.0"},
       "ended with status 1" + read, 1},
      {"no frame at all: frameless", 0, false, "exit 1", "exit 1", ":", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubWorld w;
    ending_stub(w, c.fps_files, c.cut_file, c.fps_end, c.scene_times, c.scene_end, c.grab_end);
    PathPrepend path(w.bin);
    if (c.failure) {
      try {
        const std::vector<FrameSample> frames = extract_final_video_frames("/v/final cut.mp4");
        ADD_FAILURE() << frames.size() << " frames and no failure";
      } catch (const FinalVideoCutShort& e) {
        EXPECT_EQ(e.what(), "ffmpeg " + *c.failure);
        EXPECT_EQ(e.frames_read(), c.frames);
      }
    } else {
      EXPECT_EQ(extract_final_video_frames("/v/final cut.mp4").size(), c.frames);
    }
    EXPECT_TRUE(leftovers(w.tmp).empty());
  }
}

TEST(SceneTimes, ParsesThePtsTimeOfEachLine) {
  struct Case {
    std::string text;
    std::vector<double> times;
  };
  const Case cases[] = {
      {"[Parsed_showinfo_1 @ 0x1] n:   0 pts:  75 pts_time:2.5     duration:1", {2.5}},
      {"pts_time:3\npts_time:1.5\rpts_time:0.5\r\npts_time:1.5", {0.5, 1.5, 3.0}},
      {"pts_time:2 pts_time:9", {2.0}},         // the first match of a line only
      // An occurrence without a run after it is no match: the next one counts.
      {"pts_time: 7 pts_time:2.5\npts_time:\tpts_time:4", {2.5, 4.0}},
      {"pts_time:NOPTS\npts_time:\npts_time:1.5x\npts_time:0x10", {}},
      {"pts_time:1e1\tpos:7\npts_time:-0.04", {-0.04, 10.0}},
      {"frame=  10 fps=0.0 time=00:00:01.00", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_scene_times(c.text), c.times) << c.text;
}

TEST(FixedRateFiles, OrderedByFrameNumber) {
  veltrano::testing::Scratch scratch;
  for (const char* name : {"fps_10001.jpg", "fps_0002.jpg", "fps_9999.jpg", "fps_10000.jpg", "fps_0001.jpg",
                           "scene_1.000.jpg", "fps_x.jpg", "fps_.jpg", "fps_0003.png"}) {
    std::ofstream(scratch / name) << "x";
  }
  std::vector<std::string> names;
  for (const fs::path& p : detail::fps_frame_files(scratch.path())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"fps_0001.jpg", "fps_0002.jpg", "fps_9999.jpg", "fps_10000.jpg",
                                             "fps_10001.jpg"}));
}

// ---- real ffmpeg ----

cv::Vec3d mean_rgb(const FrameSample& s) {
  const cv::Scalar m = cv::mean(s.image->mat());
  return {m[0], m[1], m[2]};
}

TEST(FinalVideoFrames, RealHardCutsAtExactTimes) {
  veltrano::testing::Scratch scratch;
  const fs::path clip = scratch / "cuts.mp4";
  // 30 fps: red until 2.4 s, blue until 5.5 s, green until 8 s.
  veltrano::testing::run_ffmpeg(
      {"-f", "lavfi", "-i",
       "color=c=red:s=320x240:r=30:d=2.4[a];color=c=blue:s=320x240:r=30:d=3.1[b];"
       "color=c=green:s=320x240:r=30:d=2.5[c];[a][b][c]concat=n=3:v=1:a=0",
       "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});

  EXPECT_EQ(detail::get_scene_timestamps(clip), (std::vector<double>{2.4, 5.5}));

  const std::vector<FrameSample> samples = extract_final_video_frames(clip);
  std::vector<double> times;
  for (const FrameSample& s : samples) times.push_back(s.timestamp.value());
  // 5.5 lies half-way between 5 and 6 and is kept; 2.4 is 0.4 s from 2.0.
  ASSERT_EQ(times, (std::vector<double>{0, 1, 2, 3, 4, 5, 5.5, 6, 7}));
  for (const FrameSample& s : samples) {
    EXPECT_EQ(s.image->width(), 320);
    EXPECT_EQ(s.image->height(), 240);
  }
  EXPECT_GT(mean_rgb(samples[1])[0], 200) << "red at 1 s";
  EXPECT_GT(mean_rgb(samples[5])[2], 200) << "blue at 5 s";
  const cv::Vec3d cut = mean_rgb(samples[6]);
  EXPECT_GT(cut[1], 100) << "the scene frame at 5.5 s is green";
  EXPECT_LT(cut[0] + cut[2], 40);
  EXPECT_TRUE(leftovers(scratch / "tmp").empty());
}

TEST(FinalVideoFrames, UnreadableVideoGivesNoFrames) {
  veltrano::testing::Scratch scratch;
  std::ofstream(scratch / "broken.mp4") << "not a video";
  EXPECT_TRUE(extract_final_video_frames(scratch / "broken.mp4").empty());
  EXPECT_TRUE(extract_final_video_frames(scratch / "missing.mp4").empty());
}

}  // namespace
}  // namespace veltrano::media

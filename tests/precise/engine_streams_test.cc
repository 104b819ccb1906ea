/*
 * Checks the frame streams that run ffmpeg into a temporary folder and hand out the written JPEGs
 * with timestamps. Most tests put a stub ffmpeg first in PATH, steer it through STUB_ variables
 * and then read back the arguments it recorded. The streams are lazy: the first next() starts the
 * program, and the folder must be gone once the stream ends, fails or is dropped. A last test runs
 * the real ffmpeg on a generated clip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "precise/engine.h"
#include "testing/testing.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A stub ffmpeg that records its arguments, writes STUB_FRAMES copies of
// STUB_JPEG beside its output pattern (STUB_BAD damages the second) and
// exits with STUB_EXIT.
constexpr const char* STUB = R"SH(
out=""
for a in "$@"; do case "$a" in *f_%06d.jpg) out="$a";; esac; done
dir=$(dirname "$out")
i=1
while [ "$i" -le "${STUB_FRAMES:-0}" ]; do
  cp "$STUB_JPEG" "$dir/$(printf 'f_%06d.jpg' "$i")"
  i=$((i+1))
done
if [ -n "$STUB_BAD" ]; then echo damaged > "$dir/f_000002.jpg"; fi
exit "${STUB_EXIT:-0}"
)SH";

// fs::is_empty throws for a path that does not exist, so these checks also need the temporary
// folder itself to remain.
bool empty_dir(const fs::path& dir) { return fs::is_empty(dir); }

class StubStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    testing::write_stub_tool(bin_, "ffmpeg", STUB);
    cv::Mat img(36, 64, CV_8UC3, cv::Scalar(10, 120, 200));
    ASSERT_TRUE(cv::imwrite(jpeg_.string(), img));
  }

  std::vector<Args> calls() { return testing::read_stub_calls(bin_, "ffmpeg"); }
  fs::path tmp() const { return scratch_ / "tmp"; }

  // Drains the stream, checking the timestamps.
  static std::vector<double> drain(FrameStream& s) {
    std::vector<double> ts;
    while (auto f = s.next()) {
      EXPECT_EQ(f->image->width(), 64);
      ts.push_back(f->ts);
    }
    return ts;
  }

  // The order of these members matters: they are initialised from top to bottom, and the paths,
  // the PATH entry and STUB_JPEG are all built from the ones above them.
  testing::Scratch scratch_;
  fs::path bin_ = scratch_ / "bin";
  fs::path jpeg_ = scratch_ / "frame.jpg";
  testing::PathPrepend path_{bin_};
  testing::ScopedEnv jpeg_env_{"STUB_JPEG", jpeg_.string()};
};

// The output pattern lies in a fresh folder of the temporary folder.
void expect_pattern(const std::string& arg, const fs::path& tmp) {
  const fs::path p(arg);
  EXPECT_EQ(p.filename(), "f_%06d.jpg");
  EXPECT_EQ(p.parent_path().parent_path(), tmp);
}

// A window starts at centre minus half-width, not below 0, and lasts twice the half-width even
// when clipped: centre 1.0 with 3.0 gives start 0.0 and still 6.0 seconds. A segment seeks in two
// steps, to at most 5 seconds before its start ahead of -i and over the rest after it: 6.5 becomes
// 1.5 and 5.0, while 0.5 becomes 0.0 and 0.5.
TEST_F(StubStreams, ArgumentListsAndTimestamps) {
  struct Case {
    std::string name;
    std::function<FrameStream()> make;
    Args expected;  // the output pattern's place holds "OUT"
    std::vector<double> ts;
  };
  const Case cases[] = {
      {"window centred at 30",
       [] { return iter_window("v.mp4", 30.0, 3.0, 5.0, 720); },
       {"ffmpeg", "-ss", "27.0", "-i", "v.mp4", "-t", "6.0", "-vf", "fps=5.0,scale=-2:720", "-q:v", "1",
        "OUT", "-y", "-loglevel", "error"},
       {27.0, 27.2, 27.4, 27.6}},
      {"window clipped at the start",
       [] { return iter_window("v.mp4", 1.0, 3.0, 5.0, 720); },
       {"ffmpeg", "-ss", "0.0", "-i", "v.mp4", "-t", "6.0", "-vf", "fps=5.0,scale=-2:720", "-q:v", "1",
        "OUT", "-y", "-loglevel", "error"},
       {0.0, 0.2, 0.4, 0.6}},
      {"segment near the start",
       [] { return iter_segment("v.mp4", 0.5, 1.0, 2.0, 720); },
       {"ffmpeg", "-ss", "0.0", "-i", "v.mp4", "-ss", "0.5", "-t", "1.0", "-vf", "fps=2.0,scale=-2:720",
        "-q:v", "2", "OUT", "-y", "-loglevel", "error"},
       {0.5, 1.0, 1.5, 2.0}},
      {"segment seeking twice",
       [] { return iter_segment("v.mp4", 6.5, 1.0, 2.0, 720); },
       {"ffmpeg", "-ss", "1.5", "-i", "v.mp4", "-ss", "5.0", "-t", "1.0", "-vf", "fps=2.0,scale=-2:720",
        "-q:v", "2", "OUT", "-y", "-loglevel", "error"},
       {6.5, 7.0, 7.5, 8.0}},
      {"whole video",
       [] { return iter_frames("dir/v.mp4", 1.0, 720); },
       {"ffmpeg", "-i", "dir/v.mp4", "-vf", "fps=1.0,scale=-2:720", "-q:v", "2", "OUT", "-y", "-loglevel",
        "error"},
       {0.0, 1.0, 2.0, 3.0}},
      {"path that reads as an option",
       [] { return iter_frames("-v.mp4", 1.0, 480); },
       {"ffmpeg", "-i", "./-v.mp4", "-vf", "fps=1.0,scale=-2:480", "-q:v", "2", "OUT", "-y", "-loglevel",
        "error"},
       {0.0, 1.0, 2.0, 3.0}},
  };
  // The stub writes four files whatever duration is asked for, so the expected timestamps run past
  // a segment's end: they are the start plus the file's index divided by the frame rate.
  testing::ScopedEnv frames("STUB_FRAMES", "4");
  for (const Case& c : cases) {
    // Drops the previous case's record, so that exactly one run is found below.
    fs::remove(bin_ / "ffmpeg.args");
    FrameStream s = c.make();
    // The doubles must match exactly: the fourth frame at 5 frames per second is 0.6, whereas 3 *
    // 0.2 is a different double.
    EXPECT_EQ(drain(s), c.ts) << c.name;
    const auto runs = calls();
    ASSERT_EQ(runs.size(), 1u) << c.name;
    Args got = runs[0];
    got.insert(got.begin(), "ffmpeg");  // the stub records the arguments after the program
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    // The sizes were asserted equal just above, so this index is also valid in the recorded list.
    const auto out = std::find(c.expected.begin(), c.expected.end(), "OUT") - c.expected.begin();
    expect_pattern(got[out], tmp());
    got[out] = "OUT";
    EXPECT_EQ(got, c.expected) << c.name;
    // The stream object is still alive here: reaching the end removes the folder, not only
    // destruction.
    EXPECT_TRUE(empty_dir(tmp())) << c.name;
    EXPECT_FALSE(s.next().has_value());  // the end is reported again
  }
}

TEST_F(StubStreams, NothingHappensUntilTheFirstRequest) {
  {
    FrameStream s = iter_frames("v.mp4", 1.0, 720);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(empty_dir(tmp()));
}

TEST_F(StubStreams, DroppedAfterOnePairRemovesItsFolder) {
  testing::ScopedEnv frames("STUB_FRAMES", "5");
  {
    FrameStream s = iter_frames("v.mp4", 1.0, 720);
    ASSERT_TRUE(s.next().has_value());
    // With frames still to come the folder has to stay; leaving the scope is what removes it.
    EXPECT_FALSE(empty_dir(tmp()));
  }
  EXPECT_TRUE(empty_dir(tmp()));
}

TEST_F(StubStreams, FailuresEndTheStreamAndRemoveTheFolder) {
  {
    testing::ScopedEnv status("STUB_EXIT", "3");
    testing::ScopedEnv frames("STUB_FRAMES", "2");
    FrameStream s = iter_window("v.mp4", 5.0, 3.0, 5.0, 720);
    try {
      // The stub wrote two good frames before it exited with 3, yet the first request already
      // fails: the exit status counts before any frame is handed out.
      s.next();
      ADD_FAILURE() << "no error";
    } catch (const FrameStreamError& e) {
      EXPECT_EQ(e.exit_status(), 3);
      EXPECT_NE(std::string(e.what()).find("3"), std::string::npos);
      // Here the program name is included: "ffmpeg" and the 14 arguments of a window.
      EXPECT_EQ(e.argv().size(), 15u);
    }
    EXPECT_TRUE(empty_dir(tmp()));
    // The error is reported once; after it the stream counts as ended.
    EXPECT_FALSE(s.next().has_value());
  }
  {
    // No frame written: the stream ends at once.
    FrameStream s = iter_frames("v.mp4", 1.0, 720);
    // With STUB_FRAMES unset the stub writes nothing and exits with 0, which makes an empty stream
    // and not an error.
    EXPECT_FALSE(s.next().has_value());
    EXPECT_TRUE(empty_dir(tmp()));
  }
  {
    // A damaged second frame fails its own request; the first stands.
    testing::ScopedEnv frames("STUB_FRAMES", "3");
    testing::ScopedEnv bad("STUB_BAD", "1");
    FrameStream s = iter_frames("v.mp4", 1.0, 720);
    ASSERT_TRUE(s.next().has_value());
    EXPECT_THROW(s.next(), image::ImageError);
    EXPECT_TRUE(empty_dir(tmp()));
    // The third frame is intact but is no longer delivered after the failure.
    EXPECT_FALSE(s.next().has_value());
  }
}

TEST_F(StubStreams, MissingFfmpegFailsTheFirstRequest) {
  testing::ScopedEnv path("PATH", (scratch_ / "nowhere").string());
  FrameStream s = iter_frames("v.mp4", 1.0, 720);
  // A program that cannot be started gives std::system_error, unlike one that runs and exits with
  // a failure, which gives FrameStreamError.
  EXPECT_THROW(s.next(), std::system_error);
  EXPECT_TRUE(empty_dir(tmp()));
}

TEST(FrameFiles, OnlyFramePatternFilesInNameOrder) {
  testing::Scratch scratch;
  // Written out of order, with one wrong prefix and one wrong extension, so both the filter and
  // the sorting are exercised.
  for (const char* name : {"f_000010.jpg", "f_000002.jpg", "x_000001.jpg", "f_000001.png", "f_000001.jpg"}) {
    std::ofstream(scratch / name) << "x";
  }
  const auto files = list_frame_files(scratch.path());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), "f_000001.jpg");
  EXPECT_EQ(files[1].filename(), "f_000002.jpg");
  EXPECT_EQ(files[2].filename(), "f_000010.jpg");
}

TEST(RealStreams, LavfiVideoThroughEachStream) {
  testing::Scratch scratch;
  const fs::path video = scratch / "clip.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-pix_fmt",
                       "yuv420p", video.string()});
  struct Case {
    std::string name;
    std::function<FrameStream()> make;
    std::vector<double> ts;
    int height;
  };
  // Here ffmpeg itself limits the frames: one second at 2 per second gives two, and the window
  // from 1.5 to 2.5 at 4 per second gives four.
  const Case cases[] = {
      {"frames", [&] { return iter_frames(video, 1.0, 120); }, {0.0, 1.0, 2.0, 3.0}, 120},
      {"segment", [&] { return iter_segment(video, 1.0, 1.0, 2.0, 120); }, {1.0, 1.5}, 120},
      {"window", [&] { return iter_window(video, 2.0, 0.5, 4.0, 240); }, {1.5, 1.75, 2.0, 2.25}, 240},
  };
  for (const Case& c : cases) {
    FrameStream s = c.make();
    std::vector<double> ts;
    while (auto f = s.next()) {
      EXPECT_EQ(f->image->height(), c.height) << c.name;
      // The clip is 320x240, so scaling by height keeps 4:3: 120 gives a width of 160 and 240
      // gives 320.
      EXPECT_EQ(f->image->width(), c.height * 4 / 3) << c.name;
      ts.push_back(f->ts);
    }
    EXPECT_EQ(ts, c.ts) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

}  // namespace
}  // namespace veltrano::precise::detail

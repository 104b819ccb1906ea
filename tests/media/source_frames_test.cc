/*
 * Checks how a source file becomes FrameSamples: the duration probe, the eight timed grabs from a
 * video, and the full, cropped and trimmed variants of a still image. The video tests write shell
 * stubs for ffprobe and ffmpeg into a StubWorld, change PATH, call the extractor and then read
 * back the argument lists that the stubs recorded. The stubs have to be in place and PATH set
 * before the call, since the extractor finds its tools by name. One test runs the real ffmpeg on a
 * generated clip, and the still-image tests put no stub in place. Many of the video tests end by
 * checking that the temporary folder is empty.
 */
#include <algorithm>
#include <fstream>
#include <optional>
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
using test::write_jpeg;
using veltrano::testing::PathPrepend;
using veltrano::testing::ScopedEnv;

// ---- duration probe ----

TEST(VideoDuration, ProbesWithTheFixedArgumentsAndReadsTheJsonDuration) {
  struct Case {
    const char* output;
    double duration;
  };
  // The duration may be a JSON string or a JSON number, whole or fractional. A negative one is
  // returned as it is; extract_source_frames is what turns it into an empty list.
  const Case cases[] = {
      {R"({"format": {"filename": "x", "duration": "12.345000"}})", 12.345},
      {R"({"format": {"duration": 7.5}})", 7.5},
      {R"({"format": {"duration": 3}})", 3.0},
      {R"({"format": {"duration": "-1.000000"}})", -1.0},
  };
  for (const Case& c : cases) {
    // A fresh world for each case starts with no recorded calls, so the one-element list below
    // also proves that ffprobe ran exactly once.
    StubWorld w;
    std::ofstream(w.scratch / "out.json") << c.output;
    // The JSON goes through a file, so its quotes need no escaping inside the shell script.
    w.stub("ffprobe", "/bin/cat " + w.quoted(w.scratch / "out.json"));
    PathPrepend path(w.bin);
    EXPECT_EQ(get_video_duration("clip.mp4"), c.duration) << c.output;
    EXPECT_THAT(w.calls("ffprobe"), ::testing::ElementsAre(std::vector<std::string>{
                                        "-v", "quiet", "-print_format", "json", "-show_format", "clip.mp4"}));
  }
}

TEST(VideoDuration, UnreadableOutputFailsWithThePath) {
  // Output can fail at each level: no JSON at all, a top level or "format" of the wrong kind, a
  // missing duration, or a value that is no plain number. "12.5s" shows that a leading number is
  // not enough, and "nan" that a value many number parsers accept is still refused.
  const char* outputs[] = {
      "",
      "{}",
      "not json",
      "[1, 2]",
      R"({"format": []})",
      R"({"format": {}})",
      R"({"format": {"duration": null}})",
      R"({"format": {"duration": true}})",
      R"({"format": {"duration": "N/A"}})",
      R"({"format": {"duration": "12.5s"}})",
      R"({"format": {"duration": "nan"}})",
  };
  for (const char* output : outputs) {
    StubWorld w;
    std::ofstream(w.scratch / "out.json") << output;
    w.stub("ffprobe", "/bin/cat " + w.quoted(w.scratch / "out.json"));
    PathPrepend path(w.bin);
    try {
      get_video_duration("-odd:name.mp4");
      ADD_FAILURE() << "no error for " << output;
    } catch (const std::runtime_error& e) {
      // The message quotes the path as the caller gave it, without the "./" that the tool's
      // argument gets.
      EXPECT_STREQ(e.what(), "Could not read duration from -odd:name.mp4") << output;
      // An exception thrown with a nested cause derives from both its own type and
      // std::nested_exception, so the cast across from runtime_error finds the second base.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      // ASSERT rather than EXPECT: it leaves the test here, before a null pointer would be
      // dereferenced below.
      ASSERT_NE(nested, nullptr) << "the parse failure is kept as the cause";
      EXPECT_NE(nested->nested_ptr(), nullptr);
    }
    // A path that ffmpeg could read as an option or protocol gets "./".
    ASSERT_EQ(w.calls("ffprobe").size(), 1u);
    EXPECT_EQ(w.calls("ffprobe")[0].back(), "./-odd:name.mp4");
  }
}

// An ffprobe that cannot be started (not there, not executable) never read
// the video: the source fails with run_process's error, as a grab that cannot
// start does, instead of passing for a video without frames.
TEST(VideoDuration, AProbeThatCannotBeStartedFailsTheSource) {
  for (const veltrano::testing::UnstartableTool& c : veltrano::testing::unstartable_tool_cases("ffprobe")) {
    SCOPED_TRACE(c.name);
    StubWorld w;
    veltrano::testing::place_unstartable_tool(w.bin, "ffprobe", c);
    w.stub("ffmpeg", "exit 0");
    // PATH is replaced, not extended, so that an ffprobe installed on the machine cannot stand in
    // for the unstartable one.
    ScopedEnv path("PATH", w.bin.string());
    try {
      get_video_duration("clip.mp4");
      ADD_FAILURE() << "no error";
    } catch (const ToolNotStarted& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.what(), c.message);
    }
    // The same error has to come through the whole extraction, with code and message unchanged,
    // and not be turned into an empty list as unreadable output is.
    try {
      const std::vector<FrameSample> frames = extract_source_frames("clip.mp4");
      ADD_FAILURE() << frames.size() << " frames and no error";
    } catch (const ToolNotStarted& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.what(), c.message);
    }
    // The probe comes before the grabs, so its failure means ffmpeg is not run, though a working
    // stub is there.
    EXPECT_TRUE(w.calls("ffmpeg").empty());
    EXPECT_TRUE(leftovers(w.tmp).empty());
    // Still images need no tool.
    write_jpeg(w.scratch / "still.jpg", 64, 48);
    // A one-colour 64 x 48 picture gives three samples: the full frame, the 16:9 crop and the 4:3
    // crop.
    EXPECT_EQ(extract_source_frames(w.scratch / "still.jpg").size(), 3u);
  }
}

// ---- source video grabs (stub ffmpeg) ----

// A stub ffmpeg that copies the ready-made frame to its output argument
// unless the requested time is one of `silent_times`.
void grab_stub(StubWorld& w, const std::string& silent_times) {
  // "$2" is the time after "-ss" and the eleventh argument is the output file, so this stub
  // depends on the argument order checked below. The braces matter: the shell reads $11 as $1
  // followed by a 1. silent_times is pasted in as a case pattern, so a word that equals no time,
  // such as "never", silences nothing.
  w.stub("ffmpeg", "case \"$2\" in " + silent_times + ") exit 0;; esac\n/bin/cp " + w.quoted(w.frame) +
                       " \"${11}\"");
}

std::vector<std::vector<std::string>> sorted_by_time(std::vector<std::vector<std::string>> calls) {
  // Sorted by value, since as text "10.0" would come before "2.0". Index 1 is the time, because
  // the recorded lists start after the program's name.
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return std::stod(a.at(1)) < std::stod(b.at(1)); });
  return calls;
}

TEST(SourceVideoFrames, EightEvenlySpacedGrabsWithExactArguments) {
  struct Case {
    double duration;
    const char* video;       // as given to the extraction
    const char* video_arg;   // as handed to ffmpeg and ffprobe
    std::vector<std::string> time_texts;
    std::vector<std::string> file_names;
  };
  // Time i is duration * i / 7 for i from 0 to 7: 14.0 gives steps of 2 s, 10.0 gives 10 / 7 =
  // 1.4285714285714286. ffmpeg gets the time with its full digits, while the file name rounds it
  // to three decimals, f1.429.jpg. The colon in "c:lip.MOV" could pass for a protocol, hence the
  // "./".
  const Case cases[] = {
      {14.0, "holiday.mp4", "holiday.mp4",
       {"0.0", "2.0", "4.0", "6.0", "8.0", "10.0", "12.0", "14.0"},
       {"f0.000.jpg", "f2.000.jpg", "f4.000.jpg", "f6.000.jpg", "f8.000.jpg", "f10.000.jpg", "f12.000.jpg",
        "f14.000.jpg"}},
      {10.0, "c:lip.MOV", "./c:lip.MOV",
       {"0.0", "1.4285714285714286", "2.857142857142857", "4.285714285714286", "5.714285714285714",
        "7.142857142857143", "8.571428571428571", "10.0"},
       {"f0.000.jpg", "f1.429.jpg", "f2.857.jpg", "f4.286.jpg", "f5.714.jpg", "f7.143.jpg", "f8.571.jpg",
        "f10.000.jpg"}},
  };
  for (const Case& c : cases) {
    StubWorld w;
    w.stub("ffprobe", "echo '{\"format\": {\"duration\": \"" + util::fixed(c.duration, 6) + "\"}}'");
    // Silencing the last time leaves eight calls but seven samples, which is why the two counts
    // below differ.
    grab_stub(w, c.time_texts.back());  // nothing lies at the very end
    PathPrepend path(w.bin);

    const std::vector<FrameSample> samples = extract_source_frames(c.video);

    ASSERT_EQ(samples.size(), 7u) << c.video;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Compared exactly, so the extractor has to multiply by the index before it divides by 7;
      // another order of operations can round differently in the last digit.
      EXPECT_EQ(samples[i].timestamp, c.duration * static_cast<double>(i) / 7.0);
      EXPECT_EQ(samples[i].image->width(), 320);
      EXPECT_EQ(samples[i].image->height(), 180);
    }
    EXPECT_EQ(w.calls("ffprobe").at(0).back(), c.video_arg);

    const auto calls = sorted_by_time(w.calls("ffmpeg"));
    ASSERT_EQ(calls.size(), 8u);
    // Index 10 here is the stub's "${11}", the output file. The folder's name is not known
    // beforehand, so it is taken from the first call and then expected in the other seven.
    const fs::path folder = fs::path(calls[0].at(10)).parent_path();
    EXPECT_EQ(folder.parent_path(), w.tmp) << "one folder inside the system temporary folder";
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(calls[i], (std::vector<std::string>{"-ss", c.time_texts[i], "-i", c.video_arg, "-vframes", "1",
                                                    "-q:v", "2", "-vf", "scale=320:-1",
                                                    (folder / c.file_names[i]).string(), "-y"}));
    }
    EXPECT_TRUE(leftovers(w.tmp).empty()) << "the temporary folder is removed";
  }
}

TEST(SourceVideoFrames, GrabThatWritesNothingIsNotAnsweredByAnEarlierFile) {
  // 0.0007 s: the first five times share the file name f0.000.jpg and only
  // the grab at 0.0 writes it.
  StubWorld w;
  // The step is 0.0007 / 7 = 0.0001 s, so 0.0 to 0.0004 all round to 0.000. If a grab were judged
  // just by whether its file exists, the frame written at 0.0 would be returned again for the
  // later times.
  w.stub("ffprobe", "echo '{\"format\": {\"duration\": \"0.0007\"}}'");
  w.stub("ffmpeg", "[ \"$2\" = 0.0 ] || exit 0\n/bin/cp " + w.quoted(w.frame) + " \"${11}\"");
  PathPrepend path(w.bin);
  const std::vector<FrameSample> samples = extract_source_frames("short.mp4");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].timestamp, 0.0);
  // The silent grabs were still run: one sample comes from eight attempts, not from stopping
  // early.
  EXPECT_EQ(w.calls("ffmpeg").size(), 8u);
}

TEST(SourceVideoFrames, NoDurationMeansNoGrab) {
  // Zero, negative and unreadable durations all end the same way. For "{}" get_video_duration
  // throws, and extract_source_frames turns that into an empty list.
  for (const char* output : {R"({"format": {"duration": "0.000000"}})", R"({"format": {"duration": "-2"}})", "{}"}) {
    StubWorld w;
    std::ofstream(w.scratch / "out.json") << output;
    w.stub("ffprobe", "/bin/cat " + w.quoted(w.scratch / "out.json"));
    grab_stub(w, "never");
    PathPrepend path(w.bin);
    EXPECT_TRUE(extract_source_frames("clip.mkv").empty()) << output;
    EXPECT_TRUE(w.calls("ffmpeg").empty()) << output;
  }
}

TEST(SourceVideoFrames, FailuresReachTheCallerAndTheFolderIsRemoved) {
  {
    SCOPED_TRACE("ffmpeg missing");
    StubWorld w;
    w.stub("ffprobe", "echo '{\"format\": {\"duration\": \"14.0\"}}'");
    // With bin as the whole PATH and no ffmpeg in it, the grab cannot start even on a machine that
    // has ffmpeg installed.
    ScopedEnv path("PATH", w.bin.string());
    EXPECT_THROW(extract_source_frames("clip.mp4"), std::system_error);
    EXPECT_TRUE(leftovers(w.tmp).empty());
  }
  {
    SCOPED_TRACE("undecodable frame file");
    StubWorld w;
    w.stub("ffprobe", "echo '{\"format\": {\"duration\": \"14.0\"}}'");
    // The output file exists but is no image. That is an error, unlike a missing file, which just
    // means no frame at that time.
    w.stub("ffmpeg", "echo broken > \"${11}\"");
    PathPrepend path(w.bin);
    EXPECT_THROW(extract_source_frames("clip.mp4"), image::ImageError);
    EXPECT_TRUE(leftovers(w.tmp).empty());
  }
}

// A probe or grab that was stopped (a signal, or ffmpeg's status after one)
// is the source's failure, not a shorter source; other statuses keep their
// handling (no duration: no frames; no file: no frame at that time).
TEST(SourceVideoFrames, AStoppedProbeOrGrabFailsTheSource) {
  struct Case {
    const char* name;
    std::string probe;
    std::string grab;                   // run on the grab at 6.0 s before it writes
    std::optional<std::string> failure;  // the message, none when the source gives frames
    std::size_t frames;
  };
  const std::string duration = "echo '{\"format\": {\"duration\": \"14.0\"}}'";
  const std::string read = " while reading clips/clip.mp4";
  // A duration of 14.0 puts the grabs 2 s apart, so 6.0 is the fourth. With "exit 1" the stub
  // leaves before the copy and 8 - 1 = 7 frames remain, as the grab at 14.0 does write here. "$$"
  // is the stub's own shell, so the tool itself dies by the signal. ":" does nothing but keeps the
  // "if" valid shell.
  const Case cases[] = {
      {"probe killed", "kill -KILL $$", ":", "ffprobe was ended by signal 9 (SIGKILL)" + read, 0},
      {"probe hung up", "kill -HUP $$", ":", "ffprobe was ended by signal 1 (SIGHUP)" + read, 0},
      {"probe status 1 without output", "exit 1", ":", std::nullopt, 0},
      {"grab killed", duration, "kill -KILL $$", "ffmpeg was ended by signal 9 (SIGKILL)" + read, 0},
      {"grab after SIGTERM", duration, "exit 255", "ffmpeg ended with status 255" + read, 0},
      {"grab after repeated signals", duration, "exit 123", "ffmpeg ended with status 123" + read, 0},
      {"grab status 1 without a file", duration, "exit 1", std::nullopt, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubWorld w;
    w.stub("ffprobe", c.probe);
    w.stub("ffmpeg", "if [ \"$2\" = 6.0 ]; then " + c.grab + "; fi\n/bin/cp " + w.quoted(w.frame) + " \"${11}\"");
    PathPrepend path(w.bin);
    if (c.failure) {
      try {
        const std::vector<FrameSample> frames = extract_source_frames("clips/clip.mp4");
        ADD_FAILURE() << frames.size() << " frames and no failure";
      } catch (const ToolFailure& e) {
        EXPECT_EQ(e.what(), *c.failure);
      }
    } else {
      EXPECT_EQ(extract_source_frames("clips/clip.mp4").size(), c.frames);
    }
    // Checked for failing and succeeding cases alike: the folder has to go even when a grab was
    // killed halfway through the set.
    EXPECT_TRUE(leftovers(w.tmp).empty());
  }
}

// ---- source video grabs (real ffmpeg) ----

TEST(SourceVideoFrames, RealClipGivesFramesAtTheRequestedTimes) {
  veltrano::testing::Scratch scratch;
  const fs::path clip = scratch / "clip.mp4";
  // At 25 frames a second, 10 s is 250 frames, the last one starting at 9.96 s. A grab at 10.0
  // therefore finds no frame to write.
  veltrano::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=10", "-c:v",
                                 "libx264", "-pix_fmt", "yuv420p", clip.string()});
  EXPECT_EQ(get_video_duration(clip), 10.0);

  const std::vector<FrameSample> samples = extract_source_frames(clip);
  ASSERT_EQ(samples.size(), 7u) << "the grab at the very end writes nothing";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].timestamp, 10.0 * static_cast<double>(i) / 7.0);
    EXPECT_EQ(samples[i].image->width(), 320);
    EXPECT_EQ(samples[i].image->height(), 180);
    EXPECT_FALSE(samples[i].image->is_grey());
  }
  // testsrc2 moves: consecutive grabs differ.
  EXPECT_GT(cv::norm(samples[0].image->mat(), samples[1].image->mat(), cv::NORM_L1), 0.0);
  EXPECT_TRUE(leftovers(scratch / "tmp").empty());
}

// ---- still images ----

struct Size {
  int w, h;
  bool operator==(const Size&) const = default;
};

// Besides collecting the sizes, this checks each sample: a still has no timestamp, and it has
// three channels even when the file was grey.
std::vector<Size> sizes(const std::vector<FrameSample>& samples) {
  std::vector<Size> out;
  for (const FrameSample& s : samples) {
    EXPECT_FALSE(s.timestamp.has_value());
    EXPECT_EQ(s.image->channels(), 3);
    out.push_back({s.image->width(), s.image->height()});
  }
  return out;
}

TEST(StillImageVariants, FullCentreCropsAndTrimmedFittedInto320) {
  veltrano::testing::Scratch scratch;
  struct Case {
    const char* name;
    int w, h;
    std::vector<Size> expected;
  };
  // Crops are cut from the full picture, then fitted into 320 x 320 without enlarging. 4000 x 3000
  // cropped to 16:9 is 4000 x 2250, which becomes 320 x 180. 200 x 100 keeps its size, and its
  // crops are 100 * 16 / 9 = 177 and 100 * 4 / 3 = 133 wide, fractions dropped. For 1 x 1 both
  // crop heights fall to 0.
  const Case cases[] = {
      {"photo.jpg", 4000, 3000, {{320, 240}, {320, 180}, {320, 240}}},
      {"small.png", 200, 100, {{200, 100}, {177, 100}, {133, 100}}},
      {"tall.bmp", 3000, 4000, {{240, 320}, {320, 180}, {320, 240}}},
      {"dot.png", 1, 1, {{1, 1}}},           // the empty crops are left out
      {"column.png", 1, 5, {{1, 5}}},
      {"row.png", 5, 1, {{5, 1}, {1, 1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    const fs::path p = scratch / c.name;
    // cv::Mat takes rows first, hence h before w. The bytes are PNG whatever the suffix says, so
    // the .jpg and .bmp cases also need a decoder that goes by content.
    image::encode_png(*image::make_image(cv::Mat(c.h, c.w, CV_8UC1, cv::Scalar(77))), p);  // grey file
    EXPECT_EQ(sizes(extract_source_frames(p)), c.expected) << c.name;
  }
}

TEST(StillImageVariants, LetterboxedImageGetsATrimmedFourthVariant) {
  veltrano::testing::Scratch scratch;
  cv::Mat m = cv::Mat::zeros(1200, 1600, CV_8UC3);
  cv::Mat noise(800, 1600, CV_8UC3);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  // m(cv::Rect) is a view into m, and copyTo writes through it because size and type match. With
  // another size it would allocate new pixels for the view and leave m black.
  noise.copyTo(m(cv::Rect(0, 200, 1600, 800)));
  image::encode_png(*image::make_image(m), scratch / "bars.png");
  const std::vector<FrameSample> samples = extract_source_frames(scratch / "bars.png");
  // The picture fills rows 200 to 999, so the trimmed variant is 1600 x 800, fitted to 320 x 160.
  // The first three still come from the untrimmed 1600 x 1200.
  EXPECT_EQ(sizes(samples), (std::vector<Size>{{320, 240}, {320, 180}, {320, 240}, {320, 160}}));
}

TEST(StillImageVariants, UndecodableOrUnknownFiles) {
  veltrano::testing::Scratch scratch;
  std::ofstream(scratch / "._IMG_0001.JPG") << "not an image";
  // The suffix makes this an image, so it is opened and its content fails to decode. Files with
  // another suffix or none give an empty list, even README, which was never created.
  EXPECT_THROW(extract_source_frames(scratch / "._IMG_0001.JPG"), image::ImageError);
  std::ofstream(scratch / "notes.txt") << "text";
  EXPECT_TRUE(extract_source_frames(scratch / "notes.txt").empty());
  EXPECT_TRUE(extract_source_frames(scratch / "README").empty());
}

TEST(CentreCrop, WorkedBoxes) {
  const double r169 = 16.0 / 9.0;
  const double r43 = 4.0 / 3.0;
  struct Case {
    int w, h;
    double ratio;
    image::Box box;
  };
  // A box is left, top, right, bottom, with the last two exclusive. For 3000 x 4000 at 16:9 the
  // height is 3000 * 9 / 16 = 1687.5, cut to 1687; the top is (4000 - 1687) / 2 = 1156 and the
  // bottom 1156 + 1687 = 2843. 1000 x 562 is slightly too wide, so it loses one column, on the
  // right since 1 / 2 rounds down to 0.
  const Case cases[] = {
      {4000, 3000, r169, {0, 375, 4000, 2625}}, {4000, 3000, r43, {0, 0, 4000, 3000}},
      {3000, 4000, r169, {0, 1156, 3000, 2843}}, {3000, 4000, r43, {0, 875, 3000, 3125}},
      {1920, 1080, r169, {0, 0, 1920, 1080}},    {1920, 1080, r43, {240, 0, 1680, 1080}},
      {1000, 562, r169, {0, 0, 999, 562}},       {1, 1, r169, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::center_crop_box(c.w, c.h, c.ratio), c.box) << c.w << "x" << c.h << " " << c.ratio;
  }
}

}  // namespace
}  // namespace veltrano::media

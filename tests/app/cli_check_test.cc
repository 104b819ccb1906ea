// End-to-end runs of the command-line check: the real program on media that
// ffmpeg makes for the test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "media/extractor.h"
#include "program_run.h"
#include "testing/pictures.h"
#include "testing/testing.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace veltrano::app {
namespace {

using testing::run_veltrano;
using testing::slurp;
using testing::StreamMode;
using veltrano::testing::draw_noise;
using veltrano::testing::draw_shapes;
using veltrano::testing::run_ffmpeg;
using veltrano::testing::Scratch;

// The generated sources have no end of their own, so -t 3 is what makes ffmpeg stop, after three
// seconds of video.
void encode_lavfi(const std::string& source, const fs::path& out) {
  run_ffmpeg({"-f", "lavfi", "-i", source, "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", out.string()});
}

// Used and unused file names as the text report lists them.
struct ReportNames {
  std::vector<std::string> used;
  // Runs parallel to used: used_times[i] is the time text on the line of used[i].
  std::vector<std::string> used_times;
  std::vector<std::string> unused;
};

// Reads the report line by line with one bit of state. Before the line that starts with the cross
// mark, lines starting with "  [" are used files; after it, each line indented by two spaces is an
// unused one. Other lines are skipped, so headings and totals do not disturb the lists.
ReportNames read_report(const fs::path& path) {
  ReportNames names;
  std::ifstream in(path);
  std::string line;
  bool in_unused = false;
  while (std::getline(in, line)) {
    if (line.rfind("\xE2\x9D\x8C ", 0) == 0) in_unused = true;
    if (line.rfind("  [", 0) == 0 && !in_unused) {
      // The name lies between the first "] " and the time marker. In "  [x] a.mp4  t\xE1\xBA\xA1i
      // 0:01" start is 6 and at is 11, which leaves the five characters of "a.mp4".
      const auto start = line.find("] ") + 2;
      const auto at = line.find("  t\xE1\xBA\xA1i ");
      names.used.push_back(line.substr(start, at - start));
      // The marker is 8 bytes long, not 6: two spaces, "t", three bytes for the accented letter,
      // "i" and a space.
      names.used_times.push_back(line.substr(at + 8));
    } else if (line.rfind("  ", 0) == 0 && in_unused) {
      names.unused.push_back(line.substr(2));
    }
  }
  return names;
}

// Makes the media once for the whole suite, so the ffmpeg runs that build it are not repeated per
// test. Tests only read from media_; whatever they create goes into scratch_, which is new for
// each test because the framework builds a new fixture object every time.
class CliCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<Scratch>(false);
    const fs::path fx = media_->path();
    fs::create_directories(fx / "src");
    encode_lavfi("testsrc2=size=640x360:rate=25", fx / "src" / "a_clip.mp4");
    encode_lavfi("mandelbrot=size=640x360:rate=25", fx / "src" / "b_clip.mp4");
    // The fixed seed makes the generated pattern the same on every run. This clip is left out of
    // the final cut below, as is still_unused.png, and these two are the unused names the tests
    // expect.
    encode_lavfi("life=size=640x360:rate=25:seed=7:ratio=0.3:mold=0", fx / "src" / "c_unused.mp4");
    draw_shapes(fx / "src" / "still_used.png", 640, 360, 11);
    draw_noise(fx / "src" / "still_unused.png", 640, 360, 22);
    // The final cut: clip a, the still for two seconds, clip b.
    run_ffmpeg({"-i", (fx / "src" / "a_clip.mp4").string(), "-loop", "1", "-framerate", "25", "-t", "2", "-i",
                (fx / "src" / "still_used.png").string(), "-i", (fx / "src" / "b_clip.mp4").string(),
                "-filter_complex",
                "[0:v]setsar=1[a];[1:v]format=yuv420p,setsar=1[b];[2:v]setsar=1[c];[a][b][c]concat=n=3:v=1[v]",
                "-map", "[v]", "-c:v", "libx264", "-pix_fmt", "yuv420p", (fx / "final.mp4").string()});

    // The still alone: the cheapest full check (no ffmpeg run per source).
    fs::create_directories(fx / "src_small");
    fs::copy_file(fx / "src" / "still_used.png", fx / "src_small" / "still_used.png");

    // A picture shown small over a moving background: only the precise pass finds it.
    fs::create_directories(fx / "src_precise");
    // Kept in a folder of its own, so that the check on pip.mp4 has this picture as its single
    // source.
    draw_shapes(fx / "src_precise" / "logo.png", 400, 300, 5);
    // The 400x300 picture is shrunk to 162x122 and shown only from second 1 to second 3 of the
    // four. A correct report can therefore only name a time within that stretch.
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=4", "-i",
                (fx / "src_precise" / "logo.png").string(), "-filter_complex",
                "[1:v]scale=162:122[l];[0:v][l]overlay=240:120:enable='between(t,1,3)'", "-c:v", "libx264",
                "-pix_fmt", "yuv420p", (fx / "pip.mp4").string()});
  }
  // Lets go of the shared media after the last test instead of leaving it to static destruction.
  static void TearDownTestSuite() { media_.reset(); }

  static fs::path fx() { return media_->path(); }

  // A copy of the final video in a folder of this test's own.
  fs::path final_copy(const std::string& folder, const std::string& name = "final.mp4") {
    // Without --output the reports are expected beside the video and named after its stem:
    // many/first.mp4 gives many/first_report.txt. Giving each test its own copy keeps these files
    // out of the shared media and apart from other tests.
    fs::create_directories(scratch_ / folder);
    fs::copy_file(fx() / "final.mp4", scratch_ / folder / name, fs::copy_options::overwrite_existing);
    return scratch_ / folder / name;
  }

  // The tests use this file as the sign of a crash: it must be absent after an ordinary run or a
  // rejected video, and hold one record after an error that escapes.
  fs::path log_path() const { return scratch_ / "appdata" / "Quarnelle" / "Veltrano" / "veltrano.log"; }

  Scratch scratch_;
  static std::unique_ptr<Scratch> media_;
};

std::unique_ptr<Scratch> CliCheck::media_;

TEST_F(CliCheck, OneVideoGivesExactProgressAndBothReports) {
  const fs::path video = final_copy("one");
  const auto run = run_veltrano({"--source", (fx() / "src").string(), "--video", video.string()}, scratch_.path());
  // The same extractor supplies the expected count, so the text below does not depend on exactly
  // how many frames the encoded cut yields.
  const std::size_t frames = media::extract_final_video_frames(video, 1.0).size();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The whole output is compared, so the order of the sources and each line ending count. Progress
  // entries end in \r and overwrite each other on a terminal. Two sources stay unmatched, but the
  // search line says 1 because only still_unused.png is a picture; c_unused.mp4 is a video.
  EXPECT_EQ(run.out, "5 source files\n"
                     "Extracting frames from video...\n" +
                         std::to_string(frames) +
                         " frames\n"
                         "[1/5] a_clip.mp4\r[2/5] b_clip.mp4\r[3/5] c_unused.mp4\r[4/5] still_unused.png\r"
                         "[5/5] still_used.png\r"
                         "\nRunning NCC search for 1 unmatched image(s)...\n"
                         "\nUsed: 3  Unused: 2\n"
                         "Report: " +
                         util::display_path(scratch_ / "one" / "final_report.txt") + "\n");
  const ReportNames names = read_report(scratch_ / "one" / "final_report.txt");
  // The lists are compared in order, so this also fixes the sequence in which the report names its
  // files.
  EXPECT_EQ(names.used, (std::vector<std::string>{"a_clip.mp4", "b_clip.mp4", "still_used.png"}));
  EXPECT_EQ(names.unused, (std::vector<std::string>{"c_unused.mp4", "still_unused.png"}));
  EXPECT_GT(fs::file_size(scratch_ / "one" / "final_report.xlsx"), 0u);
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(CliCheck, SeveralVideosEachGetTheirHeadingAndAMissingOneOnlyRejectsItself) {
  const fs::path first = final_copy("many", "first.mp4");
  const fs::path second = final_copy("many", "second.mp4");
  const fs::path missing = scratch_ / "many" / "missing.mp4";
  const auto run = run_veltrano({"--source", (fx() / "src_small").string(), "--video", first.string(),
                                 missing.string(), second.string()},
                                scratch_.path());
  // One rejected video is enough for status 1, even though the videos before and after it are
  // checked and get their reports.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: " + missing.string() + " not found\n");
  // rfind with position 0 can only match at the start, so this means "begins with".
  EXPECT_EQ(run.out.rfind("\n=== Video: first.mp4 ===\n1 source files\n", 0), 0u) << run.out;
  // The heading of the missing video is followed directly by the next one: its error goes to
  // standard error and nothing else is printed for it.
  EXPECT_NE(run.out.find("\n\n=== Video: missing.mp4 ===\n\n=== Video: second.mp4 ===\n1 source files\n"),
            std::string::npos)
      << run.out;
  for (const char* name : {"first_report.txt", "first_report.xlsx", "second_report.txt", "second_report.xlsx"}) {
    EXPECT_TRUE(fs::exists(scratch_ / "many" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(scratch_ / "many" / "missing_report.txt"));
  // A rejected video is no crash.
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(CliCheck, InputChecksRejectTheVideoWithTheirMessage) {
  const fs::path video = final_copy("inputs");
  fs::create_directories(scratch_ / "no_media");
  // Gives the folder a file that is not media, so the "No source files found." case is about the
  // kind of file and not about an empty folder.
  std::ofstream(scratch_ / "no_media" / "notes.txt") << "not media";
  std::ofstream(scratch_ / "plain_file") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The second case passes a trailing slash that the message must not show. The third gives a
  // folder as the video together with a source folder without media: the message is about the
  // video, so the video is checked before the sources are listed.
  const std::vector<Case> cases = {
      {{"--source", (scratch_ / "plain_file").string(), "--video", video.string()},
       "Error: " + (scratch_ / "plain_file").string() + " is not a valid folder\n"},
      {{"--source", (scratch_ / "nowhere").string() + "/", "--video", video.string()},
       "Error: " + (scratch_ / "nowhere").string() + " is not a valid folder\n"},
      {{"--source", (scratch_ / "no_media").string(), "--video", (scratch_ / "inputs").string()},
       "Error: " + (scratch_ / "inputs").string() + " not found\n"},
      {{"--source", (scratch_ / "no_media").string(), "--video", video.string()}, "No source files found.\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_veltrano(c.args, scratch_.path());
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    // Nothing on standard output means the rejection comes before the first progress text.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(scratch_ / "inputs" / "final_report.txt"));
}

TEST_F(CliCheck, UndecodableSourcesAreLeftOutOfTheReports) {
  const fs::path src = scratch_ / "src_broken";
  fs::create_directories(src);
  fs::copy_file(fx() / "src" / "still_used.png", src / "still_used.png");
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the program starts.
  std::ofstream(src / "broken.png") << "this is not a picture";
  std::ofstream(src / "broken.mp4") << "this is not a video";
  const fs::path video = final_copy("broken");
  std::string decode_error;
  try {
    // Decodes the same file in this process to learn the exact message, so the expected output
    // follows the decoder's wording instead of repeating it here.
    media::extract_source_frames(src / "broken.png");
  } catch (const std::exception& e) {
    decode_error = e.what();
  }
  // Without a message the comparison below would no longer show that the reason is printed.
  ASSERT_FALSE(decode_error.empty());
  const std::size_t frames = media::extract_final_video_frames(video, 1.0).size();

  // Both streams into one file: the error comes at its source's turn.
  const auto run =
      run_veltrano({"--source", src.string(), "--video", video.string()}, scratch_.path(), StreamMode::Merged);
  EXPECT_EQ(run.status, 0);
  // The still image says why; the video yields no frames and is left out without a word.
  EXPECT_EQ(run.out, "3 source files\n"
                     "Extracting frames from video...\n" +
                         std::to_string(frames) +
                         " frames\n"
                         "[1/3] broken.mp4\r[2/3] broken.png\r"
                         "\nL\xE1\xBB\x97i broken.png: " +
                         decode_error +
                         "\n"
                         "[3/3] still_used.png\r"
                         "\nUsed: 1  Unused: 0\n"
                         "Report: " +
                         util::display_path(scratch_ / "broken" / "final_report.txt") + "\n");
  const ReportNames names = read_report(scratch_ / "broken" / "final_report.txt");
  // Three sources went in but only one is listed: a source that failed counts as neither used nor
  // unused.
  EXPECT_EQ(names.used, std::vector<std::string>{"still_used.png"});
  EXPECT_TRUE(names.unused.empty());
}

// With ffmpeg but no usable ffprobe (none on PATH, none beside the program) a
// source video cannot be probed: it fails on its own line, as a source that
// cannot be read does, instead of vanishing from the check and its reports.
TEST_F(CliCheck, ClipWhoseProbeCannotStartFailsOnItsLine) {
  // The link made below points to this exact path, so an ffmpeg installed elsewhere does not help.
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  // The program takes a tool beside its own file before PATH.
  ASSERT_FALSE(fs::exists(fs::path(VELTRANO_EXE).parent_path() / "ffprobe"));
  const fs::path src = scratch_ / "src_probe";
  fs::create_directories(src);
  fs::copy_file(fx() / "src" / "a_clip.mp4", src / "a_clip.mp4");
  fs::copy_file(fx() / "src" / "still_used.png", src / "still_used.png");
  const fs::path video = final_copy("probe");
  // Counted before the loop narrows PATH, so this process does its own extraction with the full
  // PATH.
  const std::size_t frames = media::extract_final_video_frames(video, 1.0).size();
  for (const veltrano::testing::UnstartableTool& c : veltrano::testing::unstartable_tool_cases("ffprobe")) {
    SCOPED_TRACE(c.name);
    // PATH holds ffmpeg only.
    const fs::path bin = scratch_ / "bin" / c.name;
    veltrano::testing::place_unstartable_tool(bin, "ffprobe", c);
    // ffmpeg has to stay reachable, since the frames of the final video are still expected in the
    // output; only the probe may fail.
    fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
    // Declared inside the loop so that each round sets PATH to its own folder, and after
    // place_unstartable_tool and the link have filled that folder.
    const veltrano::testing::ScopedEnv path("PATH", bin.string());
    const auto run =
        run_veltrano({"--source", src.string(), "--video", video.string()}, scratch_.path(), StreamMode::Merged);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "2 source files\n"
                       "Extracting frames from video...\n" +
                           std::to_string(frames) +
                           " frames\n"
                           "[1/2] a_clip.mp4\r"
                           "\nL\xE1\xBB\x97i a_clip.mp4: " +
                           c.message +
                           "\n"
                           "[2/2] still_used.png\r"
                           "\nUsed: 1  Unused: 0\n"
                           "Report: " +
                           util::display_path(scratch_ / "probe" / "final_report.txt") + "\n");
    // Every round writes to this same path, so the report has to be read before the next run.
    const ReportNames names = read_report(scratch_ / "probe" / "final_report.txt");
    EXPECT_EQ(names.used, std::vector<std::string>{"still_used.png"});
    EXPECT_TRUE(names.unused.empty());
  }
  EXPECT_FALSE(fs::exists(log_path()));
}

// The program starts with the image decoders' pixel limit in force, whatever
// the environment holds: a 64-byte BMP claiming 16400 x 16400 pixels is an
// undecodable source, reported on its line like any other.
TEST_F(CliCheck, ImageClaimingAHugeCanvasIsAnUndecodableSource) {
  const fs::path src = scratch_ / "src_bomb";
  fs::create_directories(src);
  fs::copy_file(fx() / "src" / "still_used.png", src / "still_used.png");
  // 16400 * 16400 is 268,960,000 pixels, far below the 4294967296 that the second round puts into
  // the environment. If the program honoured that value, the picture would pass the limit and the
  // round would fail.
  veltrano::testing::write_flat_rle_bmp(src / "bomb.bmp", 16400, 16400);
  const fs::path video = final_copy("bomb");
  const std::optional<std::string> limits[] = {std::nullopt, "4294967296"};
  for (const std::optional<std::string>& limit : limits) {
    SCOPED_TRACE(limit.value_or("unset"));
    const veltrano::testing::ScopedEnv env("OPENCV_IO_MAX_IMAGE_PIXELS", limit);
    const auto run =
        run_veltrano({"--source", src.string(), "--video", video.string()}, scratch_.path(), StreamMode::Merged);
    EXPECT_EQ(run.status, 0);
    // Only the start of the message is matched; what follows it is left open.
    EXPECT_NE(run.out.find("\nL\xE1\xBB\x97i bomb.bmp: Cannot decode image file "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nUsed: 1  Unused: 0\n"), std::string::npos) << run.out;
  }
}

// A file that only begins like a GIF costs what its first bytes need: 3 GiB
// (sparse) of it are refused by their size, like any image file above the
// decoders' bound, on the file's own line.
TEST_F(CliCheck, HugeFileBeginningLikeAGifIsRefusedByItsSize) {
  const fs::path src = scratch_ / "src_huge_gif";
  fs::create_directories(src);
  fs::copy_file(fx() / "src" / "still_used.png", src / "still_used.png");
  std::ofstream(src / "huge.gif") << "GIF89a";
  // Six bytes are written and the file is then extended to 3 * 2^30 = 3,221,225,472 bytes without
  // writing the rest. This relies on the stream above being closed already, as a later flush would
  // come after the resize.
  fs::resize_file(src / "huge.gif", std::uintmax_t{3} << 30);
  const fs::path video = final_copy("huge_gif");
  const auto run =
      run_veltrano({"--source", src.string(), "--video", video.string()}, scratch_.path(), StreamMode::Merged);
  EXPECT_EQ(run.status, 0);
  // Matching across both progress entries shows that the refusal appears at the file's own turn
  // and that the next source is still processed.
  EXPECT_NE(run.out.find("[1/2] huge.gif\r\nL\xE1\xBB\x97i huge.gif: Image file too large to decode: " +
                         (src / "huge.gif").string() + "\n[2/2] still_used.png\r"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nUsed: 1  Unused: 0\n"), std::string::npos) << run.out;
}

TEST_F(CliCheck, BareVideoNameWritesTheReportsIntoTheCurrentFolder) {
  final_copy("bare");
  // Runs from inside the folder with a name that has no parent path. The reports must then land in
  // the current folder, and the printed path must be the bare file name without a leading "./".
  const auto run = run_veltrano({"--source", (fx() / "src_small").string(), "--video", "final.mp4"}, scratch_ / "bare");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nReport: final_report.txt\n"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(scratch_ / "bare" / "final_report.txt"));
  EXPECT_TRUE(fs::exists(scratch_ / "bare" / "final_report.xlsx"));
}

TEST_F(CliCheck, StillImageFoundOnlyByThePrecisePassCountsAsUsed) {
  // pip.mp4 lies in the shared media folder, so --output is needed to keep the reports out of it.
  const auto run = run_veltrano({"--source", (fx() / "src_precise").string(), "--video", (fx() / "pip.mp4").string(),
                                 "--output", (scratch_ / "precise").string()},
                                scratch_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The progress entry is followed by a search for one unmatched image, so the first pass missed
  // the picture; the total of one used file can only come from the search.
  EXPECT_NE(run.out.find("[1/1] logo.png\r\nRunning NCC search for 1 unmatched image(s)...\n\nUsed: 1  Unused: 0\n"),
            std::string::npos)
      << run.out;
  const ReportNames names = read_report(scratch_ / "precise" / "pip_report.txt");
  // An assertion rather than an expectation, because the next check reads used_times[0], which
  // must exist.
  ASSERT_EQ(names.used, std::vector<std::string>{"logo.png"});
  // One time, where the picture is on screen.
  EXPECT_TRUE(names.used_times[0] == "0:01" || names.used_times[0] == "0:02") << names.used_times[0];
}

TEST_F(CliCheck, OutputFolderIsCreatedWithItsParents) {
  const fs::path video = final_copy("out_video");
  const auto run = run_veltrano(
      {"--source", (fx() / "src_small").string(), "--video", video.string(), "--output", "made/deep/er"},
      scratch_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(scratch_ / "made" / "deep" / "er" / "final_report.txt"));
  EXPECT_TRUE(fs::exists(scratch_ / "made" / "deep" / "er" / "final_report.xlsx"));
  // The relative folder is resolved against the working folder but printed as it was given.
  EXPECT_NE(run.out.find("\nReport: made/deep/er/final_report.txt\n"), std::string::npos) << run.out;
}

TEST_F(CliCheck, AnEscapingErrorIsLoggedOnceAndReportedOnStandardError) {
  const fs::path video = final_copy("crash");
  // A regular file stands where a parent folder is needed, so creating "occupied/reports" fails
  // whatever rights the user running the test has.
  std::ofstream(scratch_ / "crash" / "occupied") << "x";
  const auto run = run_veltrano({"--source", (fx() / "src_small").string(), "--video", video.string(), "--output",
                                 (scratch_ / "crash" / "occupied" / "reports").string()},
                                scratch_.path());
  EXPECT_EQ(run.status, 1);
  const std::string log = slurp(log_path());
  const std::string head = "\n" + std::string(60, '=') + "\nCRASH ";
  ASSERT_EQ(log.rfind(head, 0), 0u) << log;
  // Searching from position 1 skips the record at the start, so a match would be a second record.
  EXPECT_EQ(log.find(head, 1), std::string::npos) << "one record only";
  // Drops the rest of the CRASH line. All that follows must equal the text on standard error,
  // which ties the log and the console to one report.
  const std::string report = log.substr(log.find('\n', head.size()) + 1);
  EXPECT_EQ(run.err, report);
  EXPECT_EQ(report.rfind("std::filesystem::__cxx11::filesystem_error: filesystem error: ", 0), 0u) << report;
  // These two checks need the call chain from the throw itself, with names demangled: one frame
  // inside the program's own code and, further out, main.
  EXPECT_NE(report.find("veltrano::app::detail::process_single_video("), std::string::npos) << report;
  EXPECT_NE(report.find("main+"), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(scratch_ / "crash" / "final_report.txt"));
}

TEST_F(CliCheck, OutputIntoAPipeNobodyReadsStillWritesTheReports) {
  const fs::path video = final_copy("pipe");
  const auto run = run_veltrano({"--source", (fx() / "src_small").string(), "--video", video.string()},
                                scratch_.path(), StreamMode::OutBrokenPipe);
  // By default, writing to a pipe without a reader ends a process with SIGPIPE. Status 0 and the
  // finished report show that the check runs to its end anyway.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(scratch_ / "pipe" / "final_report.xlsx"));
}

TEST_F(CliCheck, AFinalVideoWithoutAFrameIsAnErrorAndGetsNoReport) {
  veltrano::testing::write_frameless_videos(scratch_ / "noframe");
  // An earlier report of the same name stays as it is.
  std::ofstream(scratch_ / "noframe" / "empty_report.txt") << "earlier report";

  // Both streams into one file: the error follows the frame count.
  const auto run = run_veltrano({"--source", (fx() / "src_small").string(), "--video", "noframe/./empty.mp4"},
                                scratch_.path(), StreamMode::Merged);
  EXPECT_EQ(run.status, 1);
  // The video was passed as "noframe/./empty.mp4", so the message also shows that the path is
  // tidied before it is printed.
  EXPECT_EQ(run.out, "1 source files\n"
                     "Extracting frames from video...\n"
                     "0 frames\n"
                     "Error: no frame could be read from noframe/empty.mp4\n");
  // The rejection must come before the report file is opened for writing, or the earlier content
  // would be lost.
  EXPECT_EQ(slurp(scratch_ / "noframe" / "empty_report.txt"), "earlier report");
  EXPECT_FALSE(fs::exists(scratch_ / "noframe" / "empty_report.xlsx"));
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(CliCheck, FramelessVideosAreRejectedAndTheNextVideoIsStillChecked) {
  const std::vector<std::string> videos = veltrano::testing::write_frameless_videos(scratch_ / "mixed");
  const fs::path good = final_copy("mixed", "good.mp4");
  std::vector<std::string> args = {"--source", (fx() / "src_small").string(), "--video"};
  std::string err;
  for (const std::string& name : videos) {
    args.push_back((scratch_ / "mixed" / name).string());
    // Errors are collected in the order of the arguments, because standard error is compared as a
    // whole.
    err += "Error: no frame could be read from " + (scratch_ / "mixed" / name).string() + "\n";
  }
  // The good video goes last, so it is reached only if none of the rejected ones stops the run. It
  // also gives the last rejected video a following heading, which the search below needs.
  args.push_back(good.string());
  const auto run = run_veltrano(args, scratch_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, err);
  for (const std::string& name : videos) {
    // The pattern runs up to the next heading, so it also proves that nothing more is printed for
    // this video after its frame count.
    EXPECT_NE(
        run.out.find("\n=== Video: " + name + " ===\n1 source files\nExtracting frames from video...\n0 frames\n\n=== Video: "),
        std::string::npos)
        << name << "\n" << run.out;
    // Reports are named after the stem: empty.mp4 would give empty_report.txt and
    // empty_report.xlsx.
    const std::string stem = fs::path(name).stem().string();
    EXPECT_FALSE(fs::exists(scratch_ / "mixed" / (stem + "_report.txt"))) << name;
    EXPECT_FALSE(fs::exists(scratch_ / "mixed" / (stem + "_report.xlsx"))) << name;
  }
  // The video after them is checked in full.
  const ReportNames names = read_report(scratch_ / "mixed" / "good_report.txt");
  EXPECT_EQ(names.used, std::vector<std::string>{"still_used.png"});
  EXPECT_TRUE(fs::exists(scratch_ / "mixed" / "good_report.xlsx"));
  EXPECT_FALSE(fs::exists(log_path()));
}

}  // namespace
}  // namespace veltrano::app

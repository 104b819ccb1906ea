/*
 * Drives run_check with scripted services and compares two records of what happened: the lines a
 * sink writes down for each change meant for the window, and the calls the fake services received.
 * Each test describes its source files with flags for hits and failures, runs the check once or
 * once per case, and then looks at the order of the lines, the summary counts and the result
 * records. Texts are Vietnamese unless a test switches the language first.
 */
#include "desktop/check_run.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/i18n.h"
#include "fake_services.h"
#include "testing/testing.h"

namespace veltrano::desktop {
namespace {

using testing::FakeCheck;
using testing::FakeFile;

// Every call of the check, as one line of text, in order.
class RecordingSink final : public CheckSink {
 public:
  void update_ui(double progress, const std::string& message) override {
    lines.push_back("ui " + TextArg(progress).text() + " " + message);
  }
  void error_box(const std::string& title, const std::string& message) override {
    lines.push_back("error [" + title + "] " + message);
  }
  void set_pdf_path(const Path& path) override { lines.push_back("pdf " + path.string()); }
  void set_summary(const std::string& text) override { lines.push_back("summary " + text); }
  void set_xlsx_path(const Path& path) override { lines.push_back("xlsx " + path.string()); }
  void enable_open_button() override { lines.push_back("open enabled"); }
  void populate_tree(const Results& r) override {
    // Only the number of records goes into the line; the records themselves are kept in `results`
    // for closer checks.
    lines.push_back("tree " + std::to_string(r.size()));
    results = r;
  }
  void enable_open_pdf_button() override { lines.push_back("open pdf enabled"); }
  void enable_check_button() override { lines.push_back("check enabled"); }

  std::vector<std::string> lines;
  Results results;
};

using testing::hit;

class CheckRunTest : public ::testing::Test {
 protected:
  // Runs before each test, so a language forced by one test does not carry over into the next.
  void SetUp() override {
    testing::force_lang("vi");
  }
  // Returns a copy of all lines the sink holds, not just those of this run: a test that runs
  // several checks has to clear sink_.lines in between.
  std::vector<std::string> run(FakeCheck& fake, int threshold = 10) {
    run_check(fake.services(), sink_, fake.folder, "/fake/out/final.mp4", threshold);
    return sink_.lines;
  }
  veltrano::testing::Scratch scratch_;
  RecordingSink sink_;
};

// Four files take four routes: a.png is matched by its frames, b.mp4 by its sound, c.jpg by the
// precise search and d.mov by nothing, which makes 3 used and 1 unused.
TEST_F(CheckRunTest, SuccessfulCheckPostsEveryChangeInOrder) {
  testing::force_lang("en");
  FakeCheck fake;
  // The 93.4 and 12.0 given here must come back as the confidence and the only timestamp of c.jpg.
  precise::NccResult ncc{true, 93.4, 12.0, testing::solid_image(320, 180, 50)};
  fake.files = {
      {.name = "a.png", .image = true, .verdict = hit(87.5, {3.0, 1.0})},
      {.name = "sub/b.mp4", .image = false, .audio = true},
      {.name = "c.jpg", .image = true, .ncc = ncc},
      {.name = "d.mov", .image = false},
  };
  // The files share the progress from 30 to 90 evenly: with four of them each takes 60 / 4 = 15,
  // hence 30, 45, 60 and 75. The check button is enabled last, after the table and both report
  // buttons.
  const std::vector<std::string> expected = {
      "ui 5.0 Scanning source folder…",
      "ui 10.0 Extracting frames from final video…",
      "ui 30.0 Checking 1/4: a.png",
      "ui 45.0 Checking 2/4: b.mp4",
      "ui 60.0 Checking 3/4: c.jpg",
      "ui 75.0 Checking 4/4: d.mov",
      "ui 91.0 Running advanced NCC search…",
      "ui 92.0 Exporting report…",
      "pdf /fake/out/report.pdf",
      "ui 100.0 Done!",
      "summary ✅ 3 files used     ❌ 1 files unused",
      "xlsx /fake/out/report.xlsx",
      "open enabled",
      "tree 4",
      "open pdf enabled",
      "check enabled",
  };
  EXPECT_EQ(run(fake), expected);
  // The order of calls shows the rules: sound is read only for videos without a hit by frames
  // (b.mp4, d.mov), the cache is saved before the precise search, that search gets only the
  // unmatched image, and the reports are written as text, xlsx and then pdf.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"scan:/fake/src", "cache:/fake/src/.veltrano_cache.json",
                                      "video:/fake/out/final.mp4@1.000000", "frames:a.png", "set:a.png",
                                      "frames:sub/b.mp4", "set:b.mp4", "audio:sub/b.mp4", "frames:c.jpg", "set:c.jpg",
                                      "frames:d.mov", "set:d.mov", "audio:d.mov", "save", "ncc:c.jpg",
                                      "report:report.txt:4", "report:report.xlsx:4", "report:report.pdf:4"}));

  const Results& r = sink_.results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(r[0].matched);
  EXPECT_EQ(r[0].confidence, 87.5);
  EXPECT_EQ(r[0].file_type, "image");
  ASSERT_TRUE(r[0].source_thumbnail);
  // The widths differ, 1 here and 3 for c.jpg below, so swapped thumbnails would be noticed.
  EXPECT_EQ(r[0].source_thumbnail->width(), 1);
  // Audio hit: used at 70.0 with no times or frame.
  EXPECT_TRUE(r[1].matched);
  EXPECT_EQ(r[1].confidence, 70.0);
  EXPECT_TRUE(r[1].timestamps.empty());
  EXPECT_FALSE(r[1].best_frame);
  EXPECT_FALSE(r[1].best_frame_ts);
  // Precise match: a new record keeping the thumbnail.
  EXPECT_TRUE(r[2].matched);
  EXPECT_EQ(r[2].confidence, 93.4);
  EXPECT_EQ(r[2].timestamps, std::vector<double>{12.0});
  EXPECT_EQ(r[2].best_frame, ncc.frame);
  EXPECT_EQ(r[2].best_frame_ts, 12.0);
  ASSERT_TRUE(r[2].source_thumbnail);
  EXPECT_EQ(r[2].source_thumbnail->width(), 3);
  EXPECT_FALSE(r[3].matched);
  EXPECT_EQ(r[3].file_type, "video");
}

// gone.mp4 yields no frames and bad.png throws, so both count as errors and get no record.
// cached.png throws as well, but its cache entry keeps it among the results.
TEST_F(CheckRunTest, SkippedFilesCacheHitsAndOptionalStepsThatFail) {
  FakeCheck fake;
  fake.files = {
      {.name = "gone.mp4", .no_frames = true},
      {.name = "bad.png", .image = true, .extraction_throws = true},
      {.name = "cached.png", .image = true, .extraction_throws = true},
      {.name = "x.png", .image = true},
  };
  fake.cached = {"cached.png"};
  fake.ncc_throws = true;
  const auto lines = run(fake);
  // Two skipped, the cached file kept without thumbnail, the failed precise pass ignored.
  EXPECT_EQ(lines[2], "ui 30.0 Đang kiểm tra 1/4: gone.mp4");
  EXPECT_EQ(lines[6], "ui 91.0 Đang tìm kiếm nâng cao (NCC)…");
  EXPECT_EQ(lines[10], "summary ✅ 0 file đã dùng     ❌ 2 file chưa dùng     ⚠ 2 lỗi");
  ASSERT_EQ(sink_.results.size(), 2u);
  EXPECT_EQ(sink_.results[0].source_path, "/fake/src/cached.png");
  EXPECT_FALSE(sink_.results[0].source_thumbnail);
  EXPECT_TRUE(sink_.results[1].source_thumbnail);
  const auto calls = fake.calls();
  // A cache hit is not stored a second time, yet the file still takes part in the precise search,
  // as it is an unmatched image like x.png.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set:cached.png"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ncc:cached.png,x.png"), 1);
  // The reports are still written after the precise search has thrown, with the two remaining
  // records.
  EXPECT_EQ(calls.back(), "report:report.pdf:2");
}

// The audio fallback is optional: its failure leaves a video unmatched. But
// sound that was never read (its ffmpeg could not be started) decides nothing:
// the video is counted among the files that failed.
TEST_F(CheckRunTest, AnAudioFallbackWhoseFfmpegCannotStartFailsTheVideo) {
  FakeCheck fake;
  fake.files = {
      {.name = "a.mp4", .audio_not_started = true},
      {.name = "b.mp4", .audio_throws = true},
      {.name = "c.mp4", .audio = true},
  };
  const auto lines = run(fake);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "summary ✅ 1 file đã dùng     ❌ 1 file chưa dùng     ⚠ 1 lỗi"),
            lines.end());
  // a.mp4 has no record at all, while b.mp4, whose sound failed in another way, stays as an unused
  // file.
  ASSERT_EQ(sink_.results.size(), 2u);
  EXPECT_EQ(sink_.results[0].source_path, "/fake/src/b.mp4");
  EXPECT_FALSE(sink_.results[0].matched);
  EXPECT_EQ(sink_.results[1].source_path, "/fake/src/c.mp4");
  EXPECT_TRUE(sink_.results[1].matched);
  const auto calls = fake.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "audio:a.mp4"), 1);
  EXPECT_EQ(calls.back(), "report:report.pdf:2");
}

TEST_F(CheckRunTest, FailuresEndTheCheckWithTheirMessage) {
  // One way for a check to fail: `setup` spoils a fake that would otherwise succeed, `tail` is how
  // the lines must end, and `last_call` shows the service at which the work stopped.
  struct Case {
    std::string what;
    std::function<void(FakeCheck&)> setup;
    std::vector<std::string> tail;  // the lines after the last progress line
    std::string last_call;
  };
  // A denied xlsx or pdf is reported with this text, which asks the user to close the named file.
  // The text report and other errors, such as a full disk, keep the message of the exception.
  const std::string locked_xlsx =
      "Không thể ghi file báo cáo vì đang bị mở bởi chương trình khác.\nVui lòng đóng file 'report.xlsx' rồi thử lại.";
  const std::string locked_pdf =
      "Không thể ghi file báo cáo vì đang bị mở bởi chương trình khác.\nVui lòng đóng file 'report.pdf' rồi thử lại.";
  // An empty source folder ends with an untitled message and leaves the progress at 5. The other
  // cases first set it back to 0 with an empty status. Each one ends by enabling the check button
  // again.
  const Case cases[] = {
      {"no source files", [](FakeCheck& f) { f.files.clear(); },
       {"ui 5.0 Đang quét thư mục source…", "error [] Không tìm thấy file ảnh/video trong thư mục source.",
        "check enabled"},
       "scan:/fake/src"},
      {"final video unreadable", [](FakeCheck& f) { f.video_throws = true; },
       {"ui 10.0 Đang trích frames từ video cuối…", "ui 0.0 ",
        "error [Lỗi xử lý] Could not read duration from /fake/out/final.mp4", "check enabled"},
       "video:/fake/out/final.mp4@1.000000"},
      {"final video without a frame: nothing saved, no report",
       [](FakeCheck& f) { f.video_no_frames = true; },
       {"ui 10.0 Đang trích frames từ video cuối…", "ui 0.0 ",
        "error [Lỗi xử lý] no frame could be read from /fake/out/final.mp4", "check enabled"},
       "video:/fake/out/final.mp4@1.000000"},
      {"text report denied keeps its own message",
       [](FakeCheck& f) { f.report_errors["report.txt"] = std::errc::permission_denied; },
       {"ui 92.0 Đang xuất báo cáo…", "ui 0.0 ", "error [Lỗi xử lý] txt failed for /fake/out/report.txt: Permission denied",
        "check enabled"},
       "report:report.txt:1"},
      {"xlsx denied", [](FakeCheck& f) { f.report_errors["report.xlsx"] = std::errc::permission_denied; },
       {"ui 92.0 Đang xuất báo cáo…", "ui 0.0 ", "error [Lỗi xử lý] " + locked_xlsx, "check enabled"},
       "report:report.xlsx:1"},
      {"pdf denied", [](FakeCheck& f) { f.report_errors["report.pdf"] = std::errc::permission_denied; },
       {"ui 92.0 Đang xuất báo cáo…", "ui 0.0 ", "error [Lỗi xử lý] " + locked_pdf, "check enabled"},
       "report:report.pdf:1"},
      {"pdf disk full", [](FakeCheck& f) { f.report_errors["report.pdf"] = std::errc::no_space_on_device; },
       {"ui 92.0 Đang xuất báo cáo…", "ui 0.0 ",
        "error [Lỗi xử lý] pdf failed for /fake/out/report.pdf: No space left on device", "check enabled"},
       "report:report.pdf:1"},
  };
  for (const Case& c : cases) {
    FakeCheck fake;
    // The single video has a hit by its frames, so neither the sound nor the precise search adds a
    // call or a progress line: 30 is followed directly by 92.
    fake.files = {{.name = "v.mp4", .verdict = hit(90.0, {2.0})}};
    c.setup(fake);
    // The sink is shared by the cases; without this the lines of earlier ones would pile up in
    // front.
    sink_.lines.clear();
    const auto lines = run(fake);
    // Has to stop the test here: with fewer lines than the tail, the iterator below would point
    // before the beginning.
    ASSERT_GE(lines.size(), c.tail.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()), c.tail) << c.what;
    EXPECT_EQ(fake.calls().back(), c.last_call) << c.what;
  }
}

}  // namespace
}  // namespace veltrano::desktop

// The check run as the window shows it, with stand-in services: the progress
// values, the dialogs of each outcome, a language switch during a check, and
// the results table with its preview.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/i18n.h"
#include "gui_fixture.h"

namespace veltrano::desktop {
namespace {

using namespace widgets;
using testing::FakeCheck;
using testing::FakeFile;
using testing::GuiTest;
using testing::Latch;

using testing::hit;

class CheckWindowTest : public GuiTest {
 protected:
  // Starts a window with both inputs set and, from then on, appends each value written to the
  // progress variable to ::test::progress. The trace comes last, so the list holds just what a
  // check writes.
  void start(FakeCheck& fake, const std::string& lang = "vi") {
    make_app(lang, fake.services());
    w().set_source("/fake/src");
    w().set_video("/fake/out/final.mp4");
    tcl("set ::test::progress {}\n"
        "trace add variable ::veltrano::progress write {apply {args {lappend ::test::progress $::veltrano::progress}}}");
  }
  // The values of the table's rows as a Tcl list; braces enclose a row or a cell that contains
  // spaces.
  std::string rows() { return tcl("lmap i [.tree_frame.tree children {}] {.tree_frame.tree item $i -values}"); }
};

// Holds the worker at the final video, switches the language meanwhile and then lets the check
// finish. This separates the texts that change at once from those composed later.
TEST_F(CheckWindowTest, LanguageSwitchDuringALatchedCheck) {
  Latch latch;
  FakeCheck fake;
  fake.latch_before_video = &latch;
  // One used, one unused and one failing file, for the three counts of the summary.
  fake.files = {{.name = "a.png", .image = true, .verdict = hit(87.5, {3.0})},
                {.name = "b.mp4"},
                {.name = "c.mp4", .no_frames = true}};
  start(fake, "vi");
  // An earlier check's PDF button and table stay while the new check runs.
  call({OPEN_PDF_BTN, "configure", "-state", "normal"});
  // Enabled beforehand so that the start of the check visibly disables it.
  call({OPEN_BTN, "configure", "-state", "normal"});
  w().populate_tree({{"/old/x.png", "image", false, 0.0, {}, nullptr, std::nullopt, nullptr}});
  call({RESULT_LABEL, "configure", "-text", "old summary"});

  call({CHECK_BTN, "invoke"});
  // These states are read before any events are pumped, so pressing the button itself has to make
  // the changes.
  EXPECT_EQ(w().cget(CHECK_BTN, "-state"), "disabled");
  EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "disabled");
  EXPECT_EQ(w().cget(OPEN_PDF_BTN, "-state"), "normal");
  EXPECT_EQ(text(RESULT_LABEL), "");
  // The worker waits while it reads the final video.
  pump_until([&] { return latch.reached() && text(STATUS_LABEL) == "Đang trích frames từ video cuối…"; },
             "extracting");
  // The row of the earlier check is still there, as the table is filled only when the new results
  // arrive.
  EXPECT_EQ(rows(), "{Ảnh {❌ Chưa dùng} — —}");

  // Everything else stays usable: switch the language now.
  w().set_var("::veltrano::lang", "en");
  // Setting the variable alone stands for no user action; this is the event a combobox sends when
  // an entry is picked.
  tcl("event generate .lang_bar.lang_menu <<ComboboxSelected>>");
  EXPECT_EQ(text(CHECK_BTN), "  Check  ");
  // The button's fixed text has changed, but a status already on show stays in the language it was
  // composed in.
  EXPECT_EQ(text(STATUS_LABEL), "Đang trích frames từ video cuối…");
  // Record the status texts from now on: they are composed in English.
  tcl("set ::test::status {}\n"
      "trace add variable ::veltrano::progress write {apply {args {after idle {lappend ::test::status [.status cget -text]}}}}");
  // Opened only after the trace is in place, or the first status texts could be missed. The trace
  // reads the label when idle, so that the change that wrote the progress has finished by then.
  latch.open();
  run_check_to_end();

  // The first 0 comes from the start, before the worker's 5.0. Three files take 60 / 3 = 20 each,
  // giving 30, 50 and 70; 91 is absent because no image was left unmatched.
  EXPECT_EQ(tcl("set ::test::progress"), "0 5.0 10.0 30.0 50.0 70.0 92.0 100.0");
  EXPECT_EQ(tcl("set ::test::status"),
            "{Checking 1/3: a.png} {Checking 2/3: b.mp4} {Checking 3/3: c.mp4} {Exporting report…} Done!");
  EXPECT_EQ(text(STATUS_LABEL), "Done!");
  EXPECT_EQ(text(RESULT_LABEL), "✅ 1 files used     ❌ 1 files unused     ⚠ 1 errors");
  // c.mp4 yielded no frames, so it appears in the error count but has no row.
  EXPECT_EQ(rows(), "{Image {✅ Used} 87.5% 0:03} {Video {❌ Unused} — —}");
  EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "normal");
  EXPECT_EQ(w().cget(OPEN_PDF_BTN, "-state"), "normal");
  EXPECT_EQ(w().cget(CHECK_BTN, "-state"), "normal");
  EXPECT_EQ(w().xlsx_path(), Path("/fake/out/report.xlsx"));
  EXPECT_EQ(w().pdf_path(), Path("/fake/out/report.pdf"));
  EXPECT_EQ(w().results_list().size(), 2u);
  EXPECT_EQ(box_count(), 0u);
}

// Runs three failing checks, each in a window of its own, over a table that already holds a row.
TEST_F(CheckWindowTest, EachOutcomeShowsItsDialogAndLeavesTheWindowAsItShould) {
  struct Case {
    std::string what;
    std::function<void(FakeCheck&)> setup;
    std::string title;
    std::string message;
    std::string progress;
    std::string status;
  };
  // The empty folder is the only case that leaves its last progress and status standing; the other
  // two return to 0.0 and an empty status.
  const Case cases[] = {
      {"throwing", [](FakeCheck& f) { f.video_throws = true; }, "Lỗi xử lý",
       "Could not read duration from /fake/out/final.mp4", "0 5.0 10.0 0.0", ""},
      {"empty", [](FakeCheck& f) { f.files.clear(); }, "", "Không tìm thấy file ảnh/video trong thư mục source.",
       "0 5.0", "Đang quét thư mục source…"},
      {"report locked", [](FakeCheck& f) { f.report_errors["report.xlsx"] = std::errc::permission_denied; },
       "Lỗi xử lý",
       "Không thể ghi file báo cáo vì đang bị mở bởi chương trình khác.\nVui lòng đóng file 'report.xlsx' rồi thử "
       "lại.",
       "0 5.0 10.0 30.0 92.0 0.0", ""},
  };
  for (const Case& c : cases) {
    FakeCheck fake;
    fake.files = {{.name = "a.mp4", .verdict = hit(90.0, {1.0})}};
    c.setup(fake);
    start(fake);
    // This row must outlive the failure: a check that ends early never replaces the table, as the
    // comparison of rows below confirms.
    w().populate_tree({{"/old/x.png", "image", true, 99.0, {}, nullptr, std::nullopt, nullptr}});
    run_check_to_end();
    ASSERT_EQ(box_count(), 1u) << c.what;
    EXPECT_EQ(box(0, "-title"), c.title) << c.what;
    EXPECT_EQ(box(0, "-message"), c.message) << c.what;
    EXPECT_EQ(box(0, "-icon"), "error") << c.what;
    EXPECT_EQ(box(0, "-parent"), ".") << c.what;
    EXPECT_EQ(tcl("set ::test::progress"), c.progress) << c.what;
    EXPECT_EQ(text(STATUS_LABEL), c.status) << c.what;
    EXPECT_EQ(text(RESULT_LABEL), "") << c.what;
    EXPECT_EQ(rows(), "{Ảnh {✅ Đã dùng} 99.0% —}") << c.what;
    EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "disabled") << c.what;
    EXPECT_EQ(w().cget(CHECK_BTN, "-state"), "normal") << c.what;
    // The path is handed over only near the end of a successful check, so a failed one leaves
    // nothing to open.
    EXPECT_FALSE(w().xlsx_path()) << c.what;
  }
}

// The refusal has to come before anything begins: not even the initial 0 is written and no service
// is called.
TEST_F(CheckWindowTest, MissingInputsRefuseToStart) {
  FakeCheck fake;
  start(fake, "en");
  w().set_video("");
  call({CHECK_BTN, "invoke"});
  // Gives work that was wrongly queued a chance to run, so that the empty records below mean
  // something.
  pump();
  ASSERT_EQ(box_count(), 1u);
  EXPECT_EQ(box(0, "-title"), "");
  EXPECT_EQ(box(0, "-message"), "Please select source folder and final video.");
  EXPECT_EQ(w().cget(CHECK_BTN, "-state"), "normal");
  EXPECT_FALSE(w().check_running());
  EXPECT_EQ(tcl("set ::test::progress"), "");
  EXPECT_TRUE(fake.calls().empty());
}

// Posts two changes, the first of which throws. The second must still run, so one failure does not
// stop the queue.
TEST_F(CheckWindowTest, AFailingPostedChangeIsReportedOnStandardErrorWithItsThrowSite) {
  FakeCheck fake;
  start(fake, "en");
  ::testing::internal::CaptureStderr();
  AppWindow::post(w().link(), [](AppWindow&) { throw std::runtime_error("posted change failed"); });
  bool after = false;
  // `after` is captured by reference, so the change has to run in the pump below, while the
  // variable still exists.
  AppWindow::post(w().link(), [&after](AppWindow&) { after = true; });
  pump();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_NE(err.find("Exception in Tk callback (posted change)\nstd::runtime_error: posted change failed\n"),
            std::string::npos)
      << err;
  // The report must also list at least one stack frame, numbered from 0, for the place of the
  // throw.
  EXPECT_NE(err.find("thrown at:\n    #0 "), std::string::npos) << err;
  EXPECT_EQ(box_count(), 0u);
  EXPECT_EQ(w().cget(CHECK_BTN, "-state"), "normal");
}

// Where no thread can be started for the check (a process-count limit), it
// runs on the window's thread and ends as it would on its own. In a process
// of its own, started afresh: a forked one would share the toolkit's display
// connection.
using CheckWindowDeathTest = CheckWindowTest;

TEST_F(CheckWindowDeathTest, WithoutAThreadTheCheckRunsOnTheWindowsThread) {
  // In this style the child runs the test binary again from the start and comes back to this test,
  // instead of going on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string expected =
      "✅ 1 files used     ❌ 1 files unused\n"
      "{Image {✅ Used} 87.5% 0:03} {Video {❌ Unused} — —}\n"
      "normal\n"
      "0\n";
  const auto check_without_threads = [&] {
    FakeCheck fake;
    fake.files = {{.name = "a.png", .image = true, .verdict = hit(87.5, {3.0})}, {.name = "b.mp4"}};
    start(fake, "en");
    pump();  // the event loop's own thread runs from here on
    // Has to come after the pump, or the event loop could not get its own thread, and before the
    // check, whose thread is the one to be refused.
    veltrano::testing::refuse_thread_starts();
    run_check_to_end();
    const std::string shown = text(RESULT_LABEL) + "\n" + rows() + "\n" + w().cget(OPEN_BTN, "-state") + "\n" +
                              std::to_string(box_count()) + "\n";
    // Printed so that a mismatch can be read in the output the death test shows on failure.
    std::fprintf(stderr, "shown:\n%s", shown.c_str());
    std::fflush(stderr);
    // Ends the child without destructors or exit handlers; the comparison travels to the parent as
    // the exit code.
    std::_Exit(shown == expected ? 0 : 1);
  };
  EXPECT_EXIT(check_without_threads(), ::testing::ExitedWithCode(0), "");
}

// Four records cover the combinations: a full match, no match, a match without times or frame, and
// a match whose frame has no time.
TEST_F(CheckWindowTest, TableRowsTagsAndPreviewWindows) {
  make_app("en");
  const image::ImagePtr thumb = testing::solid_image(400, 300, 90);
  const image::ImagePtr frame = testing::solid_image(320, 180, 40);
  // Seven times, of which the table and the preview show the first five; 65.9 and 70.0 must not
  // appear.
  fingerprint::MatchResult a{"/s/a.png", "image", true, 87.5, {0.0, 1.0, 2.0, 3.0, 4.0, 65.9, 70.0}, frame, 0.0, thumb};
  // An unmatched record shows a dash for its confidence, although 12.0 is stored here.
  fingerprint::MatchResult b{"/s/sub/b.mp4", "video", false, 12.0, {}, nullptr, std::nullopt, nullptr};
  // The type is neither "image" nor "video", and the row still reads Video.
  fingerprint::MatchResult c{"/s/c.avi", "clip", true, 70.0, {}, nullptr, std::nullopt, thumb};
  fingerprint::MatchResult d{"/s/d.png", "image", true, 91.0, {5.0}, frame, std::nullopt, nullptr};
  w().populate_tree({a, b, c, d});
  EXPECT_EQ(tcl("lmap i [.tree_frame.tree children {}] {.tree_frame.tree item $i -text}"), "a.png b.mp4 c.avi d.png");
  EXPECT_EQ(tcl("lmap i [.tree_frame.tree children {}] {.tree_frame.tree item $i -values}"),
            "{Image {✅ Used} 87.5% {0:00, 0:01, 0:02, 0:03, 0:04}} {Video {❌ Unused} — —} "
            "{Video {✅ Used} 70.0% —} {Image {✅ Used} 91.0% 0:05}");
  EXPECT_EQ(tcl("lmap i [.tree_frame.tree children {}] {.tree_frame.tree item $i -tags}"),
            "matched unmatched matched matched");
  EXPECT_EQ(tcl(".tree_frame.tree tag configure matched -background"), "#E2EFDA");
  EXPECT_EQ(tcl(".tree_frame.tree tag configure unmatched -background"), "#FCE4D6");

  // No selection: nothing opens.
  call({"::veltrano::cmd::on_tree_double_click"});
  EXPECT_EQ(tcl("winfo exists .preview1"), "0");

  // Selects the row at position k, counted from 0, and calls the double-click handler directly.
  // Preview windows are numbered in the order they open, and the call without a selection used up
  // no number.
  auto select = [&](int k) {
    tcl(".tree_frame.tree selection set [lindex [.tree_frame.tree children {}] " + std::to_string(k) + "]");
    call({"::veltrano::cmd::on_tree_double_click"});
  };
  select(0);
  EXPECT_EQ(tcl("wm title .preview1"), "Preview: a.png");
  // Lets Tk lay the window out; until then its geometry does not report the final size.
  tcl("update");
  // The first seven characters are the size; the position on the screen follows and may vary.
  EXPECT_EQ(tcl("wm geometry .preview1").substr(0, 7), "660x340");
  EXPECT_EQ(tcl("wm resizable .preview1"), "0 0");
  EXPECT_EQ(tcl(".preview1.src cget -text"), "Source File");
  EXPECT_EQ(tcl(".preview1.frame cget -text"), "Matching Frame in Video");
  // Pictures are scaled to 280 wide with their proportions kept: 400x300 becomes 280x210, and the
  // 320x180 frame below has a height of 157.5, shown as 158.
  EXPECT_EQ(tcl("set i [.preview1.src.image cget -image]; list [image width $i] [image height $i]"), "280 210");
  EXPECT_EQ(tcl("set i [.preview1.frame.image cget -image]; list [image width $i] [image height $i]"), "280 158");
  EXPECT_EQ(tcl(".preview1.frame.at cget -text"), "At 0:00  --  Confidence: 87.5%");
  EXPECT_EQ(tcl(".preview1.frame.all cget -text"), "All timestamps: 0:00, 0:01, 0:02, 0:03, 0:04");
  EXPECT_EQ(tcl("winfo children .preview1.src"), ".preview1.src.image .preview1.src.name");
  // The records' own images are untouched.
  EXPECT_EQ(w().results_list()[0].source_thumbnail, thumb);
  EXPECT_EQ(thumb->width(), 400);

  select(1);  // unused: no-match label, no pictures
  EXPECT_EQ(tcl("winfo children .preview2.src"), ".preview2.src.name");
  EXPECT_EQ(tcl(".preview2.frame.none cget -text"), "No match");
  EXPECT_EQ(tcl(".preview2.frame.none cget -fg"), "#C00");
  EXPECT_EQ(tcl("font actual [.preview2.frame.none cget -font] -weight"), "bold");
  // The label depends on the missing frame, not on the matched flag, which is true for this
  // record.
  select(2);  // audio hit: thumbnail, no-match label
  EXPECT_EQ(tcl("winfo children .preview3.src"), ".preview3.src.image .preview3.src.name");
  EXPECT_EQ(tcl("winfo exists .preview3.frame.none"), "1");
  select(3);  // no time for the best frame
  EXPECT_EQ(tcl(".preview4.frame.at cget -text"), "At ?  --  Confidence: 91.0%");
  EXPECT_EQ(tcl("winfo exists .preview1"), "1");

  // Photo images live as long as their labels.
  const std::string photo = tcl(".preview1.src.image cget -image");
  // Tk does not delete a photo along with the label that shows it, so the window has to do that;
  // otherwise each preview would leave its pictures in memory.
  tcl("destroy .preview1");
  EXPECT_EQ(tcl("lsearch -exact [image names] " + photo), "-1");

  // An empty list empties the table.
  w().populate_tree({});
  EXPECT_EQ(tcl(".tree_frame.tree children {}"), "");
}

// Gives both buttons paths to files that do not exist. The missing xlsx is named on standard
// error, while the missing pdf is passed over in silence.
TEST_F(CheckWindowTest, OpeningReportsChecksTheFileFirst) {
  make_app("en");
  // Nothing set: nothing happens, nothing reported.
  call({OPEN_BTN, "invoke"});
  // A disabled Tk button ignores invoke, so it must be enabled for its command to run at all.
  call({OPEN_PDF_BTN, "configure", "-state", "normal"});
  call({OPEN_PDF_BTN, "invoke"});
  w().set_xlsx_path(scratch_ / "gone.xlsx");
  w().set_pdf_path(scratch_ / "gone.pdf");
  call({OPEN_BTN, "configure", "-state", "normal"});
  ::testing::internal::CaptureStderr();
  // The empty result shows that the failure does not come back to the caller as a value; it
  // appears only in the captured text.
  EXPECT_EQ(call({OPEN_BTN, "invoke"}), "");
  call({OPEN_PDF_BTN, "invoke"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("gone.xlsx"), std::string::npos) << err;
  EXPECT_EQ(err.find("gone.pdf"), std::string::npos) << err;
  EXPECT_EQ(box_count(), 0u);
}

}  // namespace
}  // namespace veltrano::desktop

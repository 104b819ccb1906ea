// The main window after construction, the input selection and the language
// switch, driven through the Tk interpreter.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/i18n.h"
#include "gui_fixture.h"
#include "util/process.h"

#include <tk.h>

namespace veltrano::desktop {
namespace {

using namespace widgets;
using testing::GuiTest;

// One table and one run of checks serve both languages: the app is built once per language, each
// option is read back through the interpreter, and then the state that comes from laying the
// window out is checked. A new widget or a changed translation needs its row in the table here.
TEST_F(GuiTest, WindowAfterConstructionInBothLanguages) {
  // Expected values for one widget option. Where both strings are the same, the option must not
  // depend on the language, so a translation that slips into a colour or a state fails one of the
  // two passes.
  struct Option {
    const char* widget;
    const char* option;
    std::string vi;
    std::string en;
  };
  // Everything is compared as the text Tk hands back, so the spelling counts: the scale's limits
  // read "1.0" and "30.0", not "1" and "30", and a list such as the menu's values reads as a Tcl
  // list, "vi en".
  const Option options[] = {
      {LANG_LABEL, "-text", "Ngôn ngữ:", "Language:"},
      {LANG_LABEL, "-bg", "#f0f0f0", "#f0f0f0"},
      {LANG_LABEL, "-fg", "#555", "#555"},
      {LANG_BAR, "-bg", "#f0f0f0", "#f0f0f0"},
      {LANG_MENU, "-values", "vi en", "vi en"},
      {LANG_MENU, "-state", "readonly", "readonly"},
      {LANG_MENU, "-width", "5", "5"},
      {SRC_FRAME, "-text", "Thư mục SOURCE", "SOURCE Folder"},
      {SRC_LABEL, "-text", "Kéo thả thư mục vào đây\nhoặc nhấn Browse", "Drag & drop folder here\nor click Browse"},
      {SRC_LABEL, "-fg", "#888", "#888"},
      {SRC_LABEL, "-wraplength", "200", "200"},
      {SRC_LABEL, "-height", "4", "4"},
      {SRC_BROWSE, "-text", "Browse…", "Browse…"},
      {VID_FRAME, "-text", "Video CUỐI", "Final VIDEO"},
      {VID_LABEL, "-text", "Kéo thả file video vào đây\nhoặc nhấn Browse", "Drag & drop video here\nor click Browse"},
      {VID_BROWSE, "-text", "Browse…", "Browse…"},
      {THRESH_LABEL, "-text", "Ngưỡng khớp (1=chặt, 30=lỏng):", "Match threshold (1=strict, 30=loose):"},
      {THRESH_SCALE, "-from", "1.0", "1.0"},
      {THRESH_SCALE, "-to", "30.0", "30.0"},
      {THRESH_SCALE, "-showvalue", "0", "0"},
      {THRESH_SCALE, "-length", "220", "220"},
      {THRESH_VALUE, "-textvariable", "::veltrano::threshold", "::veltrano::threshold"},
      {CHECK_BTN, "-text", "  Kiểm tra  ", "  Check  "},
      {CHECK_BTN, "-bg", "#2F5597", "#2F5597"},
      {CHECK_BTN, "-fg", "white", "white"},
      {CHECK_BTN, "-activebackground", "#1E3A6E", "#1E3A6E"},
      {CHECK_BTN, "-state", "normal", "normal"},
      {PROGRESS, "-maximum", "100", "100"},
      {PROGRESS, "-length", "540", "540"},
      {STATUS_LABEL, "-text", "", ""},
      {STATUS_LABEL, "-fg", "#555", "#555"},
      {RESULT_LABEL, "-text", "", ""},
      {OPEN_BTN, "-text", "Mở báo cáo Excel", "Open Excel Report"},
      {OPEN_BTN, "-state", "disabled", "disabled"},
      {OPEN_PDF_BTN, "-text", "Mở PDF", "Open PDF"},
      {OPEN_PDF_BTN, "-state", "disabled", "disabled"},
      {SAVE_PROJ_BTN, "-text", "Lưu project", "Save Project"},
      {SAVE_PROJ_BTN, "-state", "normal", "normal"},
      {LOAD_PROJ_BTN, "-text", "Mở project", "Load Project"},
      {LOAD_PROJ_BTN, "-state", "normal", "normal"},
      {TREE, "-columns", "type status conf ts", "type status conf ts"},
      {TREE, "-show", "tree headings", "tree headings"},
      {TREE, "-height", "6", "6"},
  };
  // The loop variable is a std::string, so the comparisons with "vi" below compare the text and
  // not the pointers of the literals.
  for (const std::string lang : {"vi", "en"}) {
    make_app(lang);
    for (const Option& o : options) {
      EXPECT_EQ(w().cget(o.widget, o.option), lang == "vi" ? o.vi : o.en) << lang << " " << o.widget << " " << o.option;
    }
    // Tk works out sizes and maps widgets only when it handles its pending events. Without this
    // the mapped flag and the widths read below would still be those of a window that was never
    // laid out.
    tcl("update");
    EXPECT_EQ(tcl("winfo class ."), "Veltrano");
    EXPECT_EQ(tcl("wm title ."), "Veltrano");
    // The answer has the form WIDTHxHEIGHT+X+Y. Only its first seven characters are compared,
    // since the position depends on the display and not on the program.
    EXPECT_EQ(tcl("wm geometry .").substr(0, 7), "580x680");
    // Width first, then height: the window can grow taller but not wider, so the columns have to
    // fit the width it starts with.
    EXPECT_EQ(tcl("wm resizable ."), "0 1");
    // Tk lists the children in the order they were packed, which is also the order in which they
    // get their room, so this checks the order from top to bottom as well as the names.
    EXPECT_EQ(tcl("pack slaves ."), ".lang_bar .zones .thresh .check .progress .status .result .btns .proj .tree_frame");
    // The scrollbar has to be packed before the table. The packer serves the earlier child first,
    // so in the other order a wide table could leave the scrollbar no room.
    EXPECT_EQ(tcl("pack slaves .tree_frame"), ".tree_frame.scroll .tree_frame.tree");
    // The table and its scrollbar both show, and every heading fits its column.
    EXPECT_EQ(tcl("winfo ismapped .tree_frame.scroll"), "1");
    // A widget that was given no room is one pixel wide, so a width above 5 shows that the
    // scrollbar really got space.
    EXPECT_GT(std::stoi(tcl("winfo width .tree_frame.scroll")), 5);
    EXPECT_EQ(tcl("dict get [pack info .tree_frame.scroll] -side"), "right");
    // For each column, #0 being the tree column with the file name, the heading's width in pixels
    // in the heading font is compared with the column's width. A longer translation turns one of
    // the five 1s into a 0.
    EXPECT_EQ(tcl("lmap c {#0 type status conf ts} {expr {[font measure TkHeadingFont [.tree_frame.tree heading $c "
                  "-text]] < [.tree_frame.tree column $c -width]}}"),
              "1 1 1 1 1");
    EXPECT_EQ(tcl("dict get [pack info .tree_frame] -expand"), "1");
    EXPECT_EQ(tcl("dict get [pack info .zones.src] -padx"), "0 6");
    // This asks for the font Tk really uses, not the one requested. On a machine without this
    // family Tk substitutes another one and the check fails, so the font has to be installed where
    // the tests run.
    EXPECT_EQ(tcl("font actual [.check cget -font] -family"), "DejaVu Sans");
    EXPECT_EQ(tcl("font actual [.check cget -font] -weight"), "bold");
    EXPECT_EQ(tcl("font actual [.check cget -font] -size"), "11");
    EXPECT_EQ(w().get_var("::veltrano::lang"), lang);
    EXPECT_EQ(w().get_var("::veltrano::threshold"), "10");
    EXPECT_EQ(w().get_var("::veltrano::source"), "");
    EXPECT_EQ(w().get_var("::veltrano::progress"), "0");
    EXPECT_EQ(tcl(".thresh.value cget -text"), "10");
    EXPECT_EQ(list(".tree_frame.tree children {}").size(), 0u);
    const std::string heading = lang == "vi" ? "Tên file Loại Trạng thái Confidence Timestamp"
                                             : "File Name Type Status Confidence Timestamp";
    // A heading with a space is a braced element of the list, as in {File Name} Type. The join
    // removes the braces, so the expected text can be written plainly.
    EXPECT_EQ(tcl("join [lmap c {#0 type status conf ts} {.tree_frame.tree heading $c -text}]"), heading);
    // The widths add up to 200 + 55 + 100 + 80 + 120 = 555, which leaves 25 of the window's 580
    // pixels for the scrollbar and the padding. Widening a column has to stay within that.
    EXPECT_EQ(tcl("lmap c {#0 type status conf ts} {.tree_frame.tree column $c -width}"), "200 55 100 80 120");
    EXPECT_EQ(tcl(".tree_frame.tree heading #0 -anchor"), "w");
    EXPECT_EQ(tcl(".tree_frame.tree column conf -anchor"), "center");
    std::vector<std::string> keys;
    // The pairs are gathered in the order tw() yields them and compared as a vector, so the order
    // counts as well as the content.
    for (const auto& [key, widget] : w().tw()) keys.push_back(key + "=" + widget);
    EXPECT_EQ(keys, (std::vector<std::string>{"btn_browse_src=.zones.src.browse", "btn_browse_vid=.zones.vid.browse",
                                              "lang_label=.lang_bar.lang_label", "threshold_label=.thresh.label"}));
    EXPECT_FALSE(w().xlsx_path());
    EXPECT_FALSE(w().pdf_path());
    EXPECT_TRUE(w().has_dnd());
    // The binding passes the dropped data on as it came, in place of %D. Splitting it into paths
    // is the command's work, which the test of dropped data checks by calling the command
    // directly.
    EXPECT_EQ(tcl("bind .zones.src.label <<Drop>>"), "::veltrano::cmd::on_drop_source %D");
    EXPECT_EQ(tcl("bind .zones.vid.label <<Drop>>"), "::veltrano::cmd::on_drop_video %D");
  }
  // The scale moves the number beside it.
  tcl(".thresh.scale set 27; update");
  EXPECT_EQ(w().get_var("::veltrano::threshold"), "27");
}

// The last argument of make_app turns drag and drop off. The layout must stay the same, no drop
// binding may exist (bind then answers with an empty string), and the Browse button must still
// work as the way to choose.
TEST_F(GuiTest, WithoutDragAndDropNothingIsADropTarget) {
  make_app("vi", testing::FakeCheck().services(), false);
  EXPECT_FALSE(w().has_dnd());
  EXPECT_EQ(tcl("bind .zones.src.label <<Drop>>"), "");
  EXPECT_EQ(tcl("pack slaves ."), ".lang_bar .zones .thresh .check .progress .status .result .btns .proj .tree_frame");
  answer_dialogs({"/data/clips"});
  call({SRC_BROWSE, "invoke"});
  EXPECT_EQ(text(SRC_LABEL), "clips");
}

TEST_F(GuiTest, BrowseDialogsSetTheInputsAndCancelChangesNothing) {
  make_app("en");
  // The answers are used up in order, one per dialog, and an empty one is what Tk returns for a
  // cancel: source cancelled, source chosen, video cancelled, video chosen, source "/", source
  // cancelled, video "/". Adding a dialog to the test shifts all answers after it.
  answer_dialogs({"", "/data/My Clips/", "", "/v/final cut.MP4", "/", "", "/"});
  call({SRC_BROWSE, "invoke"});
  EXPECT_EQ(w().get_var("::veltrano::source"), "");
  EXPECT_EQ(text(SRC_LABEL), "Drag & drop folder here\nor click Browse");
  EXPECT_EQ(w().cget(SRC_LABEL, "-fg"), "#888");
  call({SRC_BROWSE, "invoke"});
  // The path is stored as the dialog gave it, with its trailing slash, while the label shows the
  // last folder's name without it.
  EXPECT_EQ(w().get_var("::veltrano::source"), "/data/My Clips/");
  EXPECT_EQ(text(SRC_LABEL), "My Clips");
  EXPECT_EQ(w().cget(SRC_LABEL, "-fg"), "black");
  EXPECT_EQ(dialog(0, "-title"), "Select source folder");
  EXPECT_EQ(tcl("lindex $::test::dialogs 0 0"), "tk_chooseDirectory");

  call({VID_BROWSE, "invoke"});  // cancelled
  EXPECT_EQ(w().get_var("::veltrano::video"), "");
  call({VID_BROWSE, "invoke"});
  EXPECT_EQ(w().get_var("::veltrano::video"), "/v/final cut.MP4");
  EXPECT_EQ(text(VID_LABEL), "final cut.MP4");
  // Dialogs are counted from 0 over both zones, so number 2 is the first video dialog, the one
  // that was cancelled.
  EXPECT_EQ(tcl("lindex $::test::dialogs 2 0"), "tk_getOpenFile");
  EXPECT_EQ(dialog(2, "-title"), "Select final video");
  // Each ending is listed in both cases because Tk's own dialog on X11 tells upper from lower case
  // when it matches patterns; "final cut.MP4" would be hidden by *.mp4 alone.
  EXPECT_EQ(dialog(2, "-filetypes"),
            "{Video {*.mp4 *.MP4 *.mov *.MOV *.avi *.AVI *.mkv *.MKV *.wmv *.WMV *.flv *.FLV *.m4v *.M4V}} "
            "{{All files} *}");

  // A root shows the whole path; a later cancel keeps the earlier choice.
  call({SRC_BROWSE, "invoke"});
  EXPECT_EQ(text(SRC_LABEL), "/");
  call({SRC_BROWSE, "invoke"});
  EXPECT_EQ(w().get_var("::veltrano::source"), "/");
  // The video zone has no such fallback: a root shows no name at all.
  call({VID_BROWSE, "invoke"});
  EXPECT_EQ(w().get_var("::veltrano::video"), "/");
  EXPECT_EQ(text(VID_LABEL), "");
  // The text turns black even with an empty name, so the zone counts as chosen and no longer as
  // showing its hint.
  EXPECT_EQ(w().cget(VID_LABEL, "-fg"), "black");
  // Seven answers, seven dialogs: each click opened exactly one.
  EXPECT_EQ(dialog_count(), 7u);
}

TEST_F(GuiTest, DroppedDataIsReadAsATclListAndItsFirstPathTaken) {
  make_app("vi");
  struct Case {
    std::string data;
    std::string stored;
    std::string shown;
  };
  // In "{/a/b c.mp4} /d/e.mp4" the braces hold the first path together across its space, so "/a/b
  // c.mp4" is stored and "b c.mp4" shown. Braces inside an element, as in "/x/{odd}name", are part
  // of the name. "{unbalanced" is no valid Tcl list, and is then taken whole as the path.
  const Case cases[] = {
      {"/home/u/clips", "/home/u/clips", "clips"},
      {"{/home/u/My Clips}", "/home/u/My Clips", "My Clips"},
      {"{/a/b c.mp4} /d/e.mp4", "/a/b c.mp4", "b c.mp4"},
      {"/d/e.mp4 {/a/b c.mp4}", "/d/e.mp4", "e.mp4"},
      {"{/p/with {brace}.mp4}", "/p/with {brace}.mp4", "with {brace}.mp4"},
      {"/x/{odd}name", "/x/{odd}name", "{odd}name"},
      {"{/tên/Thư mục}", "/tên/Thư mục", "Thư mục"},
      {"{unbalanced", "{unbalanced", "{unbalanced"},
  };
  for (const bool video : {false, true}) {
    const char* command = video ? "::veltrano::cmd::on_drop_video" : "::veltrano::cmd::on_drop_source";
    for (const Case& c : cases) {
      // The command's result is the drop action that is reported back to the drag and drop
      // extension, so it is part of what the command has to deliver.
      EXPECT_EQ(call({command, c.data}), "copy");
      EXPECT_EQ(w().get_var(video ? "::veltrano::video" : "::veltrano::source"), c.stored) << c.data;
      EXPECT_EQ(text(video ? VID_LABEL : SRC_LABEL), c.shown) << c.data;
    }
    // An empty drop changes nothing.
    call({command, ""});
    // This is the text the last case left behind, so a case added at the end of the table changes
    // what is expected here.
    EXPECT_EQ(text(video ? VID_LABEL : SRC_LABEL), "{unbalanced");
  }
}

// Reads the file byte for byte, so line ends and a missing final newline show in a comparison. A
// file that can't be opened gives an empty string, which makes the comparison fail instead of
// throwing.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets up a window with one input chosen and one not, a filled table, a status text and one
// enabled report button, then switches the language to and fro. What came from the user or a check
// must stay; hints, captions and table cells must change.
TEST_F(GuiTest, LanguageSwitchKeepsChosenNamesAndRetextsHintsAndTable) {
  make_app("vi");
  w().set_source("/data/Thư mục");
  // The fields are filled by position, beginning with path, type, matched flag, confidence and
  // timestamps, so a field added in between shifts the values here. The unused one has no
  // timestamps, which the table shows as a dash.
  fingerprint::MatchResult used{"/s/a.png", "image", true, 87.5, {1.0}, nullptr, 1.0, nullptr};
  fingerprint::MatchResult unused{"/s/b.mp4", "video", false, 0.0, {}, nullptr, std::nullopt, nullptr};
  w().populate_tree({used, unused});
  // A Vietnamese text put in by hand, to see after the switch to English that the status line is
  // left as it was.
  call({STATUS_LABEL, "configure", "-text", "Hoàn thành!"});
  call({OPEN_PDF_BTN, "configure", "-state", "normal"});
  tcl(".tree_frame.tree selection set [lindex [.tree_frame.tree children {}] 0]");

  auto rows = [&] {
    return tcl("lmap i [.tree_frame.tree children {}] {.tree_frame.tree item $i -values}");
  };
  // Setting the variable does not send the event that a choice in the menu sends, so the test
  // generates it as well; the handler then finds the new language in the variable.
  w().set_var("::veltrano::lang", "en");
  tcl("event generate .lang_bar.lang_menu <<ComboboxSelected>>");
  EXPECT_EQ(get_lang(), "en");
  EXPECT_EQ(file_text(detail::config_file()), "{\n  \"lang\": \"en\"\n}");
  EXPECT_EQ(text(SRC_LABEL), "Thư mục");
  EXPECT_EQ(text(VID_LABEL), "Drag & drop video here\nor click Browse");
  EXPECT_EQ(w().cget(VID_LABEL, "-fg"), "#888");
  EXPECT_EQ(text(CHECK_BTN), "  Check  ");
  EXPECT_EQ(text(THRESH_LABEL), "Match threshold (1=strict, 30=loose):");
  EXPECT_EQ(text(LANG_LABEL), "Language:");
  EXPECT_EQ(tcl(".tree_frame.tree heading status -text"), "Status");
  EXPECT_EQ(rows(), "{Image {✅ Used} 87.5% 0:01} {Video {❌ Unused} — —}");
  // The row selected above is no longer selected after the switch, so nothing may rely on a
  // selection outliving it.
  EXPECT_EQ(tcl(".tree_frame.tree selection"), "");
  EXPECT_EQ(text(STATUS_LABEL), "Hoàn thành!");
  EXPECT_EQ(w().cget(OPEN_PDF_BTN, "-state"), "normal");
  EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "disabled");

  w().set_var("::veltrano::lang", "vi");
  tcl("event generate .lang_bar.lang_menu <<ComboboxSelected>>");
  EXPECT_EQ(text(VID_LABEL), "Kéo thả file video vào đây\nhoặc nhấn Browse");
  EXPECT_EQ(text(OPEN_BTN), "Mở báo cáo Excel");
  EXPECT_EQ(rows(), "{Ảnh {✅ Đã dùng} 87.5% 0:01} {Video {❌ Chưa dùng} — —}");
  EXPECT_EQ(file_text(detail::config_file()), "{\n  \"lang\": \"vi\"\n}");

  // Picking the current language again writes the file again.
  std::filesystem::remove(detail::config_file());
  tcl("event generate .lang_bar.lang_menu <<ComboboxSelected>>");
  EXPECT_EQ(file_text(detail::config_file()), "{\n  \"lang\": \"vi\"\n}");
}

}  // namespace
}  // namespace veltrano::desktop

namespace veltrano::desktop {
namespace {

// Pictures of the window for a person to look at; taken only when
// VELTRANO_SCREENSHOT_DIR names a folder.
TEST_F(GuiTest, ScreenshotsInBothLanguages) {
  const char* shots = std::getenv("VELTRANO_SCREENSHOT_DIR");
  if (shots == nullptr) GTEST_SKIP() << "VELTRANO_SCREENSHOT_DIR is not set";
  for (const std::string lang : {"vi", "en"}) {
    make_app(lang);
    w().set_source("/data/Thư mục nguồn");
    w().populate_tree({{"/s/a.png", "image", true, 87.5, {1.0, 62.0}, nullptr, 1.0, nullptr},
                       {"/s/b.mp4", "video", false, 0.0, {}, nullptr, std::nullopt, nullptr}});
    tcl("update");
    // The update has only sent the drawing requests; the pause gives the display time to show them
    // before the picture is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Captures the whole screen, not just the window. The result of the command is not looked at,
    // so a failed capture does not fail the test.
    util::run_process({"import", "-window", "root", (std::filesystem::path(shots) / ("window_" + lang + ".png")).string()});
  }
}

}  // namespace
}  // namespace veltrano::desktop

namespace veltrano::desktop {
namespace {

TEST_F(GuiTest, RunReturnsWhenTheWindowIsClosed) {
  make_app("vi");
  // The timer can fire only once events are being handled, so the window is closed from inside
  // run() and not before it starts.
  tcl("after 50 {destroy .}");
  app_->run();
  // Tk answers null once the main window is destroyed. The interpreter is still used here, so it
  // has to outlive the window and the return of run().
  EXPECT_EQ(Tk_MainWindow(interp()), nullptr);
}

}  // namespace
}  // namespace veltrano::desktop

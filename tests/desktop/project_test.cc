// Project files: their exact text, what loading refuses, and the Save Project
// and Load Project dialogs of the window.
#include "desktop/project.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "desktop/i18n.h"
#include "gui_fixture.h"

namespace veltrano::desktop {
namespace {

namespace fs = std::filesystem;
using namespace widgets;
using testing::GuiTest;

// Reads in binary, so line ends are compared as written. A file that cannot be opened gives an
// empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Does not create folders; the parent must exist.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One result of each shape: a match with times and images whose path needs JSON escaping, a match
// without times, and a miss. Two used and one unused is the count the window shows later.
Results sample_results() {
  return {
      {"/s/Thư mục/a \"q\".png", "image", true, 87.5, {1.0, 2.5}, testing::solid_image(8, 8), 1.0,
       testing::solid_image(8, 8)},
      {"/s/b.mp4", "video", true, 70.0, {}, nullptr, std::nullopt, nullptr},
      {"/s/c.png", "image", false, 0.0, {}, nullptr, std::nullopt, nullptr},
  };
}

// The created_at value replaced by a marker, after checking its form.
std::string without_created_at(const std::string& text) {
  // The fraction of a second is optional, but has exactly six digits when present.
  static const std::regex stamp(R"re("created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?")re");
  EXPECT_TRUE(std::regex_search(text, stamp)) << text;
  // Text without a valid stamp comes back unchanged, so the comparison that follows fails too.
  return std::regex_replace(text, stamp, "\"created_at\": \"<time>\"");
}

class ProjectFileTest : public ::testing::Test {
 protected:
  veltrano::testing::Scratch scratch_;
};

TEST_F(ProjectFileTest, SavedTextIsExact) {
  const fs::path folder = scratch_ / "Thư mục";
  fs::create_directories(folder);
  const fs::path out = scratch_ / "p.veltrano";
  // The folder given through a ".." step and the video through a link are resolved.
  fs::create_directory_symlink(folder, scratch_ / "link");
  // missing.mp4 does not exist, yet the link in front of it must still be resolved, so resolving
  // may not insist on the whole path being there.
  save_project(folder / ".." / "Thư mục", scratch_ / "link" / "missing.mp4", 12, sample_results(), out);
  // The scratch folder may itself lie behind a link, so the expected paths start from its resolved
  // form.
  const std::string base = fs::canonical(scratch_.path()).string();
  // Unlike the configuration file, non-ASCII letters stay as they are and only the quotes are
  // escaped. Whole doubles keep their ".0", an empty list stays on one line, an absent time is
  // null, and the images are left out.
  const std::string expected = "{\n"
                               "  \"version\": 1,\n"
                               "  \"created_at\": \"<time>\",\n"
                               "  \"source_folder\": \"" + base + "/Thư mục\",\n"
                               "  \"video_path\": \"" + base + "/Thư mục/missing.mp4\",\n"
                               "  \"threshold\": 12,\n"
                               "  \"results\": [\n"
                               "    {\n"
                               "      \"source_path\": \"/s/Thư mục/a \\\"q\\\".png\",\n"
                               "      \"file_type\": \"image\",\n"
                               "      \"matched\": true,\n"
                               "      \"confidence\": 87.5,\n"
                               "      \"timestamps\": [\n"
                               "        1.0,\n"
                               "        2.5\n"
                               "      ],\n"
                               "      \"best_frame_ts\": 1.0\n"
                               "    },\n"
                               "    {\n"
                               "      \"source_path\": \"/s/b.mp4\",\n"
                               "      \"file_type\": \"video\",\n"
                               "      \"matched\": true,\n"
                               "      \"confidence\": 70.0,\n"
                               "      \"timestamps\": [],\n"
                               "      \"best_frame_ts\": null\n"
                               "    },\n"
                               "    {\n"
                               "      \"source_path\": \"/s/c.png\",\n"
                               "      \"file_type\": \"image\",\n"
                               "      \"matched\": false,\n"
                               "      \"confidence\": 0.0,\n"
                               "      \"timestamps\": [],\n"
                               "      \"best_frame_ts\": null\n"
                               "    }\n"
                               "  ]\n"
                               "}";
  EXPECT_EQ(without_created_at(file_text(out)), expected);

  // Saved again from what it loads, it reads the same.
  const auto project = load_project(out);
  // Stops the test here, as the next line dereferences the value.
  ASSERT_TRUE(project);
  const auto data = read_project_data(*project);
  ASSERT_TRUE(data);
  // The loaded paths are already resolved, so resolving them a second time must change nothing.
  save_project(data->source_folder, data->video_path, data->threshold, data->results, scratch_ / "q.veltrano");
  EXPECT_EQ(without_created_at(file_text(scratch_ / "q.veltrano")), expected);
  // Images are not stored, so a loaded match has the time of its best frame but no picture.
  EXPECT_FALSE(data->results[0].best_frame);
  EXPECT_EQ(data->results[0].best_frame_ts, 1.0);
  EXPECT_FALSE(data->results[1].best_frame_ts);
}

// Loading has two stages: load_project() checks that the text is a JSON object of version 1, and
// read_project_data() then checks the members. Each case states the outcome of both.
TEST_F(ProjectFileTest, LoadingRefusesWhatIsNoVersionOneProject) {
  // Begins with a comma and ends with the closing brace, so it completes an object that a case has
  // opened with its version.
  const std::string ok_rest = R"(, "source_folder": "/a", "video_path": "/b.mp4", "threshold": 5, "results": []})";
  struct Case {
    std::string text;
    bool loads;
    bool readable;
  };
  // The version is compared as a number: 1.0 passes and the string "1" does not. Invalid UTF-8 and
  // a byte order mark already fail at the first stage, while a missing member, a threshold given
  // as a string or an incomplete result fails only at the second. A CRLF line end is accepted.
  const Case cases[] = {
      {"", false, false},
      {"\xEF\xBB\xBF{\"version\": 1" + ok_rest, false, false},
      {"[1]", false, false},
      {"{\"x\": 1}", false, false},
      {"{\"version\": 2" + ok_rest, false, false},
      {"{\"version\": \"1\"" + ok_rest, false, false},
      {"{\"version\": 1" + ok_rest, true, true},
      {"{\"version\": 1.0" + ok_rest, true, true},
      {"{\"version\": 1}", true, false},
      {R"({"version": 1, "source_folder": "/a", "video_path": "/b", "threshold": 5, "results": [{"source_path": "x"}]})",
       true, false},
      {R"({"version": 1, "source_folder": "/a", "video_path": "/b", "threshold": "5", "results": []})", true, false},
      {"{\"version\": 1, \"name\": \"\xC3\x28\"}", false, false},
      {"{\"version\": 1\r\n" + ok_rest, true, true},
  };
  for (const Case& c : cases) {
    write_text(scratch_ / "p.veltrano", c.text);
    const auto project = load_project(scratch_ / "p.veltrano");
    EXPECT_EQ(project.has_value(), c.loads) << c.text;
    // The second stage needs a loaded project, so `readable` is not looked at in rows that do not
    // load.
    if (project) {
      EXPECT_EQ(read_project_data(*project).has_value(), c.readable) << c.text;
    }
  }
  // A missing file and a folder both give an empty result and no exception.
  EXPECT_FALSE(load_project(scratch_ / "missing.veltrano"));
  EXPECT_FALSE(load_project(scratch_.path()));
}

TEST_F(GuiTest, ProjectSavedAndLoadedThroughTheDialogs) {
  make_app("en");
  // Nothing to save yet: only the information box.
  call({SAVE_PROJ_BTN, "invoke"});
  // With no results the file dialog must not open at all.
  EXPECT_EQ(dialog_count(), 0u);
  ASSERT_EQ(box_count(), 1u);
  EXPECT_EQ(box(0, "-message"), "No results to save yet.");
  EXPECT_EQ(box(0, "-icon"), "info");
  EXPECT_EQ(box(0, "-title"), "");

  // Puts the results straight into the window, so no check has to run first.
  w().populate_tree(sample_results());
  w().set_source(scratch_.path().string());
  w().set_video("/nowhere/final.mp4");
  // Differs from the starting value of 10, so a 17 seen after loading can only have come from the
  // file.
  w().set_var("::veltrano::threshold", "17");
  const fs::path file = scratch_ / "saved.veltrano";
  // The first click gets the empty answer and the second the path. The cancelled dialog is
  // recorded as number 0, which is why the checks below read number 1.
  answer_dialogs({"", file.string()});
  call({SAVE_PROJ_BTN, "invoke"});  // cancelled
  EXPECT_FALSE(fs::exists(file));
  call({SAVE_PROJ_BTN, "invoke"});
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(dialog(1, "-title"), "Save Project");
  EXPECT_EQ(dialog(1, "-filetypes"), "{{Veltrano project} *.veltrano}");
  EXPECT_EQ(dialog(1, "-defaultextension"), ".veltrano");
  // One box from the empty save and one from the finished save: cancelling shows none.
  ASSERT_EQ(box_count(), 2u);
  EXPECT_EQ(box(1, "-title"), "Saved");
  EXPECT_EQ(box(1, "-message"), "Project saved:\n" + file.string());
  const std::string saved = file_text(file);
  EXPECT_NE(saved.find("\"threshold\": 17,"), std::string::npos);

  // A fresh window in Vietnamese loads it back.
  make_app("vi");
  // write_text does not create folders, so this one has to exist first. make_app has also emptied
  // the recorded boxes and dialogs, and counting starts again from zero.
  fs::create_directories(scratch_ / "bad");
  // Has the right version but lacks the other members, so it gets through load_project() and is
  // refused only by read_project_data(). The user must see the error box in that case too.
  write_text(scratch_ / "bad" / "damaged.veltrano", "{\"version\": 1, \"results\": []}");
  // One answer for each of the three clicks on Load Project: cancelled, damaged, good.
  answer_dialogs({"", (scratch_ / "bad" / "damaged.veltrano").string(), file.string()});
  call({LOAD_PROJ_BTN, "invoke"});  // cancelled
  call({LOAD_PROJ_BTN, "invoke"});  // damaged
  EXPECT_EQ(dialog(0, "-title"), "Mở project");
  EXPECT_EQ(dialog(0, "-filetypes"), "{{Veltrano project} *.veltrano}");
  // Two clicks but one box, since the cancelled dialog reports nothing.
  ASSERT_EQ(box_count(), 1u);
  EXPECT_EQ(box(0, "-title"), "Lỗi");
  EXPECT_EQ(box(0, "-message"), "File project không hợp lệ hoặc phiên bản cũ.");
  EXPECT_EQ(box(0, "-icon"), "error");
  // A refused project must leave the window as it was: no source, the default threshold and an
  // empty tree.
  EXPECT_EQ(w().get_var("::veltrano::source"), "");
  EXPECT_EQ(w().get_var("::veltrano::threshold"), "10");
  EXPECT_EQ(tcl(".tree_frame.tree children {}"), "");

  call({LOAD_PROJ_BTN, "invoke"});
  // Still the one box from the damaged file: a successful load shows no message.
  EXPECT_EQ(box_count(), 1u);
  // Saving wrote the resolved folder, so that is what comes back and not the path given to
  // set_source().
  EXPECT_EQ(w().get_var("::veltrano::source"), fs::canonical(scratch_.path()).string());
  EXPECT_EQ(text(SRC_LABEL), fs::canonical(scratch_.path()).filename().string());
  // This video does not exist, and the project loads all the same with its path kept.
  EXPECT_EQ(w().get_var("::veltrano::video"), "/nowhere/final.mp4");
  EXPECT_EQ(text(VID_LABEL), "final.mp4");
  EXPECT_EQ(w().get_var("::veltrano::threshold"), "17");
  // The slider has to follow the loaded value as well as the variable behind it.
  EXPECT_EQ(tcl(".thresh.scale get"), "17");
  // Times are cut to whole seconds, so 2.5 shows as 0:02. A dash stands for an empty list of times
  // and for the confidence of a file that did not match.
  EXPECT_EQ(tcl("lmap i [.tree_frame.tree children {}] {.tree_frame.tree item $i -values}"),
            "{Ảnh {✅ Đã dùng} 87.5% {0:01, 0:02}} {Video {✅ Đã dùng} 70.0% —} {Ảnh {❌ Chưa dùng} — —}");
  EXPECT_EQ(text(RESULT_LABEL), "[Project] 2 đã dùng     1 chưa dùng");
  EXPECT_FALSE(w().results_list()[0].source_thumbnail);
  // A project carries no report, so there is nothing to open and no workbook path is set.
  EXPECT_EQ(w().cget(OPEN_BTN, "-state"), "disabled");
  EXPECT_FALSE(w().xlsx_path());

  // Saving right after the load writes the same project again.
  answer_dialogs({(scratch_ / "again.veltrano").string()});
  call({SAVE_PROJ_BTN, "invoke"});
  // Both texts go through the marker because the two saves happen at different moments; everything
  // else must be identical, which shows that loading lost nothing that saving writes.
  EXPECT_EQ(without_created_at(file_text(scratch_ / "again.veltrano")), without_created_at(saved));
}

}  // namespace
}  // namespace veltrano::desktop

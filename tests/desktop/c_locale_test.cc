// The window under the "C" locale: folder and file names with Vietnamese
// letters reach the check exactly as the file system holds them, through the
// real Browse dialogs, the file commands they use and the environment.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui_fixture.h"
#include "util/process.h"

namespace veltrano::desktop {
namespace {

namespace fs = std::filesystem;
using namespace widgets;

constexpr const char* CHILD_MODE = "VELTRANO_DESKTOP_C_LOCALE_PROJECT";

class CLocaleTest : public testing::GuiTest {
 protected:
  // Shows the real toolkit dialog behind `command` again (the fixture records
  // calls in its place).
  void use_real_dialog(const char* command, const char* implementation) {
    call({"proc", command, "args", std::string("return [") + implementation + " {*}$args]"});
  }
  // Once the dialog `w` lists the folder, picks its first entry and presses
  // OK, as a user would; `by_entry` types the entry's name instead of
  // selecting it (the file dialog opens what its entry names). A dialog that
  // never lists anything is cancelled after a generous wait.
  void pick_first_entry_later(const char* w, bool by_entry) {
    tcl("proc ::test::pick {w by_entry {tries 0}} {\n"
        "  if {![winfo exists $w.contents.icons] || ![winfo ismapped $w] ||\n"
        "      [$w.contents.icons index end] == 0} {\n"
        "    if {$tries > 3000} { set ::tk::Priv(selectFilePath) {}; return }\n"
        "    after 20 [list ::test::pick $w $by_entry [incr tries]]\n"
        "    return\n"
        "  }\n"
        "  if {$by_entry} {\n"
        "    $w.contents.f2.ent delete 0 end\n"
        "    $w.contents.f2.ent insert 0 [$w.contents.icons get 0]\n"
        "  } else {\n"
        "    $w.contents.icons selection set 0\n"
        "  }\n"
        "  $w.contents.f2.ok invoke\n"
        "}\n");
    call({"after", 20, std::vector<std::string>{"::test::pick", w, by_entry ? "1" : "0"}});
  }
};

// Run in a child process under LC_ALL=C by the test below.
TEST_F(CLocaleTest, ChildBrowsesVietnameseNames) {
  const char* project_env = std::getenv(CHILD_MODE);
  if (project_env == nullptr) GTEST_SKIP() << "runs only as the child of BrowseKeepsVietnameseNamesUnderTheCLocale";
  const fs::path project = project_env;
  const fs::path source = project / "Nguồn clips";
  make_app("en");

  EXPECT_EQ(tcl("encoding system"), "utf-8");
  EXPECT_EQ(call({"set", std::string("::env(") + CHILD_MODE + ")"}), project.string());
  std::vector<std::string> listed;
  EXPECT_NO_THROW(listed = tcl_list_elements(
                      interp(), tcl_call_obj(interp(), {"glob", "-directory", project.string(), "-tails", "*"}).obj()));
  EXPECT_EQ(listed, std::vector<std::string>{"Nguồn clips"});
  EXPECT_EQ(call({"file", "isdirectory", source.string()}), "1");

  // The folder dialog, opened in the project folder: its only sub-folder.
  fs::current_path(project);
  use_real_dialog("::tk_chooseDirectory", "::tk::dialog::file::chooseDir::");
  pick_first_entry_later(".__tk_choosedir", false);
  call({SRC_BROWSE, "invoke"});
  EXPECT_EQ(w().get_var("::veltrano::source"), source.string());
  EXPECT_EQ(text(SRC_LABEL), "Nguồn clips");

  // The file dialog, opened in the source folder: its only video.
  fs::current_path(source);
  use_real_dialog("::tk_getOpenFile", "::tk::dialog::file:: open");
  pick_first_entry_later(".__tk_filedialog", true);
  call({VID_BROWSE, "invoke"});
  EXPECT_EQ(w().get_var("::veltrano::video"), (source / "cảnh cuối.mp4").string());
  EXPECT_EQ(text(VID_LABEL), "cảnh cuối.mp4");
  EXPECT_EQ(box_count(), 0u);
}

TEST_F(CLocaleTest, BrowseKeepsVietnameseNamesUnderTheCLocale) {
  const fs::path project = scratch_ / "Dự án";
  fs::create_directories(project / "Nguồn clips");
  std::ofstream(project / "Nguồn clips" / "cảnh cuối.mp4") << "x";
  veltrano::testing::ScopedEnv child(CHILD_MODE, project.string());
  veltrano::testing::ScopedEnv all("LC_ALL", "C");
  veltrano::testing::ScopedEnv ctype("LC_CTYPE", std::nullopt);
  veltrano::testing::ScopedEnv lang("LANG", std::nullopt);
  const auto run = util::run_process(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=CLocaleTest.ChildBrowsesVietnameseNames"});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("[  PASSED  ] 1 test."), std::string::npos) << run.stdout_text;
  EXPECT_EQ(run.stdout_text.find("SKIPPED"), std::string::npos) << run.stdout_text;
}

}  // namespace
}  // namespace veltrano::desktop

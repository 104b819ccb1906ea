/*
 * Checks the platform layer against the running process and a controlled environment: where the
 * executable lies, how names from the process map are unescaped, and which folders, tools and
 * fonts are found. Tests that depend on environment variables set them just before the calls and
 * expect the new values to count at once, so the functions under test must not keep an earlier
 * answer. The last test goes furthest, running a stub in place of the desktop's opener and reading
 * back the arguments it received.
 */
#include "platform/platform.h"
#include "platform/fonts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/testing.h"

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;
using veltrano::testing::Scratch;
using veltrano::testing::ScopedEnv;

TEST(Platform, ExecutableDirHoldsThisTest) {
  const fs::path dir = executable_dir();
  EXPECT_TRUE(dir.is_absolute());
  // The test binary must be built under this name; the tool lookup below relies on it as well.
  EXPECT_TRUE(fs::exists(dir / "test_platform"));
}

// Started directly, the program's file is the file that was started.
TEST(Platform, ExecutablePathIsTheStartedFile) {
  EXPECT_EQ(executable_path(), fs::read_symlink("/proc/self/exe"));
}

// /proc/<pid>/maps writes a newline in a name as "\012" and nothing else
// otherwise; a name may hold those four characters itself.
TEST(Platform, MapsNamesAndTheirReadings) {
  const struct {
    std::string name;
    std::string escaped;
    // Order matters: readings count up in binary with the first escape as the lowest bit, where 0
    // means a newline and 1 the four characters as written. Two escapes therefore give both
    // newlines, then only the second, then only the first, then neither.
    std::vector<std::string> readings;
  } cases[] = {
      {"/opt/v/veltrano", "/opt/v/veltrano", {"/opt/v/veltrano"}},
      {"/a b\\t\t/x (deleted)", "/a b\\t\t/x (deleted)", {"/a b\\t\t/x (deleted)"}},
      {"/new\nline/v", "/new\\012line/v", {"/new\nline/v", "/new\\012line/v"}},
      {"/\n\n", "/\\012\\012", {"/\n\n", "/\\012\n", "/\n\\012", "/\\012\\012"}},
      {"/\\0123\\01\\\n",
       "/\\0123\\01\\\\012",
       {"/\n3\\01\\\n", "/\\0123\\01\\\n", "/\n3\\01\\\\012", "/\\0123\\01\\\\012"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(maps_escaped(c.name), c.escaped);
    EXPECT_EQ(maps_name_readings(c.escaped), c.readings);
  }
  // Past the bound, only every escape a newline and the name as written.
  std::string many;
  // The loop runs one time more than the bound, so the name holds max_ambiguous_escapes + 1
  // newlines.
  for (std::size_t i = 0; i <= max_ambiguous_escapes; ++i) many += "/d\n";
  EXPECT_EQ(maps_name_readings(maps_escaped(many)), (std::vector<std::string>{many, maps_escaped(many)}));
  // Dropping the final newline brings the count exactly to the bound, where each escape still
  // doubles the readings.
  many.pop_back();
  EXPECT_EQ(maps_name_readings(maps_escaped(many)).size(), std::size_t{1} << max_ambiguous_escapes);
}

TEST(Platform, FindToolPrefersTheExecutablesFolder) {
  // A tool that is not found comes back as the bare name it was asked for.
  EXPECT_EQ(find_tool("veltrano-no-such-tool"), "veltrano-no-such-tool");
  EXPECT_EQ(find_tool("test_platform"), (executable_dir() / "test_platform").string());
}

TEST(Platform, AppDataPrecedence) {
  Scratch scratch;
  const struct {
    // An empty variable must count the same as an unset one, so both forms appear in the cases.
    std::optional<std::string> appdata, xdg, home;
    std::string expected;
  } cases[] = {
      {"/ad", "/xdg", "/h", "/ad"},
      {std::nullopt, "/xdg", "/h", "/xdg"},
      {"", "/xdg", "/h", "/xdg"},
      {std::nullopt, std::nullopt, "/h", "/h/.config"},
      {"", "", "/h", "/h/.config"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appdata);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(app_data_dir(), fs::path(c.expected)) << c.expected;
    EXPECT_EQ(program_data_dir(), fs::path(c.expected) / "Quarnelle" / "Veltrano");
  }
}

TEST(Platform, HomeFallsBackToThePasswordDatabase) {
  Scratch scratch;
  EXPECT_EQ(home_dir(), scratch / "home");
  ScopedEnv h("HOME", std::string());
  const fs::path home = home_dir();
  EXPECT_FALSE(home.empty());
  EXPECT_TRUE(home.is_absolute());
}

TEST(Platform, WindowsFontsDir) {
  {
    ScopedEnv w("WINDIR", "/win");
    ASSERT_TRUE(windows_fonts_dir().has_value());
    EXPECT_EQ(*windows_fonts_dir(), fs::path("/win/Fonts"));
  }
  {
    ScopedEnv w("WINDIR", std::nullopt);
    // Environment names are case-sensitive here, and the lower-case spelling must not be picked
    // up.
    ScopedEnv lower("windir", "/lower");
    EXPECT_FALSE(windows_fonts_dir().has_value());
  }
  ScopedEnv w("WINDIR", std::string());
  EXPECT_FALSE(windows_fonts_dir().has_value());
}

// Fontconfig answers every query with some font: only the family asked for
// counts as installed (Liberation Sans is one of the setup's packages).
TEST(Platform, InstalledFontFamilyOnlyWhenTheMatchIsThatFamily) {
  EXPECT_EQ(installed_font_family("Liberation Sans"), "Liberation Sans");
  // The answer carries the font's own spelling, not the caller's.
  EXPECT_EQ(installed_font_family("liberation sans"), "Liberation Sans");
  EXPECT_EQ(installed_font_family("Veltrano No Such Family"), std::nullopt);
  EXPECT_EQ(installed_font_family("sans-serif"), std::nullopt);  // an alias, not a family
}

TEST(Platform, OpenDocumentHandsXdgOpenTheAbsolutePath) {
  Scratch scratch;
  const fs::path bin = scratch / "bin";
  fs::create_directory(bin);
  veltrano::testing::write_stub_tool(bin, "xdg-open", "touch \"$1.opened\"");
  veltrano::testing::PathPrepend path(bin);
  std::ofstream(scratch / "report.pdf") << "x";
  const fs::path old_cwd = fs::current_path();
  // The relative name has to be resolved during the call, because the old folder is restored right
  // after it, perhaps before the stub runs.
  fs::current_path(scratch.path());
  open_document("report.pdf");
  fs::current_path(old_cwd);
  while (!fs::exists(scratch / "report.pdf.opened")) usleep(10000);
  const auto calls = veltrano::testing::read_stub_calls(bin, "xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{(scratch / "report.pdf").string()}));
  set_app_identity("Quarnelle.Veltrano");
}

}  // namespace
}  // namespace veltrano::platform

/*
 * Checks the text lookup, the switching of languages and the configuration file that remembers the
 * choice. The current language is state that outlives a test, so the fixture sets it to Vietnamese
 * before and after each one. Tests pick a starting language by writing a configuration file,
 * loading it and removing it, which leaves the disk clear for what they then examine. File
 * contents are compared byte for byte, since the layout and escaping are part of what is tested.
 */
#include "desktop/i18n.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace veltrano::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folder first, because opening a stream for writing does not create missing
// folders.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { set_lang_without_file("vi"); }
  void TearDown() override { set_lang_without_file("vi"); }
  // Makes `lang` current through the configuration file, leaving no file.
  void set_lang_without_file(const std::string& lang) {
    // Goes through the file and not set_lang(), which ignores unknown codes: load_config() takes
    // "fr" or "xx" as they are, and some cases need that.
    write_text(detail::config_file(), "{\"lang\": \"" + lang + "\"}");
    load_config();
    fs::remove(detail::config_file());
  }
  veltrano::testing::Scratch scratch_;
};

TEST_F(I18nTest, TextsFollowTheCurrentLanguageAndFillPlaceholders) {
  struct Case {
    std::string lang;
    std::string key;
    std::initializer_list<NamedArg> args;
    std::string expected;
  };
  // Without arguments a text comes back with its braces untouched. With them, a whole double keeps
  // one decimal (70.0 gives "70.0"), surplus names are ignored, and an unknown key is returned as
  // its own text.
  const Case cases[] = {
      {"vi", "btn_check", {}, "  Kiểm tra  "},
      {"en", "btn_check", {}, "  Check  "},
      {"en", "status_checking", {}, "Checking {i}/{n}: {name}"},
      {"en", "status_checking", {{"i", 3}, {"n", 10}, {"name", "a b.mp4"}}, "Checking 3/10: a b.mp4"},
      {"vi", "status_checking", {{"i", 1}, {"n", 4}, {"name", "x.png"}}, "Đang kiểm tra 1/4: x.png"},
      {"en", "preview_at", {{"ts", "1:05"}, {"conf", 85.25}}, "At 1:05  --  Confidence: 85.25%"},
      {"en", "preview_at", {{"ts", "0:00"}, {"conf", 70.0}}, "At 0:00  --  Confidence: 70.0%"},
      {"vi", "result_skip", {{"n", 2}}, "     ⚠ 2 lỗi"},
      {"en", "result_summary", {{"used", 1}, {"unused", 0}, {"extra", "ignored"}},
       "✅ 1 files used     ❌ 0 files unused"},
      {"vi", "src_drop_hint", {}, "Kéo thả thư mục vào đây\nhoặc nhấn Browse"},
      {"en", "status_scanning", {}, "Scanning source folder…"},
      {"en", "no_such_key", {}, "no_such_key"},
      {"vi", "no_such_key", {{"n", 1}}, "no_such_key"},
      // A code without a table reads the Vietnamese texts.
      {"fr", "btn_open_pdf", {}, "Mở PDF"},
  };
  for (const Case& c : cases) {
    set_lang_without_file(c.lang);
    EXPECT_EQ(t(c.key, c.args), c.expected) << c.lang << " " << c.key;
  }
  set_lang_without_file("en");
  // Once one argument is given, every placeholder must be filled: here {n} and {name} have no
  // value, so the call throws.
  EXPECT_THROW(t("status_checking", {{"i", 1}}), std::out_of_range);
}

TEST_F(I18nTest, SetLangWritesTheConfigurationFileExactly) {
  set_lang("en");
  EXPECT_EQ(get_lang(), "en");
  // Two-space indentation and no newline at the end.
  EXPECT_EQ(read_text(detail::config_file()), "{\n  \"lang\": \"en\"\n}");

  // An unknown code changes nothing and writes nothing.
  fs::remove(detail::config_file());
  // The file was removed just above, so its absence afterwards proves that the refused code wrote
  // nothing.
  set_lang("de");
  EXPECT_EQ(get_lang(), "en");
  EXPECT_FALSE(fs::exists(detail::config_file()));

  // Other members keep their place and value; non-ASCII comes back escaped.
  write_text(detail::config_file(), "{\"name\": \"Thư mục\", \"lang\": \"en\", \"n\": [1, 2]}");
  set_lang("vi");
  // "ư" is U+01B0 and "ụ" is U+1EE5, hence the two escapes. The array is spread over lines as
  // well, and "lang" stays second.
  EXPECT_EQ(read_text(detail::config_file()),
            "{\n  \"name\": \"Th\\u01b0 m\\u1ee5c\",\n  \"lang\": \"vi\",\n  \"n\": [\n    1,\n    2\n  ]\n}");

  // A file that is not JSON is replaced; JSON that is no object is left alone.
  write_text(detail::config_file(), "not json");
  set_lang("en");
  EXPECT_EQ(read_text(detail::config_file()), "{\n  \"lang\": \"en\"\n}");
  write_text(detail::config_file(), "[1, 2]");
  // The language still changes in memory; only the file keeps its old content.
  set_lang("vi");
  EXPECT_EQ(get_lang(), "vi");
  EXPECT_EQ(read_text(detail::config_file()), "[1, 2]");
}

TEST_F(I18nTest, LoadConfigReadsTheLanguageOrKeepsTheCurrentOne) {
  struct Case {
    std::optional<std::string> file;
    std::string before;
    std::string expected;
  };
  // An object without "lang" does not keep the current language: that row starts at "en" and ends
  // at "vi". A code with no table, "xx", is accepted. A byte order mark, an array, a missing brace
  // and invalid UTF-8 all leave "vi" in place.
  const Case cases[] = {
      {std::nullopt, "vi", "vi"},
      {"{\"lang\": \"en\"}", "vi", "en"},
      {"{\"other\": 1}", "en", "vi"},
      {"{\"lang\": \"xx\"}", "vi", "xx"},
      {"\xEF\xBB\xBF{\"lang\": \"en\"}", "vi", "vi"},
      {"[\"en\"]", "vi", "vi"},
      {"{\"lang\": \"en\"", "vi", "vi"},
      {"{\"lang\": \"\xFF\"}", "vi", "vi"},
  };
  for (const Case& c : cases) {
    // Has to precede the case's own file, because it overwrites and then removes the configuration
    // file.
    set_lang_without_file(c.before);
    if (c.file) write_text(detail::config_file(), *c.file);
    load_config();
    EXPECT_EQ(get_lang(), c.expected) << c.file.value_or("(no file)");
    // Also runs for the case without a file, where fs::remove just returns false.
    fs::remove(detail::config_file());
  }
}

TEST_F(I18nTest, ConfigurationLivesInTheProgramFolderOfAppData) {
  // APPDATA must be set here, since a path cannot be built from a null pointer.
  EXPECT_EQ(detail::config_file(), fs::path(std::getenv("APPDATA")) / "Quarnelle" / "Veltrano" / "config.json");
}

}  // namespace
}  // namespace veltrano::desktop

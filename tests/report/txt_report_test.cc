/*
 * Compares text reports, read back as bytes, with the expected Vietnamese wording and layout. Most
 * calls pass a fixed clock so that the heading can be compared exactly; the last test leaves the
 * clock out and checks just the shape of the time written. Each test writes into a scratch folder
 * of its own, which goes away with the test.
 */
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "report/reporter.h"
#include "report_fixtures.h"
#include "testing/testing.h"
#include "util/files.h"

namespace veltrano::report {
namespace {

using testing::make_result;

// Years in std::tm count from 1900 and months from 0, so month 2 is March and the heading reads
// 2026-03-07 09:05:01.
std::tm fixed_clock() {
  std::tm moment{};
  moment.tm_year = 2026 - 1900;
  moment.tm_mon = 2;
  moment.tm_mday = 7;
  moment.tm_hour = 9;
  moment.tm_min = 5;
  moment.tm_sec = 1;
  return moment;
}

TEST(TxtReport, ByteForByteWithInterleavedResults) {
  veltrano::testing::Scratch scratch;
  // Used and unused files alternate here, which shows that each section keeps the input order. The
  // b-roll entry has a time but is unused, so its line is the bare name, and the last entry has
  // seven times of which five are printed.
  const std::vector<fingerprint::MatchResult> results = {
      make_result("intro.png", "image", true, 87.5, {5.9, 61.5}),
      make_result("b-roll.mp4", "video", false, 0.0, {12.0}),
      make_result("voice.mov", "video", true, 70.0),  // found by its sound only
      make_result("\u0111\u1ed3 h\u1ecda.jpg", "image", false, 0.0),
      make_result("logo.png", "image", true, 100.0, {0, 60, 120, 180, 240, 300, 360}),
  };
  const auto path = scratch / "report.txt";
  write_txt_report(results, path, fixed_clock());

  const std::string expected =
      "Veltrano Report \u2014 2026-03-07 09:05:01\n"
      "============================================================\n"
      "T\u1ed5ng: 5 file  |  \u0110\u00e3 d\u00f9ng: 3  |  Ch\u01b0a d\u00f9ng: 2\n"
      "\n"
      "\u2705 \u0110\u00c3 D\u00d9NG:\n"
      "  [87.5%] intro.png  t\u1ea1i 0:05, 1:01\n"
      "  [70.0%] voice.mov  t\u1ea1i \u2014\n"
      "  [100.0%] logo.png  t\u1ea1i 0:00, 1:00, 2:00, 3:00, 4:00\n"
      "\n"
      "\u274c CH\u01afA D\u00d9NG:\n"
      "  b-roll.mp4\n"
      "  \u0111\u1ed3 h\u1ecda.jpg";
  EXPECT_EQ(util::read_file(path), expected);
}

TEST(TxtReport, SectionsWhenNothingOrEverythingIsUsed) {
  veltrano::testing::Scratch scratch;
  const auto path = scratch / "report.txt";
  const std::string head =
      "Veltrano Report \u2014 2026-03-07 09:05:01\n"
      "============================================================\n";

  // Both section headings stay when there are no results, and the text ends without a newline.
  write_txt_report({}, path, fixed_clock());
  EXPECT_EQ(util::read_file(path),
            head + "T\u1ed5ng: 0 file  |  \u0110\u00e3 d\u00f9ng: 0  |  Ch\u01b0a d\u00f9ng: 0\n\n"
                   "\u2705 \u0110\u00c3 D\u00d9NG:\n\n\u274c CH\u01afA D\u00d9NG:");

  // Replaces the longer earlier file whole.
  write_txt_report({make_result("a.mp4", "video", true, 93.8, {1.0})}, path, fixed_clock());
  EXPECT_EQ(util::read_file(path),
            head + "T\u1ed5ng: 1 file  |  \u0110\u00e3 d\u00f9ng: 1  |  Ch\u01b0a d\u00f9ng: 0\n\n"
                   "\u2705 \u0110\u00c3 D\u00d9NG:\n  [93.8%] a.mp4  t\u1ea1i 0:01\n\n"
                   "\u274c CH\u01afA D\u00d9NG:");
}

TEST(TxtReport, InvalidUtf8NameShowsReplacementCharacters) {
  veltrano::testing::Scratch scratch;
  const auto path = scratch / "report.txt";
  // The two bytes 0xFF and 0xFE can never occur in UTF-8; each becomes one U+FFFD, so the name
  // keeps its length in characters.
  write_txt_report({make_result("bad\xff\xfe.png", "image", false, 0.0)}, path, fixed_clock());
  const std::string text = util::read_file(path);
  EXPECT_NE(text.find("\n  bad\uFFFD\uFFFD.png"), std::string::npos) << text;
}

TEST(TxtReport, MissingFolderThrowsAndTheClockOverloadWritesTheCurrentTime) {
  veltrano::testing::Scratch scratch;
  try {
    write_txt_report({}, scratch / "no-such-folder" / "report.txt");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    // The comparison with std::errc goes by the portable meaning of the error, not by the category
    // that the writer used.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }

  const auto path = scratch / "now.txt";
  write_txt_report({}, path);
  const std::string text = util::read_file(path);
  const std::string prefix = "Veltrano Report \u2014 ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u);
  // The moment is 19 characters long, as in 2026-03-07 09:05:01. The prefix is measured in bytes,
  // so the three bytes of its dash are counted.
  const std::string moment = text.substr(prefix.size(), 19);
  std::tm parsed{};
  EXPECT_NE(strptime(moment.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr) << moment;
  EXPECT_EQ(text.substr(prefix.size() + 19, 1), "\n");
}

}  // namespace
}  // namespace veltrano::report

/*
 * Feeds a table of argument lists to parse_command_line and compares exit status, both output
 * texts and the parsed options with exact expected values. The expected texts are composed from
 * one usage string and one help string, so rows add just the error message that differs. Two
 * further tests call the usage layout and the value quoting directly, with inputs the table does
 * not reach. The last test starts the real program and checks that the texts and statuses come out
 * of the process as they do from the parser.
 */
#include "app/cli_parser.h"

#include <climits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "testing/testing.h"

namespace veltrano::app {
namespace {

// The second line is indented by 16 columns, the width of "usage: veltrano " (7 + 8 + 1), so the
// break and the indent both depend on the program name.
const std::string USAGE =
    "usage: veltrano [-h] --source SOURCE --video VIDEO [VIDEO ...] [--threshold N]\n"
    "                [--output OUTPUT]\n";

// Must stay below USAGE: objects at namespace scope in one file are initialized in the order they
// are written, and this one copies USAGE.
const std::string HELP = USAGE +
                         "\n"
                         "Veltrano -- check which source files appear in the final video\n"
                         "\n"
                         "options:\n"
                         "  -h, --help            show this help message and exit\n"
                         "  --source SOURCE       Source folder (thu muc chua file nguon)\n"
                         "  --video VIDEO [VIDEO ...]\n"
                         "                        Final video file(s)\n"
                         "  --threshold N         Match threshold 1-30 (default: 10)\n"
                         "  --output OUTPUT       Output folder (default: same folder as video)\n";

// Adds the closing newline itself, so messages are passed without one.
std::string usage_error(const std::string& message) { return USAGE + "veltrano: error: " + message + "\n"; }

// The table fills this by position, so a new or moved field has to be matched in the rows.
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  std::optional<CliOptions> options;  // expected when status is 0 and out is empty
};

// Shown as its name: ctest lists each case under it, not as a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// An absent output differs from an empty one: "--output=" yields an engaged optional holding "",
// while leaving the option out yields nullopt.
CliOptions opts(std::string source, std::vector<std::string> video, int threshold = 10,
                std::optional<std::string> output = std::nullopt) {
  return CliOptions{std::move(source), std::move(video), threshold, std::move(output)};
}

// The rows also fix which outcome wins. Options are handled from left to right, so "--threshold x
// -h" ends with the bad value, while "stray -h" still prints the help, because unrecognized
// arguments are collected and reported last. Missing required options come before those: "stray
// --source s" complains about --video, not about stray.
const std::vector<ParseCase>& parse_cases() {
  // Values that start with a dash depend on their shape: "-x" counts as an option and leaves
  // --source without a value, but "-5" is accepted as a video. "-1.5" also passes as a value and
  // then fails the integer conversion. Integers beyond the range of int are clamped to INT_MAX
  // instead of refused, and -3 and 0 come through as given.
  static const std::vector<ParseCase> cases = {
      {"both_required_missing", {"--threshold", "5"}, 2, "",
       usage_error("the following arguments are required: --source, --video"), {}},
      {"video_missing", {"--source", "s"}, 2, "", usage_error("the following arguments are required: --video"), {}},
      {"source_missing", {"--video", "v"}, 2, "", usage_error("the following arguments are required: --source"), {}},
      {"empty_string_argument", {""}, 2, "",
       usage_error("the following arguments are required: --source, --video"), {}},
      {"source_without_value", {"--video", "v", "--source"}, 2, "",
       usage_error("argument --source: expected one argument"), {}},
      {"video_without_value", {"--source", "s", "--video"}, 2, "",
       usage_error("argument --video: expected at least one argument"), {}},
      {"threshold_without_value", {"--threshold", "--source", "s"}, 2, "",
       usage_error("argument --threshold: expected one argument"), {}},
      {"output_without_value", {"--source", "s", "--video", "v", "--output"}, 2, "",
       usage_error("argument --output: expected one argument"), {}},
      {"value_looking_like_option", {"--source", "-x", "--video", "v"}, 2, "",
       usage_error("argument --source: expected one argument"), {}},
      {"threshold_not_integer", {"--source", "s", "--video", "v", "--threshold", "abc"}, 2, "",
       usage_error("argument --threshold: invalid int value: 'abc'"), {}},
      {"threshold_decimal_negative", {"--source", "s", "--video", "v", "--threshold", "-1.5"}, 2, "",
       usage_error("argument --threshold: invalid int value: '-1.5'"), {}},
      {"threshold_value_with_quote", {"--source", "s", "--video", "v", "--threshold", "it's"}, 2, "",
       usage_error("argument --threshold: invalid int value: \"it's\""), {}},
      {"threshold_negative", {"--source", "s", "--video", "v", "--threshold", "-3"}, 0, "", "", opts("s", {"v"}, -3)},
      {"threshold_plus_sign", {"--source", "s", "--video", "v", "--threshold", "+7"}, 0, "", "", opts("s", {"v"}, 7)},
      {"threshold_too_large_clamped", {"--source", "s", "--video", "v", "--threshold", "99999999999999999999"}, 0,
       "", "", opts("s", {"v"}, INT_MAX)},
      {"negative_number_is_a_value", {"--source", "s", "--video", "-5"}, 0, "", "", opts("s", {"-5"})},
      {"abbreviations", {"--so", "src", "--vid", "a.mp4", "b.mp4", "--th", "12", "--out", "o"}, 0, "", "",
       opts("src", {"a.mp4", "b.mp4"}, 12, "o")},
      {"equals_values", {"--source=s", "--video=v.mp4", "--threshold=0", "--output="}, 0, "", "",
       opts("s", {"v.mp4"}, 0, "")},
      {"abbreviation_with_equals", {"--so=s", "--vi=v"}, 0, "", "", opts("s", {"v"})},
      {"equals_video_takes_one", {"--source", "s", "--video=a", "b"}, 2, "", usage_error("unrecognized arguments: b"),
       {}},
      {"video_list_ends_at_next_option", {"--video", "a", "b", "--source", "s"}, 0, "", "", opts("s", {"a", "b"})},
      {"repeated_options_keep_last", {"--source", "s1", "--video", "a", "b", "--threshold", "3", "--source", "s2",
                                      "--video", "c", "--threshold", "4"},
       0, "", "", opts("s2", {"c"}, 4)},
      {"unrecognized_arguments_tested_last", {"stray", "--source", "s", "--bogus", "x", "--video", "v"}, 2, "",
       usage_error("unrecognized arguments: stray --bogus x"), {}},
      {"required_before_unrecognized", {"stray", "--source", "s"}, 2, "",
       usage_error("the following arguments are required: --video"), {}},
      {"help", {"-h"}, 0, HELP, "", {}},
      {"help_long_abbreviated", {"--he"}, 0, HELP, "", {}},
      {"help_before_missing_options", {"--source", "s", "--help"}, 0, HELP, "", {}},
      {"help_after_unrecognized_argument", {"stray", "-h"}, 0, HELP, "", {}},
      {"bad_value_before_help_wins", {"--threshold", "x", "-h"}, 2, "",
       usage_error("argument --threshold: invalid int value: 'x'"), {}},
      {"missing_value_before_help_wins", {"--source", "-h"}, 2, "",
       usage_error("argument --source: expected one argument"), {}},
      {"help_with_value", {"--help=yes"}, 2, "", usage_error("argument -h/--help: ignored explicit argument 'yes'"),
       {}},
  };
  return cases;
}

// The leading :: is needed, since inside veltrano a plain testing finds the project's own
// namespace before googletest's.
class ParseCaseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCaseTest, GivesExactOutputErrorAndStatus) {
  const ParseCase& c = GetParam();
  // The arguments exclude the program name, which is passed separately and has to match the one
  // written into USAGE and usage_error.
  const ParseOutcome outcome = parse_command_line(c.args, "veltrano");
  EXPECT_EQ(outcome.exit_status, c.status);
  EXPECT_EQ(outcome.out_text, c.out);
  EXPECT_EQ(outcome.err_text, c.err);
  // Help rows have status 0 but no options, so a zero status alone does not mean there is
  // something to run.
  if (c.options) {
    // Stops the test here when nothing was parsed, before the lines below dereference the
    // optional.
    ASSERT_TRUE(outcome.options.has_value());
    EXPECT_EQ(outcome.options->source, c.options->source);
    EXPECT_EQ(outcome.options->video, c.options->video);
    EXPECT_EQ(outcome.options->threshold, c.options->threshold);
    EXPECT_EQ(outcome.options->output, c.options->output);
  } else {
    EXPECT_FALSE(outcome.options.has_value());
  }
}

// No name generator is given, so googletest numbers the cases by row: a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ParseCaseTest, ::testing::ValuesIn(parse_cases()));

TEST(UsageText, LongProgramNameGoesOnItsOwnLineAndLinesStayWithinWidth) {
  // With "usage: " in front, 70 letters already take 77 columns, which leaves no room for an
  // option on the first line.
  const std::string prog(70, 'p');
  const std::string usage = usage_text(prog);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the whole text.
  EXPECT_EQ(usage.rfind("usage: " + prog + "\n", 0), 0u) << usage;
  std::size_t start = 0;
  std::string rejoined;
  while (start < usage.size()) {
    const auto end = usage.find('\n', start);
    const std::string line = usage.substr(start, end - start);
    // Leaves out the line with the program name, whose length no wrapping can reduce.
    if (start > 0) {
      EXPECT_LE(line.size(), 78u) << line;
      rejoined += line;
    }
    // Steps over the newline; the loop ends once the newline just passed was the last character.
    start = end + 1;
  }
  // The lines were joined with their indents but without newlines, so a wrap inside this run would
  // put an indent where a single space is expected.
  EXPECT_NE(rejoined.find("[-h] --source SOURCE --video VIDEO [VIDEO ...]"), std::string::npos) << usage;
  EXPECT_NE(rejoined.find("[--output OUTPUT]"), std::string::npos) << usage;
}

// A lone single quote is avoided by switching to double quotes, as the "it's" row of the table
// shows. With both kinds present the value stays in single quotes and the inner single quote gets
// a backslash. Backslashes are doubled, and tab and newline are shown as escapes.
TEST(QuotedValue, EscapesLikeTheErrorMessagesShowValues) {
  EXPECT_EQ(detail::quoted_value("a\\b"), "'a\\\\b'");
  EXPECT_EQ(detail::quoted_value("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(detail::quoted_value("tab\there\n"), "'tab\\there\\n'");
  // The three bytes are one UTF-8 letter and must come through unchanged, not as hex escapes.
  EXPECT_EQ(detail::quoted_value("L\xE1\xBB\x97i"), "'L\xE1\xBB\x97i'");
}

// The same texts and statuses reach the process's streams.
TEST(ProgramCommandLine, HelpUsageErrorsAndAnyArgumentChooseTheCommandLine) {
  veltrano::testing::Scratch scratch;
  struct Run {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A single empty argument, or a lone file name, still goes to the parser and ends with its error
  // and status 2.
  const std::vector<Run> runs = {
      {{"--help"}, 0, HELP, ""},
      {{"--source", "s"}, 2, "", usage_error("the following arguments are required: --video")},
      {{""}, 2, "", usage_error("the following arguments are required: --source, --video")},
      {{"dropped-file.mp4"}, 2, "", usage_error("the following arguments are required: --source, --video")},
      {{"--threshold", "-1.5", "--source", "s", "--video", "v"}, 2, "",
       usage_error("argument --threshold: invalid int value: '-1.5'")},
  };
  for (const auto& r : runs) {
    const auto run = testing::run_veltrano(r.args, scratch.path());
    // The first argument labels a failure, so each run needs at least one.
    EXPECT_EQ(run.status, r.status) << r.args.front();
    EXPECT_EQ(run.out, r.out) << r.args.front();
    EXPECT_EQ(run.err, r.err) << r.args.front();
  }
}

}  // namespace
}  // namespace veltrano::app

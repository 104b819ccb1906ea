// The command line's option parser: turns the program's arguments into the
// options of one command-line check, or into the help text or a usage error
// with the exit status that ends the process. Called by main when the
// program got any argument; run_cli takes the options it yields.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrano::app {

// The parsed options of one command-line run.
struct CliOptions {
  std::string source;               // the source folder as typed
  std::vector<std::string> video;   // one or more final videos, in the order given
  int threshold = 10;               // largest hash distance that still counts
  std::optional<std::string> output;  // folder for the reports, none when not given
};

// What parsing gave: the options, or the text the process writes before it
// ends with `exit_status` (the help on standard output with 0, a usage error
// on standard error with 2).
struct ParseOutcome {
  std::optional<CliOptions> options;
  int exit_status = 0;
  std::string out_text;
  std::string err_text;
};

// Parses `args` (the arguments after the program's name); `prog` is the
// program name shown in the usage line and the error messages. Never throws
// for any argument list.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& prog);

// The usage line(s), each ended by a line break.
std::string usage_text(const std::string& prog);

// The full help text.
std::string help_text(const std::string& prog);

namespace detail {

// `value` quoted the way the error messages show a value: in single quotes
// (double quotes when it holds a single quote and no double quote), with
// backslashes, the quote and control characters escaped.
std::string quoted_value(const std::string& value);

}  // namespace detail

}  // namespace veltrano::app

/*
 * Turns the argument strings into CliOptions, or into the help or error text to print with an exit
 * status. One table of options drives the parsing, the usage line and the help page, so they stay
 * in step. Parsing first classifies every argument as an option or a value, then walks the options
 * and hands each its values. Help requests and usage errors leave the parser as exceptions, which
 * parse_command_line turns into an outcome.
 */
#include "app/cli_parser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace veltrano::app {
namespace {

// Width of the usage and help layout (an 80-column console less a margin).
constexpr std::size_t TEXT_WIDTH = 78;
// Column where the help texts start, which leaves them 78 - 24 = 54 columns.
constexpr std::size_t HELP_POSITION = 24;

// How many values an option takes from the arguments after it; OneOrMore takes the whole run of
// values up to the next option.
enum class Arity { Zero, One, OneOrMore };

// Each id is the index of its row in option_specs(), so a new option needs its id and its row at
// the same position, before OPTION_COUNT.
enum OptionId { HELP = 0, SOURCE, VIDEO, THRESHOLD, OUTPUT, OPTION_COUNT };

// One row of the option table. It needs at least one option string and a help text with at least
// one word, because the usage and help code read the first of each unchecked.
struct OptionSpec {
  // The first string is the one shown in the usage line; errors about the option name them all.
  std::vector<std::string> strings;
  std::string metavar;
  Arity arity;
  bool required;
  std::string help;
};

const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> specs = {
      {{"-h", "--help"}, "", Arity::Zero, false, "show this help message and exit"},
      {{"--source"}, "SOURCE", Arity::One, true, "Source folder (thu muc chua file nguon)"},
      {{"--video"}, "VIDEO", Arity::OneOrMore, true, "Final video file(s)"},
      {{"--threshold"}, "N", Arity::One, false, "Match threshold 1-30 (default: 10)"},
      {{"--output"}, "OUTPUT", Arity::One, false, "Output folder (default: same folder as video)"},
  };
  return specs;
}

const char* DESCRIPTION = "Veltrano -- check which source files appear in the final video";

// Every option string with its option, in the order the options define them.
const std::vector<std::pair<std::string, int>>& option_strings() {
  // Built once, on first use. The order decides how the candidates are listed in an ambiguity
  // message.
  static const std::vector<std::pair<std::string, int>> strings = [] {
    std::vector<std::pair<std::string, int>> out;
    for (int id = 0; id < OPTION_COUNT; ++id) {
      for (const auto& s : option_specs()[id].strings) out.emplace_back(s, id);
    }
    return out;
  }();
  return strings;
}

// Joins all spellings for error messages, as in "-h/--help".
std::string option_name(int id) {
  std::string out;
  for (const auto& s : option_specs()[id].strings) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// A usage error: the message after "<prog>: error: ".
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown when the help option is taken, which skips the check for required options, so "--help"
// alone succeeds.
struct HelpRequested {};

// Does not return, so callers can go on as if the condition they tested had held.
[[noreturn]] void argument_error(int id, const std::string& message) {
  throw UsageError("argument " + option_name(id) + ": " + message);
}

// An argument read as an option: which one (-1 for an option-like argument
// that names none), the option string it stands for and a value given with it.
struct OptionArg {
  int id = -1;
  // The full spelling even when an abbreviation was typed. Its second character later tells a long
  // option from a short one.
  std::string option_string;
  // Empty and absent differ: "--output=" gives an empty value, while "--output" takes the next
  // argument.
  std::optional<std::string> explicit_value;
};

bool starts_with(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal, so it needs no length check.
  return text.compare(0, prefix.size(), prefix) == 0;
}

int exact_option(const std::string& text) {
  for (const auto& [s, id] : option_strings()) {
    if (s == text) return id;
  }
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-5", "-0.5", "-.5": arguments that read as negative numbers are values.
bool looks_negative_number(const std::string& text) {
  if (text.size() < 2 || text[0] != '-') return false;
  std::size_t i = 1;
  std::size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  // Digits alone are enough ("-5"). Otherwise a point must follow with at least one digit after
  // it, so "-.5" passes and "-5." does not.
  if (i == text.size()) return int_digits > 0;
  if (text[i] != '.') return false;
  ++i;
  std::size_t frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  return i == text.size() && frac_digits > 0;
}

// The options that `text` may abbreviate or combine with a value.
std::vector<OptionArg> option_candidates(const std::string& text) {
  std::vector<OptionArg> out;
  // Long options may be shortened, with a value after the first '='. "--thr=5" is cut into "--thr"
  // and "5" and yields "--threshold" with the value "5".
  if (text.size() >= 2 && text[1] == '-') {
    std::string prefix = text;
    std::optional<std::string> value;
    const auto eq = text.find('=');
    if (eq != std::string::npos) {
      prefix = text.substr(0, eq);
      value = text.substr(eq + 1);
    }
    for (const auto& [s, id] : option_strings()) {
      if (starts_with(s, prefix)) out.push_back({id, s, value});
    }
  } else {
    // With a single dash the first two characters are the option and the rest its value: "-hX" is
    // "-h" with "X". The caller has already returned for texts shorter than two characters, so
    // substr(2) stays in range.
    const std::string short_prefix = text.substr(0, 2);
    const std::string short_value = text.substr(2);
    for (const auto& [s, id] : option_strings()) {
      if (s == short_prefix) {
        out.push_back({id, s, short_value});
      } else if (starts_with(s, text)) {
        out.push_back({id, s, std::nullopt});
      }
    }
  }
  return out;
}

// The option that `text` stands for, or none when it is a plain value.
// Throws UsageError for an abbreviation that fits several options.
std::optional<OptionArg> read_option(const std::string& text) {
  if (text.empty() || text[0] != '-') return std::nullopt;
  // An exact spelling wins before abbreviations are considered, so an option that is also the
  // beginning of another one would not be ambiguous.
  if (const int id = exact_option(text); id >= 0) return OptionArg{id, text, std::nullopt};
  // A lone "-" is a value.
  if (text.size() == 1) return std::nullopt;
  // Only the first '=' splits, so "--source=a=b" gives the value "a=b".
  if (const auto eq = text.find('='); eq != std::string::npos) {
    const std::string name = text.substr(0, eq);
    if (const int id = exact_option(name); id >= 0) return OptionArg{id, name, text.substr(eq + 1)};
  }
  const auto candidates = option_candidates(text);
  // "--=x" ends up here, for example, because its prefix "--" fits every long option.
  if (candidates.size() > 1) {
    std::string names;
    for (const auto& c : candidates) {
      if (!names.empty()) names += ", ";
      names += c.option_string;
    }
    throw UsageError("ambiguous option: " + text + " could match " + names);
  }
  if (candidates.size() == 1) return candidates.front();
  // This lets "--threshold -5" take "-5" as its value instead of failing on an unknown option.
  if (looks_negative_number(text)) return std::nullopt;
  // A text with a space that fits no option is taken as a value, such as the file name "-my
  // clip.mp4".
  if (text.find(' ') != std::string::npos) return std::nullopt;
  // Kept as an unknown option, so it is not used as a value and is later reported as unrecognized.
  // A file name like "-a.mp4" can be given as "--video=-a.mp4".
  return OptionArg{-1, text, std::nullopt};
}

// The whole-number value of --threshold; out-of-range values are clamped,
// as every value from 64 up (and every negative one) acts alike.
int parse_threshold(const std::string& value) {
  std::size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  // Rejects an empty text and a sign without digits.
  if (i == value.size()) argument_error(THRESHOLD, "invalid int value: " + detail::quoted_value(value));
  // Checking every character here means strtoll reads the whole text; it would otherwise skip
  // leading spaces and stop quietly at the first letter.
  for (std::size_t j = i; j < value.size(); ++j) {
    if (!is_digit(value[j])) argument_error(THRESHOLD, "invalid int value: " + detail::quoted_value(value));
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  const long long n = std::strtoll(value.c_str(), nullptr, 10);
  // On overflow strtoll returns the limit on the side of the sign, so the sign of n picks the end.
  // "3000000000" fits a long long but not an int and becomes INT_MAX.
  if (errno == ERANGE || n > INT_MAX) return n < 0 ? INT_MIN : INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// Stores the values of one option. It relies on the caller having checked their number, since
// front() is read unchecked. Each store replaces the earlier one, so "--video a --video b" leaves
// only "b".
void take_option(int id, const std::vector<std::string>& values, CliOptions& options) {
  switch (id) {
    case HELP:
      throw HelpRequested{};
    case SOURCE:
      options.source = values.front();
      break;
    case VIDEO:
      options.video = values;
      break;
    case THRESHOLD:
      options.threshold = parse_threshold(values.front());
      break;
    case OUTPUT:
      options.output = values.front();
      break;
    default:
      break;
  }
}

// Works in two passes, because taking values means looking ahead at what the following arguments
// are: "--source src --video a b" is classified as "OAOAA". Errors therefore have a fixed order:
// ambiguous options come first, then faults of single options from left to right, then missing
// required options, and last unrecognized arguments.
CliOptions parse_or_throw(const std::vector<std::string>& args) {
  // Classify every argument: 'O' an option, 'A' a value, '-' the "--" marker
  // after which everything is a value.
  std::string pattern;
  // Runs parallel to `args` and `pattern`. A slot stays empty for a value, for the "--" marker and
  // for everything after it.
  std::vector<std::optional<OptionArg>> option_at(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      pattern += '-';
      // Runs `i` to the end, so nothing after the marker reaches read_option.
      for (++i; i < args.size(); ++i) pattern += 'A';
      break;
    }
    option_at[i] = read_option(args[i]);
    pattern += option_at[i] ? 'O' : 'A';
  }

  CliOptions options;
  bool seen[OPTION_COUNT] = {};
  std::vector<std::string> extras;
  std::size_t pos = 0;
  while (pos < args.size()) {
    if (!option_at[pos]) {
      // Collected instead of thrown at once, so that missing required options are reported first.
      extras.push_back(args[pos]);
      ++pos;
      continue;
    }
    // A copy, because a combined short option rewrites it for each letter.
    OptionArg opt = *option_at[pos];
    if (opt.id < 0) {
      extras.push_back(args[pos]);
      ++pos;
      continue;
    }
    // Options taken by this argument (a combined "-hX" is several).
    std::vector<std::pair<int, std::vector<std::string>>> taken;
    std::size_t next = pos + 1;
    // Goes round again only for combined short options; any other case leaves by break or by an
    // error.
    for (;;) {
      const Arity arity = option_specs()[opt.id].arity;
      if (opt.explicit_value) {
        if (arity != Arity::Zero) {
          // A value given with '=' is the only one, even for --video: in "--video=a b" the "b" is
          // left over and reported as unrecognized.
          taken.push_back({opt.id, {*opt.explicit_value}});
          break;
        }
        const std::string& value = *opt.explicit_value;
        // A flag followed by more letters is taken, and the next letter is looked up as another
        // short option. "-hh" becomes two help options, while "-hX" fails because there is no
        // "-X".
        if (opt.option_string[1] != '-' && !value.empty()) {
          taken.push_back({opt.id, {}});
          const std::string combined = std::string("-") + value[0];
          const int id = exact_option(combined);
          if (id < 0) argument_error(opt.id, "ignored explicit argument " + detail::quoted_value(value));
          // Without letters left the value must be absent, not empty, or the next round would
          // reject it as an ignored argument.
          opt = OptionArg{id, combined, value.size() > 1 ? std::optional(value.substr(1)) : std::nullopt};
          continue;
        }
        argument_error(opt.id, "ignored explicit argument " + detail::quoted_value(value));
      }
      std::size_t count = 0;
      if (arity == Arity::One) {
        // The end of the arguments, another option and the "--" marker all count as no value.
        if (next >= pattern.size() || pattern[next] != 'A') argument_error(opt.id, "expected one argument");
        count = 1;
      } else if (arity == Arity::OneOrMore) {
        while (next + count < pattern.size() && pattern[next + count] == 'A') ++count;
        if (count == 0) argument_error(opt.id, "expected at least one argument");
      }
      taken.push_back({opt.id, std::vector<std::string>(args.begin() + next, args.begin() + next + count)});
      next += count;
      break;
    }
    // Applied only once the whole argument has been read, so "-hX" reports its error instead of
    // showing the help.
    for (const auto& [id, values] : taken) {
      seen[id] = true;
      take_option(id, values, options);
    }
    // `next` is at least pos + 1, so the walk moves forward each time.
    pos = next;
  }

  std::string missing;
  for (int id = 0; id < OPTION_COUNT; ++id) {
    // Tests whether the option was given, not what it holds: "--source=" counts as given.
    if (option_specs()[id].required && !seen[id]) {
      if (!missing.empty()) missing += ", ";
      missing += option_name(id);
    }
  }
  if (!missing.empty()) throw UsageError("the following arguments are required: " + missing);

  if (!extras.empty()) {
    std::string joined;
    for (const auto& e : extras) {
      if (!joined.empty()) joined += ' ';
      joined += e;
    }
    throw UsageError("unrecognized arguments: " + joined);
  }
  return options;
}

// The usage form of one option: "[-h]", "--source SOURCE", ...
std::string usage_part(const OptionSpec& spec) {
  std::string part = spec.strings.front();
  if (spec.arity == Arity::One) part += " " + spec.metavar;
  // Gives "--video VIDEO [VIDEO ...]".
  if (spec.arity == Arity::OneOrMore) part += " " + spec.metavar + " [" + spec.metavar + " ...]";
  return spec.required ? part : "[" + part + "]";
}

// Fills `parts` into lines no wider than TEXT_WIDTH; every line but the
// first starts with `indent`, the first continues after `first_len` columns.
std::vector<std::string> fill_lines(const std::vector<std::string>& parts, const std::string& indent,
                                    std::size_t first_len) {
  std::vector<std::string> lines;
  std::string line;
  // Each part is counted with one space before it, which the first part does not have, hence the
  // minus one. After "usage: " (7 columns) an 8-letter program name gives 6 + 1 + 8 = 15.
  std::size_t line_len = first_len - 1;
  for (const auto& part : parts) {
    // A part wider than the line still goes on a line of its own; the test for an empty line keeps
    // a blank one from being added before it.
    if (line_len + 1 + part.size() > TEXT_WIDTH && !line.empty()) {
      lines.push_back(line);
      line.clear();
      line_len = indent.size() - 1;
    }
    if (!line.empty()) line += ' ';
    line += part;
    line_len += part.size() + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Greedy word wrap of `text` to `width` columns.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto space = text.find(' ', pos);
    const std::string word = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    pos = space == std::string::npos ? text.size() : space + 1;
    // Runs of spaces give empty words, which are dropped, so the output has single spaces.
    if (word.empty()) continue;
    // A word longer than `width` is not split and gets a line to itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The left column of the help page. The value is repeated after each spelling, while a flag shows
// only its spellings, as in "-h, --help".
std::string invocation(const OptionSpec& spec) {
  if (spec.arity == Arity::Zero) {
    std::string out;
    for (const auto& s : spec.strings) out += (out.empty() ? "" : ", ") + s;
    return out;
  }
  std::string value = spec.metavar;
  if (spec.arity == Arity::OneOrMore) value += " [" + spec.metavar + " ...]";
  std::string out;
  for (const auto& s : spec.strings) out += (out.empty() ? "" : ", ") + s + " " + value;
  return out;
}

}  // namespace

namespace detail {

// Puts a value in quotes for an error message, with control characters made visible. Double quotes
// are used only when the text has a single quote and no double one, so it's becomes "it's"; with
// both kinds present, the single quotes inside are escaped.
std::string quoted_value(const std::string& value) {
  const bool has_single = value.find('\'') != std::string::npos;
  const bool has_double = value.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control character
    // test below. As unsigned they are copied unchanged, which keeps UTF-8 names readable.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

}  // namespace detail

std::string usage_text(const std::string& prog) {
  const std::string prefix = "usage: ";
  std::vector<std::string> parts;
  std::string joined = prog;
  for (const auto& spec : option_specs()) {
    parts.push_back(usage_part(spec));
    joined += " " + parts.back();
  }
  // Used whole when it fits in 78 columns; otherwise the same parts are laid out over several
  // lines.
  if (prefix.size() + joined.size() <= TEXT_WIDTH) return prefix + joined + "\n";

  std::vector<std::string> lines;
  // Up to three quarters of the width may go to "usage: " and the program name, that is 58 columns
  // or a name of 51 characters. Then the options start beside the name and later lines align under
  // the first option.
  if (4 * (prefix.size() + prog.size()) <= 3 * TEXT_WIDTH) {
    const std::string indent(prefix.size() + prog.size() + 1, ' ');
    std::vector<std::string> with_prog = {prog};
    with_prog.insert(with_prog.end(), parts.begin(), parts.end());
    lines = fill_lines(with_prog, indent, prefix.size());
    // The first line is skipped because it follows "usage: " directly.
    for (std::size_t i = 1; i < lines.size(); ++i) lines[i] = indent + lines[i];
  } else {
    const std::string indent(prefix.size(), ' ');
    lines = fill_lines(parts, indent, indent.size());
    for (auto& line : lines) line = indent + line;
    // A longer name has the first line to itself, and the options below are indented only by the
    // width of "usage: ".
    lines.insert(lines.begin(), prog);
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

std::string help_text(const std::string& prog) {
  std::string out = usage_text(prog) + "\n";
  for (const auto& line : wrap_words(DESCRIPTION, TEXT_WIDTH)) out += line + "\n";
  out += "\noptions:\n";
  const std::size_t help_width = TEXT_WIDTH - HELP_POSITION;
  for (const auto& spec : option_specs()) {
    const std::string head = "  " + invocation(spec);
    const auto help_lines = wrap_words(spec.help, help_width);
    std::size_t first = 0;
    // At least two spaces must separate the columns. "  -h, --help" has 12 characters and is
    // padded with 12 more, while "  --video VIDEO [VIDEO ...]" has 27 and its help starts on the
    // next line.
    if (head.size() + 2 <= HELP_POSITION) {
      out += head + std::string(HELP_POSITION - head.size(), ' ') + help_lines.front() + "\n";
      first = 1;
    } else {
      out += head + "\n";
    }
    for (std::size_t i = first; i < help_lines.size(); ++i) {
      out += std::string(HELP_POSITION, ' ') + help_lines[i] + "\n";
    }
  }
  return out;
}

// The two exceptions caught here are the parser's own; others pass through. Status 0 covers both a
// successful parse and a help request, and only the latter fills out_text. On help or an error,
// the options keep their defaults, since the assignment is not reached.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& prog) {
  ParseOutcome outcome;
  try {
    outcome.options = parse_or_throw(args);
    outcome.exit_status = 0;
  } catch (const HelpRequested&) {
    outcome.out_text = help_text(prog);
    outcome.exit_status = 0;
  } catch (const UsageError& e) {
    outcome.err_text = usage_text(prog) + prog + ": error: " + e.what() + "\n";
    outcome.exit_status = 2;
  }
  return outcome;
}

}  // namespace veltrano::app

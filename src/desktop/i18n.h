// Interface languages of the desktop window: the current language code, the
// Vietnamese and English text tables looked up by key, and the per-user
// configuration file "config.json" that remembers the user's choice.
//
// Used by the start-up (load_config before the window is built), the main
// window (every widget text) and the check's worker thread (status texts).
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace veltrano::desktop {

// A value filled into a placeholder: a text as it is, an integer in decimal,
// a double in its shortest form with a decimal point (70.0, 85.25).
class TextArg {
 public:
  TextArg(const char* text) : text_(text) {}
  TextArg(std::string text) : text_(std::move(text)) {}
  TextArg(std::string_view text) : text_(text) {}
  TextArg(int value) : text_(std::to_string(value)) {}
  TextArg(long value) : text_(std::to_string(value)) {}
  TextArg(long long value) : text_(std::to_string(value)) {}
  TextArg(unsigned value) : text_(std::to_string(value)) {}
  TextArg(unsigned long value) : text_(std::to_string(value)) {}
  TextArg(unsigned long long value) : text_(std::to_string(value)) {}
  TextArg(double value);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using NamedArg = std::pair<std::string_view, TextArg>;

// The text of `key` in the current language (the Vietnamese table for an
// unknown code, the key itself for an unknown key). With at least one named
// value the placeholders {name} are filled ("{{" and "}}" are literal braces);
// without any the text comes back with its braces. Throws std::out_of_range
// only for a placeholder that has no value among non-empty `args`.
// Safe on any thread.
std::string t(std::string_view key, std::initializer_list<NamedArg> args = {});

// Makes `lang` current and writes the configuration file when the table has
// that code ("vi" or "en"), also when it is current already; any other code is
// ignored. Never throws.
void set_lang(const std::string& lang);

// The current language code (whatever load_config read, even without a table).
std::string get_lang();

// Sets the current language from the configuration file's "lang"; a missing
// or unreadable file, or one that is not a JSON object, leaves it as it is.
// Never throws.
void load_config();

namespace detail {

// The configuration file: <program data dir>/config.json.
std::filesystem::path config_file();

// Writes the current language into the configuration file, other members kept
// in their order; non-JSON content is replaced, non-object JSON is left alone.
// Never throws.
void save_config();

}  // namespace detail

}  // namespace veltrano::desktop

// Font stand-ins: the Windows interface font ("Segoe UI") becomes what
// fontconfig substitutes for a pattern; the report's built-in "Helvetica"
// becomes Liberation Sans when it is installed.
//
// Used by the window (its interface font) and the PDF report (its fallback).
#pragma once

#include <optional>
#include <string>

namespace veltrano::platform {

// The family fontconfig matches for `pattern` ("sans-serif" gives DejaVu Sans
// on Debian); `fallback` when there is no match.
// Never throws.
std::string matched_font_family(const std::string& pattern, const std::string& fallback);

// `family` as fontconfig spells it when a font of that family is installed,
// else none. Fontconfig always answers some font, so the family of its match
// must be the one asked for (letter case aside). Never throws.
std::optional<std::string> installed_font_family(const std::string& family);

}  // namespace veltrano::platform

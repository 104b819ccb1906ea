// Font stand-ins: the Windows interface font ("Segoe UI") and the report's
// built-in "Helvetica" become what fontconfig substitutes for a pattern.
//
// Used by the window (its interface font) and the PDF report (its fallback).
#pragma once

#include <string>

namespace veltrano::platform {

// The family fontconfig matches for `pattern` ("sans-serif" gives DejaVu Sans,
// "Helvetica" Liberation Sans on Debian); `fallback` when there is no match.
// Never throws.
std::string matched_font_family(const std::string& pattern, const std::string& fallback);

}  // namespace veltrano::platform

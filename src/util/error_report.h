// The report of an error: its kind, its message, where it was thrown and the
// errors nested in it. Written by the crash log (app) and by the window when a
// callback fails (desktop).
#pragma once

#include <exception>
#include <string>

namespace veltrano::util {

// A line "<kind>: <message>", the frames where it was thrown, then the same
// for each nested cause ("caused by ..."), every line ended by "\n". Never throws.
std::string error_report(const std::exception_ptr& error) noexcept;

}  // namespace veltrano::util

// Where errors were thrown: every C++ throw in the process (our code and the
// libraries' alike) records the chain of calls at the throw, so that the
// crash log and the window's callback reports can show it after the error
// has unwound. Used by error_report.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

namespace veltrano::util {

// The symbolised frames (innermost first) recorded when the exception object
// at `object` of dynamic type `type` was thrown; empty when that throw was not
// recorded (or its record has since been overwritten by later throws).
// Never throws.
std::vector<std::string> throw_trace(const void* object, const std::type_info& type) noexcept;

// The frames of the most recent recorded throw of an object of type `type`,
// for errors that are not class objects (their address is not at hand).
std::vector<std::string> last_throw_trace(const std::type_info& type) noexcept;

// Readable form of a mangled C++ name; `name` itself when it does not demangle.
std::string demangle(const char* name);

}  // namespace veltrano::util

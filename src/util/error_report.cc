#include "util/error_report.h"

#include <cxxabi.h>

#include <typeinfo>
#include <vector>

#include "util/throw_trace.h"

namespace veltrano::util {
namespace {

// Nested causes deeper than this are not followed (a cycle cannot occur, but
// a runaway chain must not stop the report).
constexpr int MAX_CAUSES = 16;

// The readable name of an error's type; an error thrown with its cause nested
// shows the type it was thrown as.
std::string kind_name(const std::type_info& type) {
  std::string name = demangle(type.name());
  const std::string wrapper = "std::_Nested_exception<";
  if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  }
  return name;
}

void append_error(const std::exception_ptr& error, std::string& out, int depth) {
  std::exception_ptr cause;
  std::string kind;
  std::string message;
  std::vector<std::string> frames;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kind = kind_name(typeid(e));
    message = e.what();
    frames = throw_trace(dynamic_cast<const void*>(&e), typeid(e));
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    kind = type != nullptr ? kind_name(*type) : "unknown error";
    message = "(no message)";
    if (type != nullptr) frames = last_throw_trace(*type);
  }
  out += (depth == 0 ? "" : "caused by ") + kind + ": " + message + "\n";
  if (frames.empty()) {
    out += "  thrown at: (not recorded)\n";
  } else {
    out += "  thrown at:\n";
    for (std::size_t i = 0; i < frames.size(); ++i) {
      out += "    #" + std::to_string(i) + " " + frames[i] + "\n";
    }
  }
  if (cause && depth + 1 < MAX_CAUSES) append_error(cause, out, depth + 1);
}

}  // namespace

std::string error_report(const std::exception_ptr& error) noexcept {
  try {
    std::string out;
    if (error) append_error(error, out, 0);
    return out;
  } catch (...) {
    return "unknown error: (the report could not be built)\n";
  }
}

}  // namespace veltrano::util

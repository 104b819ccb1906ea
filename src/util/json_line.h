// The one-line JSON form ", " between items and ": " after keys, non-ASCII
// escaped as \uXXXX (surrogate pairs above U+FFFF), which nlohmann cannot
// write. Used by the precise matcher's frame-cache manifest and verdict files.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::util {

// `value` on one line: {"a": 1, "b": [1.0, "x"]}. Doubles use number_text's
// shortest form; member order is the object's own order (use ordered_json
// where it matters). Invalid UTF-8 bytes are written as U+FFFD.
std::string dump_json_line(const nlohmann::ordered_json& value);

}  // namespace veltrano::util

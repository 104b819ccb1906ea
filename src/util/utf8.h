// UTF-8 decoding shared by sanitize_utf8 and the one-line JSON writer.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrano::util {

// The code point starting at text[pos], advancing pos past it. A byte that
// does not start a valid, shortest-form sequence (or a surrogate, or a value
// above U+10FFFF) yields U+FFFD and advances pos by exactly one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace veltrano::util

/*
 * Builds the text of a JSON value by a recursive walk that appends to one string. dump_json_line
 * owns that string, and append_value picks the form by the value's type, calling itself for array
 * items and object members. Strings and keys share one escaping path, so the result is pure ASCII
 * with no raw line break.
 */
#include "util/json_line.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "util/number_text.h"
#include "util/utf8.h"

namespace veltrano::util {
namespace {

// Gives exactly four digits only for a unit up to 0xFFFF, which append_string ensures by splitting
// larger code points.
void append_u_escape(std::string& out, unsigned unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

void append_string(std::string& out, const std::string& text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp >= 0x7F) {
          if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
          } else {
            append_u_escape(out, cp);
          }
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

void append_double(std::string& out, double v) {
  // Non-finite values are caught here because shortest would write "nan" and "inf"; strict JSON
  // parsers reject the words used here too.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
  } else {
    out += shortest(v);
  }
}

void append_value(std::string& out, const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case T::number_unsigned:
      // Read as unsigned, since values above the int64_t maximum would not survive the signed
      // branch.
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case T::number_float:
      append_double(out, value.get<double>());
      break;
    case T::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, item);
      }
      out += '}';
      break;
    }
    case T::binary:
      // The partial text is lost with dump_json_line's local string, so the caller never gets a
      // truncated line.
      throw std::invalid_argument("binary values have no JSON text");
  }
}

}  // namespace

std::string dump_json_line(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace veltrano::util

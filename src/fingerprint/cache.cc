#include "fingerprint/cache.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "util/files.h"
#include "util/number_text.h"
#include "util/utf8.h"
#include "util/write_guard.h"

namespace veltrano::fingerprint {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace detail {

namespace {

// Absolute path with links resolved as far as the file system allows; parts
// that do not exist (or cannot be examined) are kept as written.
fs::path resolved(const fs::path& path) {
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path);
  std::error_code ec;
  fs::path result = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return result;
}

// `text` with every byte that is not part of valid UTF-8 written as U+0000
// followed by the byte's two lower-case hexadecimal digits; valid UTF-8 is
// kept as it is. No path holds a NUL byte, so only such a text holds U+0000:
// it cannot equal the key of a valid name, names that differ in those bytes
// keep different keys, and the cache file (UTF-8 JSON, where U+0000 is
// written \u0000) reads back to the very same text.
std::string escape_invalid_utf8(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    util::next_code_point(text, pos);
    const auto first = static_cast<unsigned char>(text[start]);
    if (pos - start == 1 && first >= 0x80) {
      out += '\0';
      out += hex[first >> 4];
      out += hex[first & 0x0F];
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_string(std::string& out, const std::string& text) {
  out += ordered_json(text).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

void append_value(std::string& out, const ordered_json& value, int level) {
  switch (value.type()) {
    case ordered_json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t left = value.size();
      for (const auto& [key, member] : value.items()) {
        append_indent(out, level + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, level + 1);
        out += --left > 0 ? ",\n" : "\n";
      }
      append_indent(out, level);
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      std::size_t left = value.size();
      for (const ordered_json& element : value) {
        append_indent(out, level + 1);
        append_value(out, element, level + 1);
        out += --left > 0 ? ",\n" : "\n";
      }
      append_indent(out, level);
      out += ']';
      return;
    }
    case ordered_json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case ordered_json::value_t::number_float: {
      // A value that JSON cannot hold would make the whole file unreadable:
      // it is written as null (no time).
      const double v = value.get<double>();
      out += std::isfinite(v) ? util::shortest(v) : "null";
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

// JSON "false": null, false, zero, empty text, empty list or map.
bool is_falsy(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return true;
    case ordered_json::value_t::boolean:
      return !value.get<bool>();
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      return value.get<double>() == 0.0;
    case ordered_json::value_t::string:
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

HashValue decode_member(const ordered_json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) {
    throw std::invalid_argument(std::string("encoded hash has no text member ") + name);
  }
  HashValue hash = HashValue::from_hex(it->get<std::string>());
  if (hash.size() != 64) throw std::invalid_argument("encoded hash is not a 64-bit hash");
  return hash;
}

}  // namespace

std::string file_key(const fs::path& path) {
  const std::string text = resolved(path).string();
  const std::string key_path = escape_invalid_utf8(text);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return key_path;
  // Seconds since the epoch as a double, the nanoseconds added after scaling.
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  return key_path + "|" + util::fixed(mtime, 6) + "|" + std::to_string(static_cast<long long>(st.st_size));
}

ordered_json encode(const DualHash& hash) {
  ordered_json encoded = ordered_json::object();
  encoded["p"] = hash.phash.to_hex();
  encoded["d"] = hash.dhash.to_hex();
  return encoded;
}

DualHash decode(const ordered_json& value) {
  if (!value.is_object()) throw std::invalid_argument("encoded hash is not an object");
  HashValue p = decode_member(value, "p");
  HashValue d = decode_member(value, "d");
  return DualHash{std::move(p), std::move(d)};
}

std::string cache_text(const ordered_json& data) {
  std::string out;
  append_value(out, data, 0);
  return out;
}

}  // namespace detail

HashCache::HashCache(fs::path cache_path) : cache_path_(std::move(cache_path)), data_(ordered_json::object()) {
  try {
    const std::string bytes = util::read_file(cache_path_);
    // The parser would skip a byte-order mark silently; such a file is not ours.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return;
    ordered_json parsed = ordered_json::parse(bytes);
    if (parsed.is_object()) data_ = std::move(parsed);
  } catch (const std::exception&) {
    data_ = ordered_json::object();
  }
}

std::optional<std::vector<SourceHash>> HashCache::get(const fs::path& path) const {
  const auto it = data_.find(detail::file_key(path));
  if (it == data_.end()) return std::nullopt;
  const ordered_json& stored = *it;
  if (detail::is_falsy(stored) || !stored.is_array()) return std::nullopt;
  std::vector<SourceHash> hashes;
  hashes.reserve(stored.size());
  try {
    for (const ordered_json& entry : stored) {
      if (!entry.is_array() || entry.size() != 2) return std::nullopt;
      DualHash hash = detail::decode(entry[0]);
      std::optional<double> time;
      if (entry[1].is_number()) time = entry[1].get<double>();
      hashes.push_back(SourceHash{std::move(hash), time});
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return hashes;
}

void HashCache::set(const fs::path& path, const std::vector<SourceHash>& hashes) {
  ordered_json entries = ordered_json::array();
  for (const SourceHash& h : hashes) {
    ordered_json time = h.timestamp ? ordered_json(*h.timestamp) : ordered_json(nullptr);
    entries.push_back(ordered_json::array({detail::encode(h.hash), std::move(time)}));
  }
  data_[detail::file_key(path)] = std::move(entries);
}

void HashCache::save() const {
  // The one place where the cache file is written: created when missing,
  // otherwise truncated and rewritten in place (so a link to it, its owner and
  // its permissions stay), under the write guard so that an exit in the middle
  // of a check waits for the write to end.
  try {
    const std::string text = detail::cache_text(data_);
    const auto lock = util::lock_writes();
    std::ofstream out(cache_path_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (const std::exception&) {
    // A cache that cannot be written is hashed again at the next check.
  }
}

}  // namespace veltrano::fingerprint

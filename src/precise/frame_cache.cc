#include "precise/frame_cache.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "precise/cache_files.h"
#include "precise/engine_setup.h"
#include "util/files.h"
#include "util/json_line.h"
#include "util/md5.h"
#include "util/number_text.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;

constexpr const char* MANIFEST = "manifest.json";

fs::path entry_dir(const std::string& key) { return CACHE_DIR() / "frames" / key; }

// A manifest "ts": a number, or text holding one ("1.5"); none otherwise.
std::optional<double> ts_value(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end != '\0') return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// A manifest "f" must name a file inside the entry folder.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string video_frame_key(const fs::path& video_path, double fps, int height) {
  const std::string text = video_identity_text(video_path) + "|" + util::shortest(fps) + "|" +
                           std::to_string(height);
  return util::md5_hex(text).substr(0, 20);
}

std::string frame_manifest_text(const std::vector<FrameItem>& frame_items) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const FrameItem& item : frame_items) {
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    rec["ts"] = item.ts;
    rec["f"] = item.path.filename().string();
    doc.push_back(std::move(rec));
  }
  return util::dump_json_line(doc);
}

void save_frame_cache(const std::string& key, const std::vector<FrameItem>& frame_items) {
  try {
    const fs::path dir = entry_dir(key);
    fs::create_directories(dir);
    // The old manifest goes first: until the new one is written the entry is
    // a miss, so a manifest only ever lists complete frames.
    fs::remove(dir / MANIFEST);
    // Each copy goes through a temporary file renamed into place.
    for (const FrameItem& item : frame_items) {
      util::copy_file_keep_times(item.path, dir / item.path.filename());
    }
    util::write_file_atomic(dir / MANIFEST, frame_manifest_text(frame_items));
  } catch (...) {
    // A failed save leaves the entry without a manifest: a miss.
  }
}

std::optional<std::vector<FrameItem>> load_frame_cache(const std::string& key) {
  try {
    const fs::path dir = entry_dir(key);
    const fs::path manifest = dir / MANIFEST;
    if (!fs::exists(manifest)) return std::nullopt;
    const nlohmann::json doc = read_cache_json(manifest);
    if (!doc.is_array()) return std::nullopt;
    std::vector<FrameItem> items;
    items.reserve(doc.size());
    for (const nlohmann::json& rec : doc) {
      if (!rec.is_object() || !rec.contains("ts") || !rec.contains("f")) return std::nullopt;
      const std::optional<double> ts = ts_value(rec["ts"]);
      if (!ts || !rec["f"].is_string()) return std::nullopt;
      const std::string name = rec["f"].get<std::string>();
      if (!plain_file_name(name)) return std::nullopt;
      items.push_back(FrameItem{*ts, dir / name});
    }
    for (const FrameItem& item : items) {
      if (!fs::exists(item.path)) return std::nullopt;
    }
    return items;
  } catch (...) {
    return std::nullopt;
  }
}

void drop_frame_cache(const std::string& key) {
  std::error_code ec;
  fs::remove(entry_dir(key) / MANIFEST, ec);
}

}  // namespace veltrano::precise::detail

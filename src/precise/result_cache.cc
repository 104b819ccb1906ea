#include "precise/result_cache.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "precise/cache_files.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "util/json_line.h"
#include "util/md5.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;

fs::path results_dir() { return CACHE_DIR() / "results"; }
fs::path verdict_path(const std::string& key) { return results_dir() / (key + ".json"); }
fs::path frame_path(const std::string& key) { return results_dir() / (key + "_frame.jpg"); }

}  // namespace

std::string result_key(const fs::path& video_path, const fs::path& src_path) {
  // The video's status is read first, so a missing video fails before the image is read.
  const std::string video_text = video_identity_text(video_path);
  const std::string image_md5 = util::md5_file_hex(src_path).substr(0, 12);
  const std::string text = std::to_string(RESULT_VERSION) + "|" + video_text + "|" + image_md5;
  return util::md5_hex(text).substr(0, 20);
}

std::string verdict_text(bool matched, double conf, std::optional<double> ts) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["matched"] = matched;
  doc["conf"] = conf;
  doc["ts"] = ts ? nlohmann::ordered_json(*ts) : nlohmann::ordered_json(nullptr);
  return util::dump_json_line(doc);
}

std::optional<NccResult> load_result_cache(const std::string& key) {
  const fs::path verdict = verdict_path(key);
  if (!fs::exists(verdict)) return std::nullopt;
  try {
    const nlohmann::json doc = read_cache_json(verdict);
    if (!doc.is_object() || !doc.contains("matched") || !doc.contains("conf")) return std::nullopt;
    const nlohmann::json& m = doc["matched"];
    const nlohmann::json& c = doc["conf"];
    NccResult out;
    if (m.is_boolean()) {
      out.matched = m.get<bool>();
    } else if (m.is_number()) {
      out.matched = m.get<double>() != 0.0;
    } else {
      return std::nullopt;
    }
    if (!c.is_number()) return std::nullopt;
    out.conf = c.get<double>();
    if (doc.contains("ts") && !doc["ts"].is_null()) {
      if (!doc["ts"].is_number()) return std::nullopt;
      out.ts = doc["ts"].get<double>();
    }
    const fs::path frame = frame_path(key);
    if (fs::exists(frame)) out.frame = image::decode_image(frame);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

void save_result_cache(const std::string& key, bool matched, double conf,
                       std::optional<double> ts, const image::ImagePtr& frame) {
  try {
    fs::create_directories(results_dir());
    {
      std::ofstream out(verdict_path(key), std::ios::binary | std::ios::trunc);
      if (!out) return;
      out << verdict_text(matched, conf, ts);
      out.close();
      if (!out) return;
    }
    if (frame) {
      image::encode_jpeg(*image::to_rgb(frame), frame_path(key), 75);
    } else {
      // A verdict without a frame must not come back with an older verdict's frame.
      std::error_code ec;
      fs::remove(frame_path(key), ec);
    }
  } catch (...) {
    // The cache never fails its caller.
  }
}

}  // namespace veltrano::precise::detail

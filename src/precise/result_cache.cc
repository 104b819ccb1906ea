#include "precise/result_cache.h"

#include <cstddef>
#include <span>

#include <nlohmann/json.hpp>

#include "precise/cache_files.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "util/files.h"
#include "util/json_line.h"
#include "util/md5.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;

fs::path results_dir() { return CACHE_DIR() / "results"; }
fs::path verdict_path(const std::string& key) { return results_dir() / (key + ".json"); }
fs::path frame_path(const std::string& key) { return results_dir() / (key + "_frame.jpg"); }

std::string key_text_digest(const std::string& video_text, const std::string& image_md5) {
  const std::string text =
      std::to_string(RESULT_VERSION) + "|" + video_text + "|" + image_md5.substr(0, 12);
  return util::md5_hex(text).substr(0, 20);
}

// The entry's frame, which this cache wrote whole: a file that does not run
// from the JPEG start marker to the end marker was cut short and is no frame.
image::ImagePtr read_frame(const fs::path& path) {
  const std::string bytes = util::read_file(path);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t n = bytes.size();
  if (n < 4 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(n - 2) != 0xFF || byte(n - 1) != 0xD9) {
    throw image::ImageError("Incomplete cached frame " + path.string());
  }
  return image::decode_image_bytes(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), n), path.string());
}

}  // namespace

std::string result_key(const fs::path& video_path, const fs::path& src_path) {
  // The video's status is read first, so a missing video fails before the image is read.
  const std::string video_text = video_identity_text(video_path);
  return key_text_digest(video_text, util::md5_file_hex(src_path));
}

std::string result_key_for_digest(const fs::path& video_path, const std::string& image_md5) {
  return key_text_digest(video_identity_text(video_path), image_md5);
}

std::string verdict_text(bool matched, double conf, std::optional<double> ts) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["matched"] = matched;
  doc["conf"] = conf;
  doc["ts"] = ts ? nlohmann::ordered_json(*ts) : nlohmann::ordered_json(nullptr);
  return util::dump_json_line(doc);
}

std::optional<NccResult> load_result_cache(const std::string& key) {
  try {
    const fs::path verdict = verdict_path(key);
    if (!fs::exists(verdict)) return std::nullopt;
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
    if (fs::exists(frame)) out.frame = read_frame(frame);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

void save_result_cache(const std::string& key, bool matched, double conf,
                       std::optional<double> ts, const image::ImagePtr& frame) {
  try {
    fs::create_directories(results_dir());
    // The old verdict goes first and the new one is written last, each file
    // under a temporary name renamed into place: a save cut short leaves no
    // verdict beside a frame that was not written whole.
    fs::remove(verdict_path(key));
    if (frame) {
      util::write_file_atomic(frame_path(key), image::encode_jpeg_bytes(*image::to_rgb(frame), 75));
    } else {
      // A verdict without a frame must not come back with an older verdict's frame.
      fs::remove(frame_path(key));
    }
    util::write_file_atomic(verdict_path(key), verdict_text(matched, conf, ts));
  } catch (...) {
    // The cache never fails its caller.
  }
}

}  // namespace veltrano::precise::detail

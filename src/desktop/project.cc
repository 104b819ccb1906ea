/*
 * Turns the inputs and results of a check into a JSON project file and back. Saving builds one
 * ordered object, serialises it and hands the text to an atomic write. Reading takes two steps:
 * load_project parses the file and checks its version, then read_project_data checks and converts
 * the members it needs. The helpers on the reading side report bad data by throwing, and the two
 * public readers turn that into an empty optional.
 */
#include "desktop/project.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "util/files.h"

namespace veltrano::desktop {

namespace {

// An empty path stands for the current directory. weakly_canonical can leave a trailing slash on a
// path that does not exist, so slashes are stripped; the size test keeps the root "/" whole.
std::string resolved_text(const std::filesystem::path& path) {
  const std::filesystem::path given = path.empty() ? std::filesystem::path(".") : path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(given));
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

namespace detail {

std::string project_text(const nlohmann::ordered_json& project) {
  // Non-ASCII characters stay as they are; invalid UTF-8 is replaced rather
  // than failing the whole save.
  return project.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string created_at_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below one second: 5.000123 s gives 123, which the six-digit
  // padding below turns into ".000123" rather than ".123".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = buffer;
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  return text;
}

}  // namespace detail

void save_project(const std::filesystem::path& source_folder, const std::filesystem::path& video_path,
                  int threshold, const std::vector<fingerprint::MatchResult>& results,
                  const std::filesystem::path& output_path) {
  nlohmann::ordered_json project = nlohmann::ordered_json::object();
  project["version"] = detail::VERSION;
  project["created_at"] = detail::created_at_now();
  project["source_folder"] = resolved_text(source_folder);
  project["video_path"] = resolved_text(video_path);
  project["threshold"] = threshold;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const fingerprint::MatchResult& r : results) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    // Record paths are stored as given, unlike the two input paths above, which are made absolute.
    item["source_path"] = r.source_path.string();
    item["file_type"] = r.file_type;
    item["matched"] = r.matched;
    item["confidence"] = r.confidence;
    item["timestamps"] = r.timestamps;
    // A missing time is written as null so that the key stays present; read_result uses at(),
    // which throws on an absent key.
    item["best_frame_ts"] = r.best_frame_ts ? nlohmann::ordered_json(*r.best_frame_ts) : nlohmann::ordered_json();
    items.push_back(std::move(item));
  }
  project["results"] = std::move(items);
  const std::string text = detail::project_text(project);
  util::write_file_atomic(output_path, text);
}

std::optional<nlohmann::ordered_json> load_project(const std::filesystem::path& path) {
  try {
    const std::string bytes = util::read_file(path);
    // The JSON parser would skip a byte-order mark silently, so it has to be refused before
    // parsing.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
    nlohmann::ordered_json project = nlohmann::ordered_json::parse(bytes);
    if (!project.is_object()) return std::nullopt;
    const auto version = project.find("version");
    // Compared as a double, so 1.0 passes like 1; the text "1" or true is not a number and is
    // refused.
    if (version == project.end() || !version->is_number() || version->get<double>() != detail::VERSION) {
      return std::nullopt;
    }
    return project;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// A float without a fraction is accepted: 12.0 gives 12, while 12.5 throws and so makes
// read_project_data return none.
int integral_value(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return value.get<int>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number == static_cast<double>(static_cast<int>(number))) return static_cast<int>(number);
  }
  throw std::invalid_argument("not an integer");
}

fingerprint::MatchResult read_result(const nlohmann::ordered_json& item) {
  if (!item.is_object()) throw std::invalid_argument("result is not an object");
  fingerprint::MatchResult r;
  const auto& source_path = item.at("source_path");
  const auto& file_type = item.at("file_type");
  const auto& matched = item.at("matched");
  const auto& confidence = item.at("confidence");
  const auto& timestamps = item.at("timestamps");
  const auto& best_frame_ts = item.at("best_frame_ts");
  // is_number covers integers and floats alike, so a confidence of 1 is as good as 1.0; only
  // best_frame_ts may be null.
  if (!source_path.is_string() || !file_type.is_string() || !matched.is_boolean() || !confidence.is_number() ||
      !timestamps.is_array() || !(best_frame_ts.is_null() || best_frame_ts.is_number())) {
    throw std::invalid_argument("result member of the wrong kind");
  }
  r.source_path = source_path.get<std::string>();
  r.file_type = file_type.get<std::string>();
  r.matched = matched.get<bool>();
  r.confidence = confidence.get<double>();
  for (const auto& ts : timestamps) {
    if (!ts.is_number()) throw std::invalid_argument("time is not a number");
    r.timestamps.push_back(ts.get<double>());
  }
  // A null leaves the optional empty, the counterpart of what save_project writes.
  if (best_frame_ts.is_number()) r.best_frame_ts = best_frame_ts.get<double>();
  return r;
}

}  // namespace

std::optional<ProjectData> read_project_data(const nlohmann::ordered_json& project) {
  try {
    ProjectData data;
    const auto& source_folder = project.at("source_folder");
    const auto& video_path = project.at("video_path");
    const auto& results = project.at("results");
    if (!source_folder.is_string() || !video_path.is_string() || !results.is_array()) return std::nullopt;
    data.source_folder = source_folder.get<std::string>();
    data.video_path = video_path.get<std::string>();
    data.threshold = integral_value(project.at("threshold"));
    // One bad record rejects the whole project: read_result throws and the partly filled data is
    // dropped.
    for (const auto& item : results) data.results.push_back(read_result(item));
    return data;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace veltrano::desktop

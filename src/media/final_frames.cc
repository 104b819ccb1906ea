// Frames of the final video: one frame every 1/fps seconds plus the scene
// changes that lie at least half an interval away from every frame taken.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "media/early_scene_grabs.h"
#include "media/extractor.h"
#include "media/ff.h"
#include "media/frame_grab.h"
#include "media/task_pool.h"
#include "media/tool_run.h"
#include "util/files.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/processors.h"
#include "util/temp_dir.h"

namespace veltrano::media {

namespace fs = std::filesystem;

namespace {

constexpr double SCENE_THRESHOLD = 0.3;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Frame numbers of any length compared as numbers.
bool number_less(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::optional<double> parse_number(std::string_view run) {
  if (!run.empty() && run.front() == '+') run.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::general);
  if (run.empty() || ec != std::errc() || end != run.data() + run.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// True when some kept time lies closer than `window` to `t`.
bool near_kept(const std::set<double>& kept, double t, double window) {
  const auto after = kept.lower_bound(t);
  if (after != kept.end() && std::fabs(t - *after) < window) return true;
  if (after != kept.begin() && std::fabs(t - *std::prev(after)) < window) return true;
  return false;
}

}  // namespace

std::vector<FrameSample> extract_final_video_frames(const fs::path& path, double fps) {
  util::TempDir folder("veltrano_final_");
  const std::string input = util::media_input_arg(path);

  // Scene times that no fixed-rate frame can rule out are grabbed while the
  // passes still run, a few at a time beside the two decodes.
  const std::size_t cores = static_cast<std::size_t>(util::usable_processors());
  detail::EarlySceneGrabs early(path, folder.path(), fps, std::max<std::size_t>(1, cores / 4));

  // The scene pass is a second full decode: it runs beside the fixed-rate
  // pass, or after it on this thread when no thread can be started for it
  // (a process-count limit, no memory for a stack).
  std::optional<std::string> scene_failure;
  const auto scene_pass = [&path, &early, &scene_failure] {
    return detail::get_scene_timestamps(
        path, SCENE_THRESHOLD, [&early](double t) { early.offer(t); }, &scene_failure);
  };
  std::future<std::vector<double>> scene_times;
  try {
    scene_times = std::async(std::launch::async, scene_pass);
  } catch (const std::system_error&) {
    scene_times = std::async(std::launch::deferred, scene_pass);
  }

  util::ProcessOptions quiet;
  quiet.stdout_mode = util::Stream::Discard;
  quiet.stderr_mode = util::Stream::Discard;
  const std::string filter = "fps=" + util::shortest(fps) + ",scale=320:-1";
  const util::ProcessResult fps_run = run_tool(
      {FFMPEG(), "-i", input, "-vf", filter, util::media_input_arg(folder.path() / "fps_%04d.jpg"), "-y"}, quiet);
  const std::optional<std::string> fps_failure = run_failure(fps_run, FailureRule::AnyFault, "ffmpeg", path);

  // The frame files are decoded side by side while the scene pass may still run.
  const std::vector<fs::path> files = detail::fps_frame_files(folder.path());
  early.set_fixed_count(files.size());
  std::vector<image::ImagePtr> decoded(files.size());
  detail::run_tasks(files.size(), [&](std::size_t i) {
    if (!fps_failure) {
      decoded[i] = image::decode_image(files[i]);
      return;
    }
    // The pass was cut short (a full disk, say): its last file may be cut
    // short too, and is then no frame.
    try {
      decoded[i] = image::decode_image(files[i]);
    } catch (const std::exception&) {
    }
  });
  std::vector<FrameSample> samples;
  std::set<double> kept;
  samples.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!decoded[i]) continue;
    const double t = static_cast<double>(i) / fps;
    samples.push_back({std::move(decoded[i]), t});
    kept.insert(t);
  }

  // A scene time joins when it lies at least `window` from every frame taken
  // before it. Scene times near a fixed-rate frame are never grabbed. The
  // others form clusters of neighbours closer than the window (or sharing a
  // file name): within a cluster each grab's outcome decides the next, so a
  // cluster is handled in time order, while clusters cannot affect each other
  // and run side by side. A time grabbed early takes that grab's outcome
  // (its error included) when the rule reaches it; an early grab of a time
  // that the rule skips is dropped. A grab whose ffmpeg failed gives no frame
  // and its failure is kept for the decision below.
  const std::vector<double> times = scene_times.get();
  const std::map<double, detail::GrabOutcome> early_outcomes = early.finish();
  const double window = 0.5 / fps;
  std::vector<double> candidates;
  for (const double t : times) {
    if (!near_kept(kept, t, window)) candidates.push_back(t);
  }
  std::vector<std::string> names;
  std::vector<std::vector<std::size_t>> clusters;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    names.push_back(detail::scene_file_name(candidates[k]));
    const bool joins = k > 0 && (candidates[k] - candidates[k - 1] < window || names[k] == names[k - 1]);
    if (!joins) clusters.emplace_back();
    clusters.back().push_back(k);
  }

  std::vector<image::ImagePtr> scene_frames(candidates.size());
  std::vector<std::optional<std::string>> grab_failures(candidates.size());
  detail::run_tasks(clusters.size(), [&](std::size_t c) {
    std::set<double> added;
    for (const std::size_t k : clusters[c]) {
      if (near_kept(added, candidates[k], window)) continue;
      try {
        if (const auto it = early_outcomes.find(candidates[k]); it != early_outcomes.end()) {
          if (it->second.error) std::rethrow_exception(it->second.error);
          scene_frames[k] = it->second.frame;
        } else {
          scene_frames[k] =
              detail::grab_frame(path, candidates[k], folder.path() / names[k], false, FailureRule::AnyFault);
        }
      } catch (const ToolFailure& e) {
        grab_failures[k] = e.what();
      }
      if (scene_frames[k]) added.insert(candidates[k]);
    }
  });
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (scene_frames[k]) samples.push_back({scene_frames[k], candidates[k]});
  }

  // Frames read by runs of which one failed are not the whole video. With no
  // frame at all, the caller says that nothing could be read.
  std::optional<std::string> failure = fps_failure ? fps_failure : scene_failure;
  for (std::size_t k = 0; k < candidates.size() && !failure; ++k) failure = grab_failures[k];
  if (failure && !samples.empty()) throw FinalVideoCutShort(*failure, samples.size());

  std::stable_sort(samples.begin(), samples.end(),
                   [](const FrameSample& a, const FrameSample& b) { return *a.timestamp < *b.timestamp; });
  return samples;
}

std::string no_frame_message(const fs::path& video) { return "no frame could be read from " + util::display_path(video); }

namespace detail {

std::vector<double> get_scene_timestamps(const fs::path& path, double threshold,
                                         const std::function<void(double)>& on_time,
                                         std::optional<std::string>* failure) {
  util::ProcessOptions options;
  options.stdout_mode = util::Stream::Discard;
  options.stderr_mode = util::Stream::Capture;
  std::string pending;  // the unfinished last line
  if (on_time) {
    options.on_stderr = [&](std::string_view piece) {
      pending.append(piece);
      const std::size_t last_end = pending.find_last_of("\r\n");
      if (last_end == std::string::npos) return;
      std::size_t start = 0;
      while (start <= last_end) {
        const std::size_t end = pending.find_first_of("\r\n", start);
        if (const std::optional<double> t = scene_time_of_line(std::string_view(pending).substr(start, end - start))) {
          on_time(*t);
        }
        start = end + 1;
      }
      pending.erase(0, last_end + 1);
    };
  }
  const std::string filter = "select='gt(scene," + util::shortest(threshold) + ")',showinfo";
  const util::ProcessResult result = run_tool(
      {FFMPEG(), "-i", util::media_input_arg(path), "-vf", filter, "-vsync", "vfr", "-f", "null", "-"}, options);
  if (failure != nullptr) *failure = run_failure(result, FailureRule::AnyFault, "ffmpeg", path);
  return parse_scene_times(result.stderr_text);
}

std::optional<double> scene_time_of_line(std::string_view line) {
  static constexpr std::string_view KEY = "pts_time:";
  // The first "pts_time:" followed by at least one non-space character; an
  // occurrence followed by a space or the line's end is passed over.
  for (std::size_t at = line.find(KEY); at != std::string_view::npos; at = line.find(KEY, at + 1)) {
    const std::size_t run_start = at + KEY.size();
    std::size_t run_end = run_start;
    while (run_end < line.size() && !is_space(line[run_end])) ++run_end;
    if (run_end > run_start) return parse_number(line.substr(run_start, run_end - run_start));
  }
  return std::nullopt;
}

std::vector<double> parse_scene_times(const std::string& text) {
  std::vector<double> times;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (const std::optional<double> t = scene_time_of_line(std::string_view(text.data() + start, end - start))) {
      times.push_back(*t);
    }
    start = end + 1;
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

std::vector<fs::path> fps_frame_files(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> numbered;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 8 || name.rfind("fps_", 0) != 0 || name.substr(name.size() - 4) != ".jpg") continue;
    const std::string digits = name.substr(4, name.size() - 8);
    if (!all_digits(digits)) continue;
    numbered.emplace_back(digits, it->path());
  }
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
    if (number_less(a.first, b.first)) return true;
    if (number_less(b.first, a.first)) return false;
    return a.first < b.first;
  });
  std::vector<fs::path> files;
  files.reserve(numbered.size());
  for (auto& [digits, p] : numbered) files.push_back(std::move(p));
  return files;
}

}  // namespace detail
}  // namespace veltrano::media

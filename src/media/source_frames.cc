// Frames of one source file: the evenly spaced grabs of a source video and the
// variants of a still image.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "image/resample.h"
#include "media/borders.h"
#include "media/extractor.h"
#include "media/ff.h"
#include "media/frame_grab.h"
#include "media/task_pool.h"
#include "media/tool_run.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace veltrano::media {

namespace fs = std::filesystem;

namespace {

constexpr int THUMB_SIDE = 320;
constexpr double RATIO_169 = 16.0 / 9.0;
constexpr double RATIO_43 = 4.0 / 3.0;

// A decimal number filling the whole text (finite; no hex, inf or nan).
double parse_decimal(const std::string& text) {
  // std::from_chars stops at the first character it cannot use, so the `end` test is what rejects
  // "12.5s". It also parses "inf" and "nan", which the finiteness test turns away.
  double value = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (text.empty() || ec != std::errc() || end != last || !std::isfinite(value)) {
    throw std::runtime_error("not a decimal number: \"" + text + "\"");
  }
  return value;
}

// Takes the duration as a text or as a number. Malformed JSON and a missing key throw too, and
// get_video_duration turns each of these errors into its own message.
double duration_from_probe(const std::string& output) {
  const nlohmann::json doc = nlohmann::json::parse(output);
  const nlohmann::json& duration = doc.at("format").at("duration");
  if (duration.is_string()) return parse_decimal(duration.get<std::string>());
  if (duration.is_number()) return duration.get<double>();
  throw std::runtime_error("duration is neither a text nor a number");
}

}  // namespace

// The suffix alone decides: a file with neither kind of suffix is not opened, and `num_frames` has
// no effect on a still image.
std::vector<FrameSample> extract_source_frames(const fs::path& path, int num_frames) {
  if (is_image(path)) return detail::extract_image_crops(path);
  if (is_video(path)) return detail::extract_video_source_frames(path, num_frames);
  return {};
}

double get_video_duration(const fs::path& path) {
  const util::ProcessResult probe =
      run_tool({FFPROBE(), "-v", "quiet", "-print_format", "json", "-show_format", util::media_input_arg(path)});
  // Tested before the parse, since a stopped ffprobe can leave incomplete output that would pass
  // for an unreadable duration.
  if (const std::optional<std::string> failure = run_failure(probe, FailureRule::Stopped, "ffprobe", path)) {
    throw ToolFailure(*failure);
  }
  try {
    return duration_from_probe(probe.stdout_text);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("Could not read duration from " + path.string()));
  }
}

namespace detail {

std::vector<FrameSample> extract_video_source_frames(const fs::path& path, int num_frames) {
  double duration = 0.0;
  try {
    duration = get_video_duration(path);
  } catch (const ToolFailure&) {
    // A probe that was stopped did not find the video unreadable.
    throw;
  } catch (const ToolNotStarted&) {
    // Nor did one that could not be started: it never read the video.
    throw;
  } catch (const std::exception&) {
    return {};
  }
  // The negated comparison would turn away NaN as well. A negative `num_frames` must not reach the
  // cast below, where it would become a huge size.
  if (!(duration > 0.0) || num_frames <= 0) return {};

  // Dividing by one less than the count puts the first grab at 0 and the last at the duration: 14
  // seconds and 8 frames give 0, 2, 4 up to 14. A single frame keeps the divisor at 1 and is taken
  // at 0.
  const int divisor = std::max(num_frames - 1, 1);
  std::vector<double> times(static_cast<std::size_t>(num_frames));
  for (int i = 0; i < num_frames; ++i) times[static_cast<std::size_t>(i)] = duration * i / divisor;

  // Grabs that would write the same file run one after the other, in time
  // order; the groups run side by side.
  util::TempDir folder("veltrano_src_");
  struct Group {
    fs::path file;
    std::vector<std::size_t> indices;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> group_of;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Names carry three decimals, so very short videos make times collide: with 0.002 seconds and
    // 8 frames, 0 and 0.000286 both give "f0.000.jpg".
    const std::string name = "f" + util::fixed(times[i], 3) + ".jpg";
    // `groups.size()` is the index a new group is about to get; for a known name emplace changes
    // nothing and `it` leads to the existing group.
    const auto [it, added] = group_of.emplace(name, groups.size());
    if (added) groups.push_back({folder.path() / name, {}});
    groups[it->second].indices.push_back(i);
  }

  // One slot per time: each index belongs to a single group, so parallel tasks write different
  // elements and need no lock.
  std::vector<image::ImagePtr> frames(times.size());
  run_tasks(groups.size(), [&](std::size_t g) {
    for (const std::size_t i : groups[g].indices) {
      frames[i] = grab_frame(path, times[i], groups[g].file, true, FailureRule::Stopped);
    }
  });

  std::vector<FrameSample> samples;
  // Walking the slots by index keeps the samples ascending whatever order the groups ended in.
  // Grabs without a frame are skipped, so fewer than `num_frames` may come back.
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (frames[i]) samples.push_back({frames[i], times[i]});
  }
  return samples;
}

std::vector<FrameSample> extract_image_crops(const fs::path& path) {
  const image::ImagePtr rgb = image::to_rgb(image::decode_image(path));
  std::vector<FrameSample> out;
  out.push_back({image::fit_within(rgb, THUMB_SIDE, THUMB_SIDE), std::nullopt});
  for (const double ratio : {RATIO_169, RATIO_43}) {
    // A crop of a one-pixel-wide or -high image can be empty: it is left out.
    if (const image::ImagePtr crop = center_crop(*rgb, ratio)) {
      out.push_back({image::fit_within(crop, THUMB_SIDE, THUMB_SIDE), std::nullopt});
    }
  }
  const image::ImagePtr inner = crop_to_content(rgb);
  // Compares pointers, not pixels: the variant is added when crop_to_content hands back another
  // object than `rgb`.
  if (inner != rgb) out.push_back({image::fit_within(inner, THUMB_SIDE, THUMB_SIDE), std::nullopt});
  return out;
}

// Keeps the full height of an image wider than the ratio, else the full width. At 16:9, 1920 x 800
// gives a width of 1422 and the box 249, 0, 1671, 800; 1000 x 1000 gives a height of 562 and the
// box 0, 219, 1000, 781.
image::Box center_crop_box(int width, int height, double target_ratio) {
  const double w = width;
  const double h = height;
  if (w / h > target_ratio) {
    const int new_w = static_cast<int>(std::trunc(h * target_ratio));
    const int left = (width - new_w) / 2;
    return {left, 0, left + new_w, height};
  }
  const int new_h = static_cast<int>(std::trunc(w / target_ratio));
  const int top = (height - new_h) / 2;
  return {0, top, width, top + new_h};
}

image::ImagePtr center_crop(const image::Image& img, double target_ratio) {
  const image::Box box = center_crop_box(img.width(), img.height(), target_ratio);
  // A 1 x 5 image at 16:9 has a crop height of 0.5625, truncated to 0, so top and bottom are both
  // 2.
  if (box.right <= box.left || box.bottom <= box.top) return nullptr;
  return image::crop(img, box);
}

}  // namespace detail
}  // namespace veltrano::media

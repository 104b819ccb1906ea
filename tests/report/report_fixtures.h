// Result lists, pictures and tool runs shared by the report tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "fingerprint/match_result.h"
#include "image/image.h"
#include "util/files.h"
#include "util/process.h"

namespace veltrano::report::testing {

// A picture with a colour gradient and a few blocks, distinct per seed.
inline image::ImagePtr pattern_image(int width, int height, int seed = 1) {
  cv::Mat pixels(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The max(..., 1) avoids division by zero for a picture one pixel wide or high. Blocks are 8
      // pixels wide: with seed 1 the third channel is 53 at x = 0 and 93 at x = 8 in the top row.
      // Seeds 256 apart give the same picture.
      pixels.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x * 255) / std::max(width - 1, 1)),
                                             static_cast<uchar>((y * 255) / std::max(height - 1, 1)),
                                             static_cast<uchar>((seed * 53 + (x / 8 + y / 8) * 40) % 256));
    }
  }
  return image::make_image(pixels);
}

inline fingerprint::MatchResult make_result(const std::string& name, const std::string& type,
                                            bool matched, double confidence,
                                            std::vector<double> times = {},
                                            image::ImagePtr thumbnail = nullptr,
                                            image::ImagePtr best_frame = nullptr) {
  fingerprint::MatchResult result;
  // On Linux the path keeps the name's bytes as given, so tests can pass invalid UTF-8.
  result.source_path = std::filesystem::path("/media/source") / name;
  result.file_type = type;
  result.matched = matched;
  result.confidence = confidence;
  result.timestamps = std::move(times);
  result.best_frame = std::move(best_frame);
  // Reads the members, since the parameters have been moved from. Times {5.9, 61.5} with a best
  // frame give 5.9; if either is missing, the field keeps its default.
  if (!result.timestamps.empty() && result.best_frame) result.best_frame_ts = result.timestamps.front();
  result.source_thumbnail = std::move(thumbnail);
  return result;
}

// Standard output of a tool that must succeed (fails the test otherwise).
inline std::string tool_output(const std::vector<std::string>& argv) {
  const util::ProcessResult run = util::run_process(argv);
  if (run.exit_code != 0) {
    // ADD_FAILURE does not stop the test, so the caller still receives whatever the tool printed.
    ADD_FAILURE() << argv[0] << " failed with " << run.exit_code << ": " << run.stderr_text;
  }
  return run.stdout_text;
}

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> entries_with_prefix(const std::filesystem::path& dir,
                                                    const std::string& prefix) {
  std::vector<std::string> names;
  // Throws if the folder does not exist, so an empty result means that it exists and holds no such
  // entry.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Searching from position 0 backwards can only match at the start, so a prefix found later in
    // the name does not count.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace veltrano::report::testing

/*
 * Checks match_source_to_video against a table of hand-countable cases, then against hashes that
 * cannot be compared. Each case describes hashes as sets of bit positions, which hash_of turns
 * into 64-bit hashes, so a distance can be read off the table. The loop builds sources and frames
 * from a case, runs the matcher once and compares the whole verdict: flag, confidence, sorted
 * times and best frame.
 */
#include "fingerprint/matcher.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <opencv2/core.hpp>

namespace veltrano::fingerprint {
namespace {

// A DualHash whose two values both have exactly `bits` set: the distance of
// two such hashes is the size of the symmetric difference of their sets.
DualHash hash_of(const std::set<int>& bits) {
  std::vector<bool> v(64);
  // The index is unchecked, so every bit must lie in 0..63.
  for (int b : bits) v[b] = true;
  return DualHash{HashValue(v), HashValue(v)};
}

// Half-open: range(0, 5) sets bits 0 to 4, which is distance 5 from the empty set.
std::set<int> range(int from, int to) {
  std::set<int> s;
  for (int i = from; i < to; ++i) s.insert(i);
  return s;
}

struct Frame {
  double time;
  std::set<int> bits;
};

struct Case {
  const char* name;
  std::vector<std::set<int>> sources;
  std::vector<Frame> frames;
  int threshold;
  bool matched;
  // The share of equal bits in percent, to one decimal: distance 5 gives 100 * (1 - 5/64) =
  // 92.1875, so 92.2. It stays 0.0 when there is no best frame, even if matched is true.
  double confidence;
  std::vector<double> timestamps;
  int best;  // index into frames, -1 for none
};

TEST(MatchSourceToVideo, FollowsTheTieAndThresholdRules) {
  const std::set<int> none;
  const Case cases[] = {
      {"no sources", {}, {{1.0, none}}, 10, false, 0.0, {}, -1},
      {"no frames", {none}, {}, 10, false, 0.0, {}, -1},
      {"equal distances: the first frame wins, times sorted",
       {none},
       {{3.0, range(0, 5)}, {1.0, range(10, 15)}},
       10, true, 92.2, {1.0, 3.0}, 0},
      {"a smaller later distance replaces the best",
       {none},
       {{1.0, range(0, 6)}, {2.0, range(0, 2)}, {3.0, range(0, 2)}},
       10, true, 96.9, {1.0, 2.0, 3.0}, 1},
      {"equal best distances of two sources: the first source wins",
       {none, range(20, 40)},
       {{5.0, range(20, 43)}, {2.0, {0, 1, 2}}},
       10, true, 95.3, {2.0, 5.0}, 1},
      {"two sources on one frame and equal frame times list a time once",
       {none, {0}},
       {{4.0, {1}}, {4.0, {2}}, {6.0, range(30, 60)}},
       10, true, 98.4, {4.0}, 0},
      {"a distance equal to the threshold counts, one above does not",
       {none},
       {{1.0, range(0, 11)}, {2.0, range(0, 10)}},
       10, true, 84.4, {2.0}, 1},
      {"threshold 64 matches empty lists", {}, {}, 64, true, 0.0, {}, -1},
      {"threshold 64: distance 64 adds its time but is never the best",
       {none},
       {{7.0, range(0, 64)}},
       64, true, 0.0, {7.0}, -1},
      {"a negative threshold never matches", {none}, {{1.0, none}}, -1, false, 0.0, {}, -1},
      {"threshold 0 takes only equal hashes", {none}, {{1.0, {5}}, {2.0, none}}, 0, true, 100.0, {2.0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SourceHash> sources;
    for (const auto& bits : c.sources) sources.push_back({hash_of(bits), std::nullopt});
    std::vector<VideoHash> frames;
    for (const Frame& f : c.frames) {
      // Every frame gets its own image, so the handle alone tells which frame was chosen although
      // all pixels are equal.
      frames.push_back({hash_of(f.bits), f.time, image::make_image(cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(0)))});
    }
    const MatchVerdict v = match_source_to_video(sources, frames, c.threshold);
    EXPECT_EQ(v.matched, c.matched);
    EXPECT_EQ(v.confidence, c.confidence);
    EXPECT_EQ(v.timestamps, c.timestamps);
    if (c.best < 0) {
      EXPECT_EQ(v.best_frame, nullptr);
      EXPECT_FALSE(v.best_frame_ts.has_value());
    } else {
      EXPECT_EQ(v.best_frame, frames[c.best].frame);  // the very image, not a copy
      EXPECT_EQ(v.best_frame_ts, c.frames[c.best].time);
    }
  }
}

TEST(MatchSourceToVideo, FailsForHashesThatCannotBeCompared) {
  // Two hex digits make an 8-bit hash, while hash_of makes 64-bit ones, so the lengths differ.
  const std::vector<SourceHash> sources = {{DualHash{HashValue::from_hex("ff"), HashValue::from_hex("ff")}, 0.0}};
  const std::vector<VideoHash> frames = {{hash_of({}), 1.0, nullptr}};
  EXPECT_THROW(match_source_to_video(sources, frames, 10), std::invalid_argument);
}

}  // namespace
}  // namespace veltrano::fingerprint

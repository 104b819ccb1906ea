// match_images_ncc_batch end to end on a final video made with ffmpeg: still
// images shown smaller than the frame with black around them are found with
// their times; unrelated and untextured images are not; a second call is
// answered from the result cache without running ffmpeg; loops of links in
// the caches are misses.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "precise/frame_cache.h"
#include "precise/result_cache.h"
#include "precise/scan.h"
#include "scan_test_support.h"
#include "testing/testing.h"

namespace veltrano::precise {
namespace {

namespace fs = std::filesystem;

// A match of at least 75 % at a time within [from, to].
void expect_found_between(const NccResult& r, double from, double to) {
  EXPECT_TRUE(r.matched);
  EXPECT_GE(r.conf, 75.0);
  ASSERT_TRUE(r.ts.has_value());
  EXPECT_GE(*r.ts, from);
  EXPECT_LE(*r.ts, to);
}

TEST(MatchImagesEndToEnd, FindsShownImagesAndRemembersVerdicts) {
  scantest::ScratchHome home;
  // Shown at about the 1.1 correlation scale (357 x 268 in 1280-wide frames)
  // from 1 to 3.5 s, and at 100 % in the centre from 4.5 to 6.5 s.
  const fs::path scaled = scantest::write_png(home / "scaled.png", scantest::shapes_picture(400, 300, 41));
  const fs::path centred = scantest::write_png(home / "centred.png", scantest::shapes_picture(480, 360, 42));
  const fs::path unrelated = scantest::write_png(home / "unrelated.png", scantest::shapes_picture(400, 300, 43));
  const fs::path plain = scantest::write_png(home / "plain.png", cv::Mat(200, 300, CV_8UC3, cv::Scalar(40, 90, 160)));
  const fs::path video = home / "final.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=25:d=7", "-loop", "1", "-i",
                       scaled.string(), "-loop", "1", "-i", centred.string(), "-filter_complex",
                       "[1:v]scale=360:270[a];[0:v][a]overlay=200:150:enable='between(t,1,3.5)'[v1];"
                       "[v1][2:v]overlay=400:180:enable='between(t,4.5,6.5)'",
                       "-t", "7", "-c:v", "libx264", "-pix_fmt", "yuv420p", video.string()});

  const std::vector<fs::path> paths = {scaled, plain, centred, unrelated};
  const auto first = match_images_ncc_batch(paths, video);
  ASSERT_EQ(first.size(), 4u);

  const NccResult& a = first.at(scaled);
  expect_found_between(a, 1.0, 3.5);
  ASSERT_NE(a.frame, nullptr);
  EXPECT_EQ(a.frame->height(), 720);

  const NccResult& b = first.at(centred);
  expect_found_between(b, 4.5, 6.5);

  EXPECT_FALSE(first.at(unrelated).matched);
  EXPECT_LT(first.at(unrelated).conf, 75.0);
  EXPECT_FALSE(first.at(plain).matched);
  EXPECT_EQ(first.at(plain).conf, 0.0);
  EXPECT_FALSE(first.at(plain).ts.has_value());

  // Second call: every verdict comes from the result cache; an ffmpeg that
  // fails is first on PATH and is never run.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  testing::write_stub_tool(bin, "ffmpeg", "exit 1");
  testing::PathPrepend path(bin);
  const auto second = match_images_ncc_batch(paths, video);
  EXPECT_TRUE(testing::read_stub_calls(bin, "ffmpeg").empty());
  for (const fs::path& p : paths) {
    EXPECT_EQ(second.at(p).matched, first.at(p).matched) << p;
    EXPECT_EQ(second.at(p).conf, first.at(p).conf) << p;
    EXPECT_EQ(second.at(p).ts, first.at(p).ts) << p;
    EXPECT_EQ(second.at(p).frame != nullptr, first.at(p).frame != nullptr) << p;
  }
}

// Loops of links at the paths of both caches' entries are misses: the pass
// still searches the video and finds the image, and stores its verdict.
TEST(MatchImagesEndToEnd, LoopsOfLinksInTheCachesAreMisses) {
  scantest::ScratchHome home;
  const fs::path shown = scantest::write_png(home / "shown.png", scantest::shapes_picture(480, 360, 42));
  const fs::path video = home / "final.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=25:d=3", "-loop", "1", "-i",
                       shown.string(), "-filter_complex",
                       "[0:v][1:v]overlay=400:180:enable='between(t,1,2.5)'", "-t", "3", "-c:v",
                       "libx264", "-pix_fmt", "yuv420p", video.string()});
  const auto loop = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::create_symlink(p.filename(), p);
  };
  const fs::path cache = detail::CACHE_DIR();
  loop(cache / "frames" / detail::video_frame_key(video, 1.0, 720) / "manifest.json");
  const std::string key = detail::result_key(video, shown);
  loop(cache / "results" / (key + ".json"));
  loop(cache / "results" / (key + "_frame.jpg"));

  const auto r = match_images_ncc_batch({shown}, video);
  const NccResult& v = r.at(shown);
  expect_found_between(v, 1.0, 2.5);
  const std::optional<NccResult> stored = detail::load_result_cache(key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->conf, v.conf);
  EXPECT_NE(stored->frame, nullptr);
}

}  // namespace
}  // namespace veltrano::precise

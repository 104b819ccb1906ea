// Scene grabs of the final video started while its scene pass still runs
// (extract_final_video_frames). A scene time that no fixed-rate frame can
// rule out is grabbed as soon as the pass reports it; the merge later takes
// the outcome when its rule reaches that time and ignores it otherwise, so
// the result is the same as grabbing every time after both passes.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"

namespace veltrano::media::detail {

// What one scene grab gave: the frame (null when ffmpeg wrote no file) or the
// error it ended with.
struct GrabOutcome {
  image::ImagePtr frame;
  std::exception_ptr error;
};

// The scene grab's file name for time `t`: "scene_<t, three decimals>.jpg".
std::string scene_file_name(double t);

// True when some fixed-rate frame k / fps with 0 <= k < `count` (any k >= 0
// when `count` is none) lies closer than 0.5 / fps to `t`.
bool near_fixed_frame(double t, double fps, std::optional<std::size_t> count);

class EarlySceneGrabs {
 public:
  // Grabs from `video` into `folder`, at most `limit` at a time; a grab whose
  // ffmpeg fails (FailureRule::AnyFault) ends with a ToolFailure.
  EarlySceneGrabs(std::filesystem::path video, std::filesystem::path folder, double fps, std::size_t limit);
  // Drops the queued grabs and waits for the running ones.
  ~EarlySceneGrabs();
  EarlySceneGrabs(const EarlySceneGrabs&) = delete;
  EarlySceneGrabs& operator=(const EarlySceneGrabs&) = delete;

  // Takes a scene time as the pass reports it (any thread). The time is
  // grabbed now when no fixed-rate frame can lie within the window, no other
  // reported time lies within it and no other grab writes the same file.
  // When no worker thread can be started it stays queued: a time that no
  // grab took has no outcome in finish(), and the merge grabs it itself.
  void offer(double t);

  // The number of fixed-rate frames, once their pass has ended: times held
  // back only because a later frame might exist are looked at again.
  void set_fixed_count(std::size_t count);

  // Drops the queued grabs, waits for the running ones and returns the
  // outcome of every grab that ran, by time. Never throws the grabs' errors.
  std::map<double, GrabOutcome> finish();

 private:
  void consider(double t);  // mutex held
  void work();

  const std::filesystem::path video_;
  const std::filesystem::path folder_;
  const double fps_;
  const std::size_t limit_;

  std::mutex mutex_;
  std::optional<std::size_t> fixed_count_;
  std::set<double> held_back_;         // may lie near a fixed-rate frame not known yet
  std::set<double> seen_;              // reported times clear of every fixed-rate frame
  std::set<std::string> names_;        // file names of those times
  std::vector<double> queue_;          // to grab, oldest first
  std::size_t queue_next_ = 0;
  std::size_t workers_ = 0;            // worker threads taking from the queue
  bool stopped_ = false;
  std::map<double, GrabOutcome> done_;
  std::vector<std::jthread> threads_;
};

}  // namespace veltrano::media::detail

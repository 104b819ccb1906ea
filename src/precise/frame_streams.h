// Frame streams: lazy, single-pass sequences of (timestamp, image) pairs in
// ascending time, each made by one ffmpeg run into its own temporary folder.
// Used by the scans: the serial whole-video scan (iter_frames), the one-frame
// grab (iter_segment), the fine re-scan (window_frames, whose frames are
// scored side by side); the threaded scan runs iter_frames' argument list
// itself (iter_frames_argv, run_frame_ffmpeg, list_frame_files) to fill the
// frame cache.
//
// Nothing happens when a stream is made: the first next() creates the folder,
// runs ffmpeg to completion (stdin /dev/null, stdout and stderr the program's
// own, "-loglevel error") and lists the frame files. The folder is removed when
// the stream ends, fails, is closed or is destroyed. A stream is used by one
// thread; streams share nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/image.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace veltrano::precise::detail {

// One pair of a frame stream: seconds from the start of the video (t0 + k /
// fps, never a time read from the video) and the frame decoded into memory
// (RGB as the image library gives it).
struct Frame {
  double ts = 0.0;
  image::ImagePtr image;
};

// ffmpeg ended with a non-zero status or by a signal; the message carries the
// status (or the signal) and the argument list.
class FrameStreamError : public std::runtime_error {
 public:
  FrameStreamError(const util::ProcessResult& ending, std::vector<std::string> argv);
  int exit_status() const { return exit_status_; }  // -1 after a signal
  int term_signal() const { return term_signal_; }  // 0 when it exited
  // True when ffmpeg was stopped (media::FailureRule::Stopped: a signal, or
  // its status after one) rather than failing on the video.
  bool stopped() const;
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  int exit_status_;
  int term_signal_;
  std::vector<std::string> argv_;
};

// The file pattern ffmpeg writes frames under, inside the stream's folder.
inline constexpr const char* FRAME_FILE_PATTERN = "f_%06d.jpg";

// The frames of one ffmpeg run, kept as JPEG files in a temporary folder of
// their own (removed with the object), or frames held in memory; read in any
// order, by several threads at once. Frame k is stamped t0 + k / fps (frames
// held in memory keep their own times).
class DecodedFrames {
 public:
  // Builds the ffmpeg argument list for a given output pattern.
  using ArgvBuilder = std::function<std::vector<std::string>(const std::string& out_pattern)>;

  // Runs ffmpeg to completion into a fresh folder and lists the frame files.
  // Throws std::system_error when ffmpeg cannot be started and
  // FrameStreamError when it exits non-zero (the folder is removed).
  static DecodedFrames decode(const ArgvBuilder& build_argv, double t0, double fps);
  // Frames already in memory; runs nothing.
  explicit DecodedFrames(std::vector<Frame> frames);

  DecodedFrames(DecodedFrames&&) noexcept;
  DecodedFrames& operator=(DecodedFrames&&) noexcept;
  ~DecodedFrames();

  std::size_t size() const;
  // Frame k, decoded afresh from its file (or the frame held). Throws
  // image::ImageError when the file cannot be decoded.
  Frame frame(std::size_t k) const;

 private:
  DecodedFrames() = default;

  std::unique_ptr<util::TempDir> dir_;
  std::vector<std::filesystem::path> files_;
  std::vector<Frame> frames_;
  double t0_ = 0.0;
  double fps_ = 1.0;
};

class FrameStream {
 public:
  using ArgvBuilder = DecodedFrames::ArgvBuilder;

  // A stream whose pair k is (t0 + k / fps, k-th frame file in name order).
  FrameStream(ArgvBuilder build_argv, double t0, double fps);
  // A stream over frames already in memory (for callers and tests that have
  // their frames at hand); runs nothing.
  static FrameStream from_frames(std::vector<Frame> frames);

  FrameStream(FrameStream&&) noexcept;
  FrameStream& operator=(FrameStream&&) noexcept;
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;
  ~FrameStream();

  // The next pair, or none at the end (again none on every later call).
  // Throws std::system_error when ffmpeg cannot be started, FrameStreamError
  // when it exits non-zero, image::ImageError when a frame file cannot be
  // decoded; any error removes the folder and ends the stream.
  std::optional<Frame> next();

  // Ends the stream now and removes its folder (idempotent).
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole video at `fps`, `height` pixels high; t0 = 0.
FrameStream iter_frames(const std::filesystem::path& video_path, double fps, int height);

// `t_duration` seconds from `t_start` (seeking to max(0, t_start - 5) before
// the input and the rest after it); t0 = t_start.
FrameStream iter_segment(const std::filesystem::path& video_path, double t_start,
                         double t_duration, double fps, int height);

// 2 x `window` seconds from max(0, center - window); t0 is that start.
FrameStream iter_window(const std::filesystem::path& video_path, double center, double window,
                        double fps, int height);

// The frames of iter_window's stretch, decoded at once (one ffmpeg run), for
// callers that score them side by side. Throws as DecodedFrames::decode.
DecodedFrames window_frames(const std::filesystem::path& video_path, double center, double window,
                            double fps, int height);

// "fps=<fps>,scale=-2:<height>" with the shortest number texts.
std::string frame_filter(double fps, int height);

// The exact ffmpeg argument lists of the three streams (argv[0] is FFMPEG()),
// writing to `out_pattern`. The video path goes through util::media_input_arg.
std::vector<std::string> iter_frames_argv(const std::filesystem::path& video_path, double fps,
                                          int height, const std::string& out_pattern);
std::vector<std::string> iter_segment_argv(const std::filesystem::path& video_path, double t_start,
                                           double t_duration, double fps, int height,
                                           const std::string& out_pattern);
std::vector<std::string> iter_window_argv(const std::filesystem::path& video_path, double center,
                                          double window, double fps, int height,
                                          const std::string& out_pattern);

// Runs a frame-writing ffmpeg from `argv` (stdin /dev/null, stdout/stderr
// inherited, no time limit). Throws std::system_error when it cannot be
// started and FrameStreamError when it exits non-zero or is ended by a signal.
void run_frame_ffmpeg(const std::vector<std::string>& argv);

// The files of `dir` named f_*.jpg, sorted by name with letter case ignored.
// Throws std::filesystem::filesystem_error when the folder cannot be read.
std::vector<std::filesystem::path> list_frame_files(const std::filesystem::path& dir);

}  // namespace veltrano::precise::detail

/*
 * Turns a stretch of video into timestamped images by having ffmpeg write numbered JPEG files into
 * a temporary folder and decoding them one at a time. The argument-list builders describe the
 * stretch, DecodedFrames runs ffmpeg and owns the folder, and FrameStream wraps it to delay that
 * run until the first next() and to end itself at the last frame or on an error. Timestamps are
 * computed from a start time and the rate, so the start given to a stream must agree with the seek
 * in its argument list.
 */
#include "precise/frame_streams.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "media/ff.h"
#include "media/tool_run.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace veltrano::precise::detail {
namespace {

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string join_argv(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The signal is tested first because a signalled process has no exit status of its own to report.
std::string ending_text(const util::ProcessResult& ending) {
  if (ending.term_signal != 0) {
    return "ffmpeg " + media::signal_ending(ending.term_signal);
  }
  return "ffmpeg exited with status " + std::to_string(ending.exit_code);
}

}  // namespace

// The base class is initialised before the members, so the message reads argv before argv_ moves
// it away.
FrameStreamError::FrameStreamError(const util::ProcessResult& ending, std::vector<std::string> argv)
    : std::runtime_error(ending_text(ending) + ": " + join_argv(argv)),
      exit_status_(ending.exit_code),
      term_signal_(ending.term_signal),
      argv_(std::move(argv)) {}

// Rebuilds a result from the two stored numbers so that the shared media rule makes the decision.
bool FrameStreamError::stopped() const {
  util::ProcessResult ending;
  ending.exit_code = exit_status_;
  ending.term_signal = term_signal_;
  return media::is_failure(ending, media::FailureRule::Stopped);
}

DecodedFrames DecodedFrames::decode(const ArgvBuilder& build_argv, double t0, double fps) {
  DecodedFrames out;
  // The object owns the folder before ffmpeg starts, so an exception from the run or the listing
  // removes it while unwinding.
  out.dir_ = std::make_unique<util::TempDir>("veltrano_frames_");
  const std::string pattern = (out.dir_->path() / FRAME_FILE_PATTERN).string();
  run_frame_ffmpeg(build_argv(pattern));
  out.files_ = list_frame_files(out.dir_->path());
  out.t0_ = t0;
  out.fps_ = fps;
  return out;
}

DecodedFrames::DecodedFrames(std::vector<Frame> frames) : frames_(std::move(frames)) {}

DecodedFrames::DecodedFrames(DecodedFrames&&) noexcept = default;
DecodedFrames& DecodedFrames::operator=(DecodedFrames&&) noexcept = default;
DecodedFrames::~DecodedFrames() = default;

// A non-null dir_ marks frames kept as files; without it the frames are those held in memory.
std::size_t DecodedFrames::size() const { return dir_ ? files_.size() : frames_.size(); }

Frame DecodedFrames::frame(std::size_t k) const {
  if (!dir_) return frames_.at(k);
  // The time depends only on k: with t0 = 12 and fps = 4, frame 3 is stamped 12.75. An index past
  // the end throws std::out_of_range from at().
  return Frame{t0_ + static_cast<double>(k) / fps_, image::decode_image(files_.at(k))};
}

// The phase moves from Created to Running to Ended and never back. While it is Running, frames
// holds a value, which next() relies on when it dereferences it.
struct FrameStream::State {
  enum class Phase { Created, Running, Ended };
  Phase phase = Phase::Created;
  ArgvBuilder build_argv;  // empty for an in-memory stream
  double t0 = 0.0;
  double fps = 1.0;
  std::optional<DecodedFrames> frames;
  std::size_t index = 0;

  void end() {
    phase = Phase::Ended;
    frames.reset();  // removes the folder with everything in it
  }
};

FrameStream::FrameStream(ArgvBuilder build_argv, double t0, double fps)
    : state_(std::make_unique<State>()) {
  state_->build_argv = std::move(build_argv);
  state_->t0 = t0;
  state_->fps = fps;
}

FrameStream FrameStream::from_frames(std::vector<Frame> frames) {
  FrameStream stream(ArgvBuilder{}, 0.0, 1.0);
  stream.state_->frames.emplace(std::move(frames));
  // Starting in Running makes next() skip the decode step, so the empty builder is never called.
  stream.state_->phase = State::Phase::Running;
  return stream;
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// State type.
FrameStream::FrameStream(FrameStream&&) noexcept = default;
FrameStream& FrameStream::operator=(FrameStream&&) noexcept = default;
FrameStream::~FrameStream() = default;

std::optional<Frame> FrameStream::next() {
  // A moved-from stream has no state and behaves like one that has ended.
  if (!state_) return std::nullopt;
  State& s = *state_;
  if (s.phase == State::Phase::Ended) return std::nullopt;
  try {
    if (s.phase == State::Phase::Created) {
      s.frames = DecodedFrames::decode(s.build_argv, s.t0, s.fps);
      s.phase = State::Phase::Running;
    }
    // The end is noticed on the call after the last frame, so the folder outlives the last pair
    // until then or until close() or destruction.
    if (s.index >= s.frames->size()) {
      s.end();
      return std::nullopt;
    }
    Frame f = s.frames->frame(s.index);
    ++s.index;
    return f;
  } catch (...) {
    // Ending before rethrowing means a later next() returns none instead of running ffmpeg again
    // or retrying the bad frame.
    s.end();
    throw;
  }
}

void FrameStream::close() {
  if (state_) state_->end();
}

FrameStream iter_frames(const std::filesystem::path& video_path, double fps, int height) {
  // The captures are copies because the builder runs at the first next(), when the caller's path
  // may already be gone.
  return FrameStream(
      [=](const std::string& out) { return iter_frames_argv(video_path, fps, height, out); }, 0.0,
      fps);
}

FrameStream iter_segment(const std::filesystem::path& video_path, double t_start,
                         double t_duration, double fps, int height) {
  return FrameStream(
      [=](const std::string& out) {
        return iter_segment_argv(video_path, t_start, t_duration, fps, height, out);
      },
      t_start, fps);
}

FrameStream iter_window(const std::filesystem::path& video_path, double center, double window,
                        double fps, int height) {
  // Repeats the clamp in iter_window_argv so that the first stamp equals the position ffmpeg seeks
  // to.
  const double t_start = std::max(0.0, center - window);
  return FrameStream(
      [=](const std::string& out) {
        return iter_window_argv(video_path, center, window, fps, height, out);
      },
      t_start, fps);
}

DecodedFrames window_frames(const std::filesystem::path& video_path, double center, double window,
                            double fps, int height) {
  // Unlike in the streams, the builder is called before this returns, so ffmpeg's errors reach the
  // caller here.
  return DecodedFrames::decode(
      [=](const std::string& out) {
        return iter_window_argv(video_path, center, window, fps, height, out);
      },
      std::max(0.0, center - window), fps);
}

std::string frame_filter(double fps, int height) {
  // A width of -2 lets ffmpeg keep the aspect ratio and round the width to an even number.
  return "fps=" + util::shortest(fps) + ",scale=-2:" + std::to_string(height);
}

std::vector<std::string> iter_frames_argv(const std::filesystem::path& video_path, double fps,
                                          int height, const std::string& out_pattern) {
  return {media::FFMPEG(), "-i",        util::media_input_arg(video_path),
          "-vf",           frame_filter(fps, height),
          "-q:v",          "2",         out_pattern,
          "-y",            "-loglevel", "error"};
}

std::vector<std::string> iter_segment_argv(const std::filesystem::path& video_path, double t_start,
                                           double t_duration, double fps, int height,
                                           const std::string& out_pattern) {
  // The seek is split in two: a quick jump before the input, then up to 5 seconds decoded and
  // dropped after it. A t_start of 12 gives 7 and 5; a t_start of 3 gives 0 and 3.
  const double pre_seek = std::max(0.0, t_start - 5.0);
  const double post_seek = t_start - pre_seek;
  return {media::FFMPEG(),
          "-ss",
          util::shortest(pre_seek),
          "-i",
          util::media_input_arg(video_path),
          "-ss",
          util::shortest(post_seek),
          "-t",
          util::shortest(t_duration),
          "-vf",
          frame_filter(fps, height),
          "-q:v",
          "2",
          out_pattern,
          "-y",
          "-loglevel",
          "error"};
}

std::vector<std::string> iter_window_argv(const std::filesystem::path& video_path, double center,
                                          double window, double fps, int height,
                                          const std::string& out_pattern) {
  // Clamping moves the start but not the length: center 0.3 with window 0.5 reads 1.0 second from
  // 0, so it runs to 1.0 and not to 0.8.
  const double t_start = std::max(0.0, center - window);
  return {media::FFMPEG(),
          "-ss",
          util::shortest(t_start),
          "-i",
          util::media_input_arg(video_path),
          "-t",
          util::shortest(window * 2.0),
          "-vf",
          frame_filter(fps, height),
          "-q:v",
          "1",
          out_pattern,
          "-y",
          "-loglevel",
          "error"};
}

void run_frame_ffmpeg(const std::vector<std::string>& argv) {
  util::ProcessOptions options;
  options.stdout_mode = util::Stream::Inherit;
  options.stderr_mode = util::Stream::Inherit;
  const util::ProcessResult result = media::run_tool(argv, options);
  // A signalled run is caught by this test too, as its exit code is -1.
  if (result.exit_code != 0) throw FrameStreamError(result, argv);
}

std::vector<std::filesystem::path> list_frame_files(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::filesystem::path>> named;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Six characters is the length of "f_" plus ".jpg". Testing the size first keeps size() - 4
    // from wrapping around on a shorter name.
    if (name.size() >= 6 && name.rfind("f_", 0) == 0 &&
        name.compare(name.size() - 4, 4, ".jpg") == 0) {
      // The lowered name serves only as the sort key; the path keeps its real spelling for opening
      // the file.
      named.emplace_back(lower(name), entry.path());
    }
  }
  // Directory iteration has no defined order, and a file's position here becomes its k and so its
  // timestamp. Zero padding makes text order match frame order: f_000002.jpg comes before
  // f_000010.jpg.
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> out;
  out.reserve(named.size());
  for (auto& n : named) out.push_back(std::move(n.second));
  return out;
}

}  // namespace veltrano::precise::detail

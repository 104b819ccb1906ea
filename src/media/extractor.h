// Source listing and frame extraction: which files of a source folder take
// part in a check, the sampled frames of each source file and of the final
// video. Called by both front ends. Implemented in source_listing.cc,
// source_frames.cc and final_frames.cc.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "media/frame_sample.h"
#include "media/tool_run.h"

namespace veltrano::media {

extern const std::set<std::string> IMAGE_EXTS;
extern const std::set<std::string> VIDEO_EXTS;

// Suffix tests on the path's text only (the file need not exist).
bool is_image(const std::filesystem::path& path);
bool is_video(const std::filesystem::path& path);

// Every still image and video below `folder`, in path order (component by
// component, case ignored); empty when the folder cannot be read.
std::vector<std::filesystem::path> scan_source_folder(const std::filesystem::path& folder);

// The still-image variants, the source video's grabs, or an empty list.
// Throws for an undecodable still image, ToolNotStarted when the video's
// ffprobe or an ffmpeg grab cannot be started, and ToolFailure when one was
// stopped (FailureRule::Stopped).
std::vector<FrameSample> extract_source_frames(const std::filesystem::path& path, int num_frames = 8);

// The duration in seconds from ffprobe; throws ToolNotStarted when ffprobe
// cannot be started, ToolFailure when it was stopped (FailureRule::Stopped),
// else std::runtime_error "Could not read duration from <path>" when its
// output cannot be read.
double get_video_duration(const std::filesystem::path& path);

// The final video's frames were cut short: one of its ffmpeg runs (the
// fixed-rate pass, the scene pass, a scene grab) failed under
// FailureRule::AnyFault while at least one frame was read. The message is
// that run's failure_message, the first failure in the order fixed-rate pass,
// scene pass, scene grabs by time; frames_read() is the number of frames read.
class FinalVideoCutShort : public ToolFailure {
 public:
  FinalVideoCutShort(const std::string& message, std::size_t frames_read)
      : ToolFailure(message), frames_read_(frames_read) {}
  std::size_t frames_read() const { return frames_read_; }

 private:
  std::size_t frames_read_;
};

// One frame every 1/fps seconds plus the scene changes, sorted by time.
// Throws when ffmpeg cannot be started or a frame file of a pass that ended
// well cannot be decoded, and FinalVideoCutShort when a run failed after
// frames were read. A video that gives no frame at all is an empty list, how
// ever its runs ended. `fps` must be positive.
std::vector<FrameSample> extract_final_video_frames(const std::filesystem::path& path, double fps = 1.0);

// What both front ends say when the final video gave no frame at all (an
// empty file, random bytes, a text file with a video suffix): nothing can be
// checked against it. "no frame could be read from " + the path in its
// normal form.
std::string no_frame_message(const std::filesystem::path& video);

namespace detail {

// The listing order: true when `a` sorts before `b`. Both texts are
// lower-cased (Unicode, whatever the process locale) and split at "/"; parts
// are compared by character code, a path whose parts begin the other's comes
// first, and paths equal after lower-casing are ordered by their exact text.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// `text` lower-cased code point by code point by the Unicode mapping; bytes
// that are not valid UTF-8 are kept as they are.
std::string lower_utf8(const std::string& text);

// Up to `num_frames` grabs at evenly spaced times, ascending; empty when the
// duration cannot be read or is not positive. Throws ToolNotStarted when
// ffprobe or ffmpeg cannot be started, ToolFailure when a run was stopped, and
// when a written frame cannot be decoded.
std::vector<FrameSample> extract_video_source_frames(const std::filesystem::path& path, int num_frames);

// The whole image, its centred 16:9 and 4:3 crops and, when bars were found,
// the image without them, each fitted into 320 x 320. Throws image::ImageError
// when the file cannot be decoded.
std::vector<FrameSample> extract_image_crops(const std::filesystem::path& path);

// The centred crop box of a `width` x `height` image with the width-to-height
// ratio `target_ratio` (may be zero pixels wide or high for tiny images).
image::Box center_crop_box(int width, int height, double target_ratio);

// The centred crop of `img` to `target_ratio`; null when it would be empty.
image::ImagePtr center_crop(const image::Image& img, double target_ratio);

// Distinct times (ascending) of the frames that ffmpeg's scene detector
// selects at `threshold`. `on_time`, when given, is called with each time as
// ffmpeg reports it, while it runs (repeats and any order possible).
// `failure`, when given, receives the run's failure message under
// FailureRule::AnyFault (none when it ended well); the times read before it
// are returned all the same. Throws std::system_error when ffmpeg cannot start.
std::vector<double> get_scene_timestamps(const std::filesystem::path& path, double threshold = 0.3,
                                         const std::function<void(double)>& on_time = {},
                                         std::optional<std::string>* failure = nullptr);

// The "pts_time:" values of ffmpeg's showinfo output, distinct and ascending;
// runs that are not numbers are skipped. Lines end at "\n", "\r" or "\r\n".
std::vector<double> parse_scene_times(const std::string& text);

// The number after the first "pts_time:" of one line that is followed by a
// non-space run; none when there is no such run or it is not a number.
std::optional<double> scene_time_of_line(std::string_view line);

// The fixed-rate frame files "fps_<number>.jpg" of `folder`, in frame-number
// order.
std::vector<std::filesystem::path> fps_frame_files(const std::filesystem::path& folder);

}  // namespace detail

}  // namespace veltrano::media

// Source listing and frame extraction: which files of a source folder take
// part in a check, the sampled frames of each source file and of the final
// video. Called by both front ends.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "media/frame_sample.h"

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
// Throws for an undecodable still image or an ffmpeg that cannot be started.
std::vector<FrameSample> extract_source_frames(const std::filesystem::path& path, int num_frames = 8);

// The duration in seconds from ffprobe; throws std::runtime_error
// "Could not read duration from <path>" when its output cannot be read.
double get_video_duration(const std::filesystem::path& path);

// One frame every 1/fps seconds plus the scene changes, sorted by time.
// Throws when ffmpeg cannot be started or a frame file cannot be decoded.
std::vector<FrameSample> extract_final_video_frames(const std::filesystem::path& path, double fps = 1.0);

}  // namespace veltrano::media

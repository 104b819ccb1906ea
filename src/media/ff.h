// The FFmpeg programs' paths, resolved once per process (thread-safe): the
// program beside the executable when present, else the bare name for PATH.
// Every ffmpeg/ffprobe run of the system takes its program from here.
#pragma once

#include <string>

namespace veltrano::media {

const std::string& FFMPEG();
const std::string& FFPROBE();

}  // namespace veltrano::media

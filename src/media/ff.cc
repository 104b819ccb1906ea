#include "media/ff.h"

#include "platform/platform.h"

namespace veltrano::media {
namespace {

struct ToolPaths {
  std::string ffmpeg;
  std::string ffprobe;
};

// Both paths are looked up together, ffmpeg first, the first time either is
// needed; the function-local static makes that one resolution thread-safe.
const ToolPaths& tool_paths() {
  static const ToolPaths paths = [] {
    ToolPaths p;
    p.ffmpeg = platform::find_tool("ffmpeg");
    p.ffprobe = platform::find_tool("ffprobe");
    return p;
  }();
  return paths;
}

}  // namespace

const std::string& FFMPEG() { return tool_paths().ffmpeg; }

const std::string& FFPROBE() { return tool_paths().ffprobe; }

}  // namespace veltrano::media

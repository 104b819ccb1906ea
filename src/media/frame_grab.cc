/*
 * Builds one ffmpeg command line, runs it to its end with both output streams discarded, then
 * settles the outcome in a fixed order: the run's failure, the file's existence, its decoding.
 */
#include "media/frame_grab.h"

#include <string>
#include <system_error>
#include <vector>

#include "media/ff.h"
#include "util/number_text.h"
#include "util/process.h"

namespace veltrano::media::detail {

image::ImagePtr grab_frame(const std::filesystem::path& video, double time, const std::filesystem::path& out,
                           bool best_quality, FailureRule rule) {
  // "-ss" stands before "-i", so ffmpeg seeks in the input instead of decoding everything up to
  // `time`.
  std::vector<std::string> argv = {FFMPEG(), "-ss", util::shortest(time), "-i", util::media_input_arg(video),
                                   "-vframes", "1"};
  if (best_quality) {
    argv.insert(argv.end(), {"-q:v", "2"});
  }
  argv.insert(argv.end(), {"-vf", "scale=320:-1", util::media_input_arg(out), "-y"});

  util::ProcessOptions options;
  options.stdout_mode = util::Stream::Discard;
  options.stderr_mode = util::Stream::Discard;
  const util::ProcessResult run = run_tool(argv, options);
  std::error_code ec;
  if (const std::optional<std::string> failure = run_failure(run, rule, "ffmpeg", video)) {
    // Whatever it left is no frame, and no later grab into that name may find it.
    std::filesystem::remove(out, ec);
    throw ToolFailure(*failure);
  }
  // A run that `rule` accepts may still have written nothing, as for a time past the last frame.
  if (!std::filesystem::exists(out, ec)) return nullptr;
  image::ImagePtr frame = image::decode_image(out);
  std::filesystem::remove(out, ec);
  return frame;
}

}  // namespace veltrano::media::detail

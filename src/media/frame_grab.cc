#include "media/frame_grab.h"

#include <system_error>
#include <vector>

#include "media/ff.h"
#include "util/number_text.h"
#include "util/process.h"

namespace veltrano::media::detail {

image::ImagePtr grab_frame(const std::string& input_arg, double time, const std::filesystem::path& out,
                           bool best_quality) {
  std::vector<std::string> argv = {FFMPEG(), "-ss", util::shortest(time), "-i", input_arg, "-vframes", "1"};
  if (best_quality) {
    argv.insert(argv.end(), {"-q:v", "2"});
  }
  argv.insert(argv.end(), {"-vf", "scale=320:-1", util::media_input_arg(out), "-y"});

  util::ProcessOptions options;
  options.stdout_mode = util::Stream::Discard;
  options.stderr_mode = util::Stream::Discard;
  util::run_process(argv, options);

  std::error_code ec;
  if (!std::filesystem::exists(out, ec)) return nullptr;
  image::ImagePtr frame = image::decode_image(out);
  std::filesystem::remove(out, ec);
  return frame;
}

}  // namespace veltrano::media::detail

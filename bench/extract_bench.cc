// Wall time of the final-video extraction against one plain decode of the
// same 60 s 1080p30 H.264 video (made with lavfi), over five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "media/extractor.h"
#include "media/ff.h"
#include "testing/testing.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, which never jumps when the system time is adjusted, and returns the
// elapsed time as fractional seconds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace veltrano;
  util::TempDir folder("veltrano_bench_");
  const std::filesystem::path video = folder.path() / "final.mp4";
  std::printf("making %s ...\n", video.c_str());
  // testsrc2 with full-frame colour boxes: hard cuts at 20.5 s, 30 s, 45.5 s and 50.5 s.
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60", "-vf",
                       "drawbox=x=0:y=0:w=iw:h=ih:color=red:t=fill:enable='between(t,20.5,30)',"
                       "drawbox=x=0:y=0:w=iw:h=ih:color=blue:t=fill:enable='between(t,45.5,50.5)'",
                       "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", video.string()});

  // One set of options serves the plain decode and both bare passes, so ffmpeg's log costs them
  // the same: nothing is kept of it.
  util::ProcessOptions quiet;
  quiet.stdout_mode = util::Stream::Discard;
  quiet.stderr_mode = util::Stream::Discard;

  // The floor: the fixed-rate and scene passes alone, side by side.
  const auto two_passes = [&] {
    // Each call writes its JPEGs into a new folder, so no run finds the frames of an earlier one
    // there.
    util::TempDir frames("veltrano_bench_frames_");
    // The scene pass runs on its own thread while the calling thread waits for the fixed-rate pass
    // below. The time of two_passes is therefore about that of the slower pass, not the sum of
    // both.
    std::thread scene([&] {
      util::run_process({media::FFMPEG(), "-i", video.string(), "-vf", "select='gt(scene,0.3)',showinfo", "-vsync",
                         "vfr", "-f", "null", "-"},
                        quiet);
    });
    util::run_process(
        {media::FFMPEG(), "-i", video.string(), "-vf", "fps=1.0,scale=320:-1", (frames.path() / "fps_%04d.jpg").string(), "-y"},
        quiet);
    // The join must come before the return: the thread uses `quiet` and `video` by reference, and
    // destroying a thread that is still joinable ends the program.
    scene.join();
  };

  std::vector<double> ratios;
  std::vector<double> floors;
  for (int run = 1; run <= 5; ++run) {
    auto start = Clock::now();
    // The decode is timed again in every run, next to what it is compared with, so a slow spell of
    // the machine tends to weigh on both sides of the ratio.
    util::run_process({media::FFMPEG(), "-i", video.string(), "-f", "null", "-"}, quiet);
    const double plain = seconds_since(start);

    start = Clock::now();
    const std::vector<media::FrameSample> frames = media::extract_final_video_frames(video);
    const double extract = seconds_since(start);

    start = Clock::now();
    two_passes();
    const double passes = seconds_since(start);

    // A plain decode of 2.0 s and an extraction of 3.0 s give a ratio of 1.5.
    ratios.push_back(extract / plain);
    floors.push_back(passes / plain);
    std::printf("run %d: plain decode %.2f s, extract_final_video_frames %.2f s (%zu frames), two passes alone %.2f s;"
                " ratio %.2f (passes alone %.2f)\n",
                run, plain, extract, frames.size(), passes, extract / plain, passes / plain);
  }
  // With five runs, index 5 / 2 = 2 is the third smallest value, so one outlying run cannot set
  // the result. The lists are sorted apart, so the two medians may come from different runs.
  std::sort(ratios.begin(), ratios.end());
  std::sort(floors.begin(), floors.end());
  std::printf("median ratio: %.2f (target <= 1.8); two passes alone: %.2f\n", ratios[ratios.size() / 2],
              floors[floors.size() / 2]);
  return 0;
}

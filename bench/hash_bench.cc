// Time to fingerprint every frame that the final-video extraction returns,
// as a share of one plain decode of the same video (target: under 5 %).
//
// Usage: hash_bench [VIDEO]   (without VIDEO a 60 s 1080p30 H.264 test video
// is generated into a temporary folder first)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fingerprint/hasher.h"
#include "media/extractor.h"
#include "media/ff.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace veltrano;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void make_video(const fs::path& out) {
  util::ProcessOptions quiet;
  quiet.stdout_mode = util::Stream::Discard;
  // Captured, unlike stdout, because the failure message below prints it; `-loglevel error` keeps
  // it down to ffmpeg's errors.
  quiet.stderr_mode = util::Stream::Capture;
  const auto result = util::run_process({media::FFMPEG(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                         "-i", "testsrc2=s=1920x1080:r=30:d=60", "-c:v", "libx264", "-preset",
                                         "veryfast", "-pix_fmt", "yuv420p", out.string()},
                                        quiet);
  // Without the video no later figure would mean anything, so a failed ffmpeg run ends the whole
  // program with status 1.
  if (result.exit_code != 0) {
    std::fprintf(stderr, "could not make the test video: %s\n", result.stderr_text.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  util::TempDir dir("veltrano_hash_bench_");
  fs::path video;
  // A video given by the caller may have any length or size; the share printed at the end is then
  // relative to the decode of that video.
  if (argc > 1) {
    video = argv[1];
  } else {
    video = dir.path() / "bench_1080p30_60s.mp4";
    std::printf("generating %s ...\n", video.c_str());
    make_video(video);
  }

  util::ProcessOptions discard;
  discard.stdout_mode = util::Stream::Discard;
  discard.stderr_mode = util::Stream::Discard;
  const auto decode_start = Clock::now();
  // This single decode is the denominator of the share printed at the end. The null muxer drops
  // the decoded frames, so no encoding or file writing is timed.
  util::run_process({media::FFMPEG(), "-i", util::media_input_arg(video), "-f", "null", "-"}, discard);
  const double decode_s = seconds_since(decode_start);

  const auto extract_start = Clock::now();
  // The frames are all held in memory before hashing starts, so the hash passes below time neither
  // ffmpeg nor the extraction.
  const std::vector<media::FrameSample> frames = media::extract_final_video_frames(video, 1.0);
  const double extract_s = seconds_since(extract_start);

  // Best of three passes, so a busy moment of the machine does not count.
  double hash_s = 1e300;
  // Takes one bit from every hash and is printed at the end, so the compiler cannot drop the
  // hashing as unused work. It adds up over all three passes: 20 frames with the bit set give 60.
  std::size_t ones = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto hash_start = Clock::now();
    for (const media::FrameSample& frame : frames) {
      const fingerprint::DualHash h = fingerprint::compute_hash(*frame.image);
      ones += h.phash.bit(0) ? 1 : 0;
    }
    // Keeps the fastest pass; the starting value of 1e300 is larger than any real time, so the
    // first pass replaces it.
    hash_s = std::min(hash_s, seconds_since(hash_start));
  }

  std::printf("frames from extract_final_video_frames: %zu (extraction %.2f s)\n", frames.size(), extract_s);
  // front() on an empty vector is undefined, so the size is printed only when there is a frame.
  if (!frames.empty()) {
    std::printf("frame size: %dx%d\n", frames.front().image->width(), frames.front().image->height());
  }
  std::printf("plain decode (ffmpeg -i FILE -f null -): %.3f s\n", decode_s);
  // Hashing 60 frames in 0.03 s prints 0.500 ms per frame; with no frames the guard avoids a
  // division by zero.
  std::printf("compute_hash over all frames: %.4f s (%.3f ms per frame)\n", hash_s,
              frames.empty() ? 0.0 : hash_s * 1000.0 / static_cast<double>(frames.size()));
  // With 0.03 s of hashing and a decode of 1.5 s, this prints 2.00 %.
  std::printf("hashing as a share of the plain decode: %.2f %% (target < 5 %%)\n", 100.0 * hash_s / decode_s);
  std::printf("(checksum %zu)\n", ones);
  return 0;
}

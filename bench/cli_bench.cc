// The command-line check on the demo set, stage by stage: listing, source
// frames, final-video frames, hashing and matching, precise pass, reports,
// and the whole check through run_cli. Each time is printed with its ratio to
// one plain decode of the final video, measured in the same run.
//
// Usage: cli_bench [SOURCE VIDEO]   (without arguments it makes the demo set)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "fingerprint/hasher.h"
#include "fingerprint/matcher.h"
#include "media/extractor.h"
#include "precise/scan.h"
#include "report/reporter.h"
#include "testing/testing.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace fs = std::filesystem;
using namespace veltrano;

namespace {

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void make_demo_set(const fs::path& dir, fs::path& source, fs::path& video) {
  source = dir / "source";
  video = dir / "final.mp4";
  fs::create_directories(source);
  const std::string size = "640x360";
  auto clip = [&](const std::string& lavfi, const std::string& name) {
    testing::run_ffmpeg({"-f", "lavfi", "-i", lavfi, "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                         (source / name).string()});
  };
  clip("testsrc2=size=" + size + ":rate=25", "clip_intro.mp4");
  clip("mandelbrot=size=" + size + ":rate=25", "clip_fractal.mp4");
  clip("life=size=" + size + ":rate=25:seed=7:ratio=0.3:mold=0", "clip_unused.mp4");
  testing::run_ffmpeg({"-f", "lavfi", "-i", "sierpinski=size=" + size + ":seed=3", "-frames:v", "1",
                       (source / "photo_used.png").string()});
  testing::run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=" + size + ",geq=lum='random(1)*255':cb=128:cr=128",
                       "-frames:v", "1", (source / "photo_unused.png").string()});
  testing::run_ffmpeg({"-i", (source / "clip_intro.mp4").string(), "-loop", "1", "-framerate", "25", "-t", "2", "-i",
                       (source / "photo_used.png").string(), "-i", (source / "clip_fractal.mp4").string(),
                       "-filter_complex",
                       "[0:v]setsar=1[a];[1:v]format=yuv420p,setsar=1[b];[2:v]setsar=1[c];[a][b][c]concat=n=3:v=1[v]",
                       "-map", "[v]", "-c:v", "libx264", "-pix_fmt", "yuv420p", video.string()});
}

// Per-user caches start empty for every measured check.
void fresh_user_dirs(const fs::path& dir) {
  fs::create_directories(dir / "config");
  ::setenv("APPDATA", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  util::TempDir work("cli_bench_");
  fs::path source;
  fs::path video;
  if (argc == 3) {
    source = argv[1];
    video = argv[2];
  } else {
    std::printf("making the demo set...\n");
    make_demo_set(work.path() / "demo", source, video);
  }

  // One plain decode of the final video: the unit of every ratio (best of three).
  double decode = 1e9;
  for (int i = 0; i < 3; ++i) {
    decode = std::min(decode, seconds_of([&] {
      util::ProcessOptions quiet;
      quiet.stdout_mode = util::Stream::Discard;
      quiet.stderr_mode = util::Stream::Discard;
      util::run_process({"ffmpeg", "-nostdin", "-i", util::media_input_arg(video), "-f", "null", "-"}, quiet);
    }));
  }

  // The whole check first, in a child process of its own, so that no cache
  // that the stages below fill (on disk or in memory) serves it.
  const double whole = seconds_of([&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      fresh_user_dirs(work.path() / "user_whole");
      app::CliOptions options{source.string(), {video.string()}, 10, (work.path() / "whole").string()};
      std::ostringstream sink_out;
      std::ostringstream sink_err;
      ::_exit(app::run_cli(options, sink_out, sink_err));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  });

  fresh_user_dirs(work.path() / "user_stages");
  std::vector<fs::path> files;
  std::vector<media::FrameSample> video_frames;
  std::map<fs::path, std::vector<media::FrameSample>> source_frames;
  std::vector<fingerprint::MatchResult> results;
  std::map<std::string, double> t;

  t["listing"] = seconds_of([&] { files = media::scan_source_folder(source); });
  t["source frames"] = seconds_of([&] {
    for (const auto& f : files) {
      try {
        source_frames[f] = media::extract_source_frames(f);
      } catch (const std::exception&) {
      }
    }
  });
  t["final-video frames"] = seconds_of([&] { video_frames = media::extract_final_video_frames(video, 1.0); });
  t["hashing and matching"] = seconds_of([&] {
    std::vector<fingerprint::VideoHash> video_hashes;
    for (const auto& fr : video_frames) {
      video_hashes.push_back({fingerprint::compute_hash(*fr.image), fr.timestamp.value_or(0.0), fr.image});
    }
    for (const auto& f : files) {
      const auto& frames = source_frames[f];
      if (frames.empty()) continue;
      std::vector<fingerprint::SourceHash> hashes;
      for (const auto& fr : frames) hashes.push_back({fingerprint::compute_hash(*fr.image), fr.timestamp});
      auto v = fingerprint::match_source_to_video(hashes, video_hashes, 10);
      results.push_back({f, media::is_image(f) ? "image" : "video", v.matched, v.confidence, v.timestamps,
                         v.best_frame, v.best_frame_ts, frames.front().image});
    }
  });
  std::vector<fs::path> unmatched;
  for (const auto& r : results) {
    if (!r.matched && r.file_type == "image") unmatched.push_back(r.source_path);
  }
  t["precise pass"] = seconds_of([&] {
    if (!unmatched.empty()) precise::match_images_ncc_batch(unmatched, video);
  });
  t["reports"] = seconds_of([&] {
    report::write_txt_report(results, work.path() / "bench_report.txt");
    report::write_excel_report(results, work.path() / "bench_report.xlsx");
  });

  std::printf("demo set: %zu source files, %zu final-video frames, %zu unmatched still image(s)\n", files.size(),
              video_frames.size(), unmatched.size());
  std::printf("%-34s %9.3f s   1.00 x\n", "plain decode of the final video", decode);
  double all_but_precise = 0;
  for (const char* stage :
       {"listing", "source frames", "final-video frames", "hashing and matching", "precise pass", "reports"}) {
    std::printf("%-34s %9.3f s  %5.2f x\n", stage, t[stage], t[stage] / decode);
    if (std::string(stage) != "precise pass") all_but_precise += t[stage];
  }
  std::printf("%-34s %9.3f s  %5.2f x\n", "all stages but the precise pass", all_but_precise,
              all_but_precise / decode);
  std::printf("%-34s %9.3f s  %5.2f x\n", "whole check (run_cli)", whole, whole / decode);
  return 0;
}

// The command-line check on the demo set (the media of `make demo`), stage by
// stage: listing, source frames (one at a time, and prefetched as the check
// takes them), final-video frames (alone, and beside the sources' prefetch as
// the check runs them), hashing and matching, precise pass, reports, and the
// whole check through run_cli. Each time is printed with its ratio to one
// plain decode of the final video, measured in the same run.
//
// Usage: cli_bench [SOURCE VIDEO]   (without arguments it makes the demo set)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/frame_prefetch.h"
#include "fingerprint/hasher.h"
#include "fingerprint/matcher.h"
#include "media/extractor.h"
#include "precise/scan.h"
#include "report/reporter.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace fs = std::filesystem;
using namespace veltrano;

namespace {

// Processor time so far of this process and of its ended children (user + system).
double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
             usage.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// Processor time of the stage last measured by seconds_of.
double g_last_cpu = 0;

double seconds_of(const std::function<void()>& work) {
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_last_cpu = cpu_seconds() - cpu_start;
  return wall;
}

// The media of `make demo`, made by the same script.
void make_demo_set(const fs::path& dir, fs::path& source, fs::path& video) {
  const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "scripts" / "demo";
  util::run_process({"bash", script.string(), "--media-only", dir.string()});
  source = dir / "source";
  video = dir / "final.mp4";
}

// The sources' frames as the check takes them, `workers` sources ahead.
std::vector<std::vector<media::FrameSample>> prefetched_frames(const std::vector<fs::path>& files,
                                                               std::size_t workers) {
  std::vector<std::vector<media::FrameSample>> out(files.size());
  app::detail::FramePrefetch prefetch(
      files, [](const fs::path& p) { return media::extract_source_frames(p); }, workers, 2 * workers);
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      out[i] = prefetch.take(i);
    } catch (const std::exception&) {
    }
  }
  return out;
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
  double decode_cpu = 0;
  for (int i = 0; i < 3; ++i) {
    const double previous = decode;
    decode = std::min(decode, seconds_of([&] {
      util::ProcessOptions quiet;
      quiet.stdout_mode = util::Stream::Discard;
      quiet.stderr_mode = util::Stream::Discard;
      util::run_process({"ffmpeg", "-nostdin", "-i", util::media_input_arg(video), "-f", "null", "-"}, quiet);
    }));
    if (decode < previous) decode_cpu = g_last_cpu;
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
  std::vector<std::vector<media::FrameSample>> source_frames;
  std::vector<fingerprint::MatchResult> results;
  std::map<std::string, double> t;
  std::map<std::string, double> cpu;
  // CLI_BENCH_PREFETCH=<n> tries another number of sources at a time for the stages below.
  const char* workers_text = std::getenv("CLI_BENCH_PREFETCH");
  const std::size_t workers = workers_text != nullptr ? std::strtoul(workers_text, nullptr, 10)
                                                      : app::detail::prefetch_workers();

  t["listing"] = seconds_of([&] { files = media::scan_source_folder(source); });
  cpu["listing"] = g_last_cpu;
  t["source frames, one at a time"] = seconds_of([&] { source_frames = prefetched_frames(files, 0); });
  cpu["source frames, one at a time"] = g_last_cpu;
  t["source frames, prefetched"] = seconds_of([&] { source_frames = prefetched_frames(files, workers); });
  cpu["source frames, prefetched"] = g_last_cpu;
  t["final-video frames"] = seconds_of([&] { video_frames = media::extract_final_video_frames(video, 1.0); });
  cpu["final-video frames"] = g_last_cpu;
  // As the check runs them: the sources' prefetch beside the final video's frames.
  t["source + final-video frames"] = seconds_of([&] {
    auto sources = std::async(std::launch::async, [&] { return prefetched_frames(files, workers); });
    video_frames = media::extract_final_video_frames(video, 1.0);
    source_frames = sources.get();
  });
  cpu["source + final-video frames"] = g_last_cpu;

  t["hashing and matching"] = seconds_of([&] {
    std::vector<fingerprint::VideoHash> video_hashes;
    for (const auto& fr : video_frames) {
      video_hashes.push_back({fingerprint::compute_hash(*fr.image), fr.timestamp.value_or(0.0), fr.image});
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& frames = source_frames[i];
      if (frames.empty()) continue;
      std::vector<fingerprint::SourceHash> hashes;
      for (const auto& fr : frames) hashes.push_back({fingerprint::compute_hash(*fr.image), fr.timestamp});
      auto v = fingerprint::match_source_to_video(hashes, video_hashes, 10);
      results.push_back({files[i], media::is_image(files[i]) ? "image" : "video", v.matched, v.confidence,
                         v.timestamps, v.best_frame, v.best_frame_ts, frames.front().image});
    }
  });
  cpu["hashing and matching"] = g_last_cpu;

  std::vector<fs::path> unmatched;
  for (const auto& r : results) {
    if (!r.matched && r.file_type == "image") unmatched.push_back(r.source_path);
  }
  t["precise pass"] = seconds_of([&] {
    if (!unmatched.empty()) precise::match_images_ncc_batch(unmatched, video);
  });
  cpu["precise pass"] = g_last_cpu;

  t["reports"] = seconds_of([&] {
    report::write_txt_report(results, work.path() / "bench_report.txt");
    report::write_excel_report(results, work.path() / "bench_report.xlsx");
  });
  cpu["reports"] = g_last_cpu;

  std::printf("demo set: %zu source files, %zu final-video frames, %zu unmatched still image(s)\n", files.size(),
              video_frames.size(), unmatched.size());
  std::printf("%-34s %9.3f s   1.00 x   cpu %7.2f s\n", "plain decode of the final video", decode, decode_cpu);
  for (const char* stage : {"listing", "source frames, one at a time", "source frames, prefetched",
                            "final-video frames", "source + final-video frames", "hashing and matching",
                            "precise pass", "reports"}) {
    std::printf("%-34s %9.3f s  %5.2f x   cpu %7.2f s\n", stage, t[stage], t[stage] / decode, cpu[stage]);
  }
  std::printf("(prefetch: %zu sources at a time)\n", workers);
  const double before = t["listing"] + t["source frames, one at a time"] + t["final-video frames"] +
                        t["hashing and matching"] + t["reports"];
  const double now = t["listing"] + t["source + final-video frames"] + t["hashing and matching"] + t["reports"];
  std::printf("%-34s %9.3f s  %5.2f x\n", "all but precise, one at a time", before, before / decode);
  std::printf("%-34s %9.3f s  %5.2f x\n", "all but precise, as the check runs", now, now / decode);
  std::printf("%-34s %9.3f s  %5.2f x\n", "whole check (run_cli)", whole, whole / decode);
  return 0;
}

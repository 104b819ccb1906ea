// The precise pass on a cold cache (a fresh HOME) for a 1280 x 720 final
// video, in two cases.
//
// First case (the default): four textured still images of 640 x 480 to
// 1024 x 768 (two shown, two not). match_images_ncc_batch runs twice, each
// time in a child process of its own so that their peak memories stay apart:
// with as many threads as chunks (the chunk count, min(processors, 4)) and with
// a thread per logical processor this process may use. For each: the wall
// time, the processors kept busy (user + system time of the process and its
// ffmpeg children over the call, divided by its wall time) and the peak
// resident memory (VmHWM); then the ratio of the two wall times. Both must give
// the same verdicts. Beside the all-processor batch: the work the scan cannot
// avoid, measured in this process: one plain decode of the video, plus the
// SIFT description of every 1 frame/s frame, the knn matching of every image
// against it and every matchTemplate call of the whole-video scan, of the
// SIFT-hit checks and of the fine re-scan, summed (each timed on one thread
// under the OpenCV thread setting of the scan's threads) and divided by the
// scan's thread count.
//
// Second case ("second-half"): ten images of which two are shown as they are
// (found by SIFT and confirmed on the SIFT frame), three are shown blended with
// other shapes (a coarse score between FINE_TRIGGER and NCC_THRESHOLD) in three
// 8-second buckets each (three fine windows each), and five are not shown. One
// all-processor batch in a child process, split at the end of the whole-video
// frame scoring: the wall time and processors busy of the scan up to there and
// of what follows it (re-grabs, SIFT-hit checks, fine windows, cache writes),
// and the peak memory. Beside it, the bound of the unavoidable work of what
// follows, measured in this process: the processor time of its ffmpeg runs
// (the re-grabs and the windows) plus its matchTemplate calls (SIFT-hit checks
// and fine windows, each timed on one thread, following the stop at 0.99),
// divided by the thread count.
//
// Usage: precise_bench [seconds of video, default 30]
//        precise_bench second-half [seconds of video, default 95, at least 40]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/grey.h"
#include "media/ff.h"
#include "precise/batch_driver.h"
#include "precise/engine.h"
#include "precise/ncc_scan.h"
#include "precise/scan.h"
#include "precise/video_scan.h"
#include "testing/testing.h"
#include "util/process.h"
#include "util/processors.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace veltrano;
using namespace veltrano::precise;
using namespace veltrano::precise::detail;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

cv::Mat shapes_picture(int w, int h, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat img(h, w, CV_8UC3,
              cv::Scalar(rng.uniform(60, 190), rng.uniform(60, 190), rng.uniform(60, 190)));
  const int n = std::max(40, w * h / 1500);
  for (int i = 0; i < n; ++i) {
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    const cv::Point c(rng.uniform(0, w), rng.uniform(0, h));
    const int r = rng.uniform(std::max(3, w / 60), std::max(4, w / 10));
    if (rng.uniform(0, 2) == 0) {
      cv::circle(img, c, r, colour, cv::FILLED, cv::LINE_AA);
    } else {
      cv::rectangle(img, c, c + cv::Point(r, r * 2 / 3), colour, cv::FILLED, cv::LINE_AA);
    }
  }
  cv::GaussianBlur(img, img, cv::Size(3, 3), 0.8);
  return img;
}

// Summed single-thread durations of the unavoidable operations.
struct Work {
  double sift_ms = 0.0;
  double knn_ms = 0.0;
  double mt_scan_ms = 0.0;
  double mt_sift_check_ms = 0.0;
  double mt_fine_ms = 0.0;
  long mt_calls = 0;
  double total() const { return sift_ms + knn_ms + mt_scan_ms + mt_sift_check_ms + mt_fine_ms; }
};

// Times matchTemplate for every scale of `scales` that fits the frame; `best`
// gets the largest coefficient seen (to follow the scan's stop at 0.99).
double time_templates(const PreparedFrame& pf, const image::ImagePtr& pil,
                      std::span<const double> scales, long& calls, double* best = nullptr) {
  double total = 0.0;
  cv::Mat result;
  for (double sf : scales) {
    const auto size = template_size(pil->width(), pil->height(), pf.fw, pf.fh, pf.base, sf);
    if (!size) continue;
    const cv::Mat tmpl = template_(pil, size->width, size->height);
    const auto t0 = Clock::now();
    cv::matchTemplate(pf.fc.img, tmpl, result, cv::TM_CCOEFF_NORMED);
    total += ms_since(t0);
    ++calls;
    if (best) {
      cv::patchNaNs(result, 0.0);
      double mx = 0.0;
      cv::minMaxLoc(result, nullptr, &mx);
      *best = std::max(*best, mx);
    }
  }
  return total;
}

// The fine windows that the batch driver queues after `scan` (image, centre),
// in queue order, deciding the SIFT hits as it does; each SIFT-hit check's
// matchTemplate calls are timed into `check_ms`.
std::vector<std::pair<fs::path, double>> queued_windows(
    const std::vector<SourceItem>& src_list, const WholeVideoScan& scan,
    std::map<fs::path, image::ImagePtr>& pils, double& check_ms, long& calls) {
  std::vector<std::pair<fs::path, double>> windows;
  for (const SourceItem& s : src_list) {
    const SiftBest& sb = scan.sift_best.at(s.path);
    if (scan.src_n_kp.at(s.path) >= SIFT_MIN_KP && sb.inliers >= SIFT_MATCH_KP && sb.frame) {
      check_ms += time_templates(prepare_frame(sb.frame), pils[s.path], COARSE_SCALES, calls);
      FrameStream one = FrameStream::from_frames({Frame{sb.ts, sb.frame}});
      if (ncc_scan_batch({s}, one, COARSE_SCALES).at(s.path).score >= NCC_THRESHOLD) continue;
    }
    for (const double c : fine_window_centres(scan.ncc_cands.at(s.path))) {
      windows.emplace_back(s.path, c);
    }
  }
  return windows;
}

// User + system time of this process and of its waited-for children, in ms.
double cpu_ms() {
  double total = 0.0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
             (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return total;
}

// The peak resident memory of this process so far, in kB (VmHWM).
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::vector<fs::path> picture_paths(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(dir / ("picture" + std::to_string(i) + ".png"));
  return paths;
}

// The second case's pictures: two shown as they are, three shown blended in
// three buckets each, five not shown.
constexpr int SECOND_HALF_PICTURES = 10;

std::vector<fs::path> second_half_paths(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (int i = 0; i < SECOND_HALF_PICTURES; ++i) {
    paths.push_back(dir / ("still" + std::to_string(i) + ".png"));
  }
  return paths;
}

// The moment the whole-video frame scoring ended, and the processor time by then.
struct ScanEnd {
  Clock::time_point at;
  double cpu_ms = 0.0;
};

// The whole-video scan as the batch driver runs it, marking the end of its
// frame scoring.
WholeVideoFindings scan_marking_its_end(const std::vector<SourceItem>& src_list,
                                        const fs::path& video, int threads, ScanEnd& end) {
  WholeVideoFindings found =
      parallel_merged_findings_on(src_list, video, COARSE_SCALES, 1.0, 720, N_WORKERS, threads);
  end = ScanEnd{Clock::now(), cpu_ms()};
  return found;
}

// One cold batch of a case's pictures on `threads` threads (the chunk count
// is the default), in this process; prints its verdicts and a "figures" line
// (wall and processor time of the call and of its scan, peak memory).
int child_batch(int threads, const fs::path& dir, const std::string& which) {
  testing::Scratch home;  // HOME, TMPDIR: a cold cache
  reset_setup_for_testing();
  ScanEnd end;
  ScanBackend backend = default_scan_backend();
  backend.whole_video_scan = [threads, &end](const std::vector<SourceItem>& src_list,
                                             const fs::path& v) {
    return scan_marking_its_end(src_list, v, threads, end);
  };
  backend.threads = threads;
  const std::vector<fs::path> paths =
      which == "second-half" ? second_half_paths(dir) : picture_paths(dir);
  const double cpu0 = cpu_ms();
  const auto t0 = Clock::now();
  const auto verdicts = match_images_ncc_batch_with(backend, paths, dir / "final.mp4", {});
  const double wall = ms_since(t0);
  const double cpu = cpu_ms() - cpu0;
  for (const fs::path& p : paths) {
    const NccResult& r = verdicts.at(p);
    std::printf("verdict %s: matched %d conf %.1f ts %s\n", p.filename().c_str(), r.matched, r.conf,
                r.ts ? std::to_string(*r.ts).c_str() : "none");
  }
  const double scan_wall = std::chrono::duration<double, std::milli>(end.at - t0).count();
  std::printf("figures %.0f %.0f %ld %.0f %.0f\n", wall, cpu, peak_kb(), scan_wall,
              end.cpu_ms - cpu0);
  reset_setup_for_testing();
  return 0;
}

struct BatchFigures {
  double wall_ms = 0.0;
  double cpu_ms = 0.0;
  long peak_kb = 0;
  double scan_wall_ms = 0.0;  // up to the end of the whole-video frame scoring
  double scan_cpu_ms = 0.0;
  std::string verdicts;
};

// Runs child_batch in a child process of this program.
BatchFigures measure_in_child(int threads, const fs::path& dir, const std::string& which) {
  const util::ProcessResult r =
      util::run_process({fs::read_symlink("/proc/self/exe").string(), "--child",
                         std::to_string(threads), dir.string(), which});
  if (r.exit_code != 0) {
    std::fprintf(stderr, "the child batch failed:\n%s", r.stderr_text.c_str());
    std::exit(1);
  }
  BatchFigures f;
  std::istringstream lines(r.stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("figures ", 0) == 0) {
      std::istringstream(line.substr(8)) >> f.wall_ms >> f.cpu_ms >> f.peak_kb >>
          f.scan_wall_ms >> f.scan_cpu_ms;
    } else if (line.rfind("verdict ", 0) == 0) {
      f.verdicts += "  " + line.substr(8) + "\n";
    }
  }
  return f;
}


// ---- The second case: what follows the whole-video scan ----

// Writes the pictures and the final video of the second case into `dir`.
void make_second_half_media(const fs::path& dir, int seconds) {
  const std::vector<cv::Size> sizes = {{640, 480}, {768, 576}, {896, 672}, {1024, 768},
                                       {800, 600}};
  const std::vector<fs::path> paths = second_half_paths(dir);
  const double base = 1280.0 / NATIVE_VIDEO_W;
  std::vector<fs::path> shown;  // the overlays, at the correlation scale 1.0
  for (int i = 0; i < SECOND_HALF_PICTURES; ++i) {
    const cv::Size size = sizes[static_cast<std::size_t>(i) % sizes.size()];
    const cv::Mat pic = shapes_picture(size.width, size.height, 700 + unsigned(i));
    cv::imwrite(paths[static_cast<std::size_t>(i)].string(), pic);
    if (i >= 5) continue;
    const cv::Size at_one(template_side(size.width, base, 1.0),
                          template_side(size.height, base, 1.0));
    cv::Mat overlay;
    cv::resize(pic, overlay, at_one, 0, 0, cv::INTER_AREA);
    if (i >= 2) {
      // Blended with other shapes: a coarse score of about 0.5.
      cv::Mat other;
      cv::resize(shapes_picture(size.width, size.height, 800 + unsigned(i)), other, at_one, 0, 0,
                 cv::INTER_AREA);
      cv::addWeighted(overlay, 0.45, other, 0.55, 0.0, overlay);
    }
    shown.push_back(dir / ("overlay" + std::to_string(i) + ".png"));
    cv::imwrite(shown.back().string(), overlay);
  }
  // Times in a 95-second video, scaled to its length: each stretch in a
  // bucket of its own.
  const auto at = [seconds](double t95) { return std::to_string(seconds * t95 / 95.0); };
  const std::vector<std::vector<std::pair<double, double>>> when = {
      {{8, 14}},
      {{50, 56}},
      {{17, 19}, {41, 43}, {73, 75}},
      {{25, 27}, {57, 59}, {82, 84}},
      {{33, 35}, {65, 67}, {88, 90}}};
  const std::vector<std::pair<int, int>> where = {
      {100, 120}, {560, 150}, {60, 80}, {400, 60}, {200, 160}};
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=s=1280x720:r=25:d=" + std::to_string(seconds)};
  std::string graph;
  std::string last = "0:v";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    args.insert(args.end(), {"-loop", "1", "-i", shown[i].string()});
    std::string enable;
    for (const auto& [from, to] : when[i]) {
      enable += (enable.empty() ? "" : "+") + std::string("between(t,") + at(from) + "," +
                at(to) + ")";
    }
    const std::string out = "v" + std::to_string(i);
    graph += (graph.empty() ? "" : ";") + std::string("[") + last + "][" + std::to_string(i + 1) +
             ":v]overlay=" + std::to_string(where[i].first) + ":" +
             std::to_string(where[i].second) +
             ":enable='" + enable + "'" + (i + 1 < shown.size() ? "[" + out + "]" : "");
    last = out;
  }
  args.insert(args.end(), {"-filter_complex", graph, "-t", std::to_string(seconds), "-c:v",
                           "libx264", "-pix_fmt", "yuv420p", (dir / "final.mp4").string()});
  testing::run_ffmpeg(args);
}

// Processor time (this process and its waited-for children) of `body`, in ms.
template <class F>
double cpu_of(F&& body) {
  const double c0 = cpu_ms();
  body();
  return cpu_ms() - c0;
}

// The unavoidable work of what follows the scan, each part on one thread:
// the re-grabs' and the windows' ffmpeg runs, the matchTemplate calls of the
// SIFT-hit checks and of the windows.
struct AfterWork {
  double grab_cpu_ms = 0.0;
  int grabs = 0;
  double window_cpu_ms = 0.0;
  int windows = 0;
  double mt_check_ms = 0.0;
  double mt_fine_ms = 0.0;
  long mt_calls = 0;
  double total() const { return grab_cpu_ms + window_cpu_ms + mt_check_ms + mt_fine_ms; }
};

AfterWork measure_after_work(const std::vector<SourceItem>& src_list, const fs::path& video,
                             const WholeVideoScan& scan, int threads) {
  AfterWork work;
  const CvThreadsGuard cv_threads(worker_cv_threads(threads));
  std::map<fs::path, image::ImagePtr> pils;
  for (const SourceItem& s : src_list) pils[s.path] = source_image(s);

  // The frames the scan reports, each taken again once.
  std::vector<double> wanted;
  const auto want = [&](double ts) {
    if (std::find(wanted.begin(), wanted.end(), ts) == wanted.end()) wanted.push_back(ts);
  };
  for (const SourceItem& s : src_list) {
    if (scan.sift_best.at(s.path).inliers >= SIFT_MATCH_KP) want(scan.sift_best.at(s.path).ts);
    if (!scan.ncc_cands.at(s.path).empty()) want(scan.ncc_cands.at(s.path)[0].ts);
  }
  for (double ts : wanted) {
    work.grab_cpu_ms += cpu_of([&] { extract_frame_at(video, ts, 720); });
  }
  work.grabs = static_cast<int>(wanted.size());

  // The SIFT-hit checks and the coarse decisions, as the driver makes them.
  const std::vector<std::pair<fs::path, double>> windows =
      queued_windows(src_list, scan, pils, work.mt_check_ms, work.mt_calls);
  // The windows: one ffmpeg run each, then every frame until the image
  // reaches 0.99.
  for (const auto& [p, center] : windows) {
    FrameStream w = iter_window(video, center, 3.0, FINE_FPS, FINE_HEIGHT);
    std::vector<Frame> frames;
    work.window_cpu_ms += cpu_of([&] {
      while (auto f = w.next()) frames.push_back(*f);
    });
    double best = 0.0;
    for (const Frame& f : frames) {
      if (best >= 0.99) break;
      work.mt_fine_ms +=
          time_templates(prepare_frame(f.image), pils[p], FINE_SCALES, work.mt_calls, &best);
    }
  }
  work.windows = static_cast<int>(windows.size());
  return work;
}

int second_half_case(int seconds) {
  testing::Scratch scratch;  // HOME, TMPDIR: a cold cache
  reset_setup_for_testing();
  std::printf("making the final video (%d s) and %d pictures...\n", seconds, SECOND_HALF_PICTURES);
  make_second_half_media(scratch.path(), seconds);
  const fs::path video = scratch / "final.mp4";
  const int threads = scan_thread_count();
  std::printf("logical processors: machine %d, this process %d; chunks %d, threads %d\n",
              util::machine_processors(), util::usable_processors(), default_worker_count(),
              threads);

  const BatchFigures f = measure_in_child(threads, scratch.path(), "second-half");

  // What the scan decided, and the work that follows it.
  std::vector<SourceItem> src_list;
  for (const fs::path& p : second_half_paths(scratch.path())) {
    const image::ImagePtr img = load_source(p);
    src_list.push_back(SourceItem{p, img->mat(), img->width(), img->height()});
  }
  const WholeVideoScan scan = parallel_merged_scan(src_list, video, COARSE_SCALES, 1.0, 720);
  for (const SourceItem& s : src_list) {
    const auto& c = scan.ncc_cands.at(s.path);
    std::printf("  %s: keypoints %d, inliers %d, candidates", s.path.filename().c_str(),
                scan.src_n_kp.at(s.path), scan.sift_best.at(s.path).inliers);
    for (const NccCandidate& x : c) std::printf(" %.3f@%.0f", x.score, x.ts);
    std::printf("\n");
  }
  const AfterWork work = measure_after_work(src_list, video, scan, threads);
  const double bound = work.total() / threads;
  const double after_wall = f.wall_ms - f.scan_wall_ms;
  const double after_cpu = f.cpu_ms - f.scan_cpu_ms;
  const int procs = util::usable_processors();

  std::printf("verdicts:\n%s", f.verdicts.c_str());
  std::printf("what follows the scan, single-threaded: %d re-grabs %.0f ms, %d windows' ffmpeg "
              "%.0f ms, matchTemplate %.0f ms (SIFT checks) + %.0f ms (windows) in %ld calls\n",
              work.grabs, work.grab_cpu_ms, work.windows, work.window_cpu_ms, work.mt_check_ms,
              work.mt_fine_ms, work.mt_calls);
  std::printf("match_images_ncc_batch, cold cache, %d threads, in a child process:\n", threads);
  std::printf("  whole call      %.0f ms, processors busy %.2f\n", f.wall_ms,
              f.cpu_ms / f.wall_ms);
  std::printf("  scan            %.0f ms, processors busy %.2f\n", f.scan_wall_ms,
              f.scan_cpu_ms / f.scan_wall_ms);
  std::printf("  what follows    %.0f ms, processors busy %.2f (%.2f of %d; target >= 0.7)\n",
              after_wall, after_cpu / after_wall, after_cpu / after_wall / procs, procs);
  std::printf("  its bound       %.0f ms; ratio %.2f (target <= 1.5)\n", bound, after_wall / bound);
  std::printf("  peak memory     %.0f MB (target <= 1.25 x before)\n", f.peak_kb / 1024.0);
  reset_setup_for_testing();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    return child_batch(std::atoi(argv[2]), argv[3], argv[4]);
  }
  if (argc >= 2 && std::string(argv[1]) == "second-half") {
    return second_half_case(argc > 2 ? std::max(40, std::atoi(argv[2])) : 95);
  }
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 30;

  testing::Scratch scratch;  // HOME, TMPDIR: a cold cache
  reset_setup_for_testing();

  // Four pictures; the first and third are shown.
  const std::vector<cv::Size> sizes = {{640, 480}, {768, 576}, {896, 672}, {1024, 768}};
  const std::vector<fs::path> paths = picture_paths(scratch.path());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    cv::imwrite(paths[i].string(),
                shapes_picture(sizes[i].width, sizes[i].height, 500 + unsigned(i)));
  }
  const fs::path video = scratch / "final.mp4";
  std::printf("making the final video (%d s)...\n", seconds);
  // The pictures are shown over the same share of the video as in 30 s.
  const auto at = [seconds](double t30) {
    return std::to_string(static_cast<int>(seconds * t30 / 30.0));
  };
  testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=" + std::to_string(seconds), "-loop",
       "1", "-i", paths[0].string(), "-loop", "1", "-i", paths[2].string(), "-filter_complex",
       "[1:v]scale=520:390[a];[2:v]scale=512:384[b];"
       "[0:v][a]overlay=100:120:enable='between(t," + at(4) + "," + at(11) + ")'[v1];"
       "[v1][b]overlay=640:200:enable='between(t," + at(18) + "," + at(26) + ")'",
       "-t", std::to_string(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", video.string()});

  const int chunks = default_worker_count();
  const int threads = scan_thread_count();
  std::printf("logical processors: machine %d, this process %d; chunks %d\n",
              util::machine_processors(), util::usable_processors(), chunks);
  const BatchFigures few = measure_in_child(chunks, scratch.path(), "four");
  const BatchFigures many = measure_in_child(threads, scratch.path(), "four");
  const auto show = [](const char* what, int n, const BatchFigures& f) {
    std::printf("%s (%d threads): %.0f ms, processors busy %.2f, peak memory %.0f MB\n", what, n,
                f.wall_ms, f.cpu_ms / f.wall_ms, f.peak_kb / 1024.0);
  };
  std::printf("match_images_ncc_batch, cold cache, each in a child process:\n");
  show("  threads as chunks     ", chunks, few);
  show("  threads as processors ", threads, many);
  std::printf("  ratio all / as chunks: %.2f (target <= 0.6); "
              "busy / processors: %.2f (target >= 0.7)\n",
              many.wall_ms / few.wall_ms, many.cpu_ms / many.wall_ms / util::usable_processors());
  std::printf("%s", many.verdicts.c_str());
  if (few.verdicts != many.verdicts) std::printf("THE VERDICTS DIFFER:\n%s", few.verdicts.c_str());
  const double batch_ms = many.wall_ms;

  // One plain decode of the video.
  const auto t_dec = Clock::now();
  util::ProcessOptions quiet;
  quiet.stdout_mode = util::Stream::Discard;
  util::run_process({media::FFMPEG(), "-v", "error", "-i", video.string(), "-f", "null", "-"}, quiet);
  const double decode_ms = ms_since(t_dec);

  // What the scan decided: candidates, SIFT hits and the fine windows the
  // driver queues.
  std::vector<SourceItem> src_list;
  std::map<fs::path, image::ImagePtr> pils;
  for (const fs::path& p : paths) {
    const image::ImagePtr img = load_source(p);
    src_list.push_back(SourceItem{p, img->mat(), img->width(), img->height()});
    pils[p] = image::make_image(img->mat());
  }
  const WholeVideoScan scan = parallel_merged_scan(src_list, video, COARSE_SCALES, 1.0, 720);

  Work work;
  {
    const CvThreadsGuard cv_threads(worker_cv_threads(threads));
    std::map<fs::path, SiftDescription> src_sift;
    for (const SourceItem& s : src_list) src_sift[s.path] = sift_describe(s.gray);
    const SiftDescribeFn describe = make_sift_describe();
    // The scan's chunks: a source is not correlated again in a chunk once it
    // has reached 0.99 there.
    FrameStream frames = iter_frames(video, 1.0, 720);
    std::vector<Frame> all;
    while (auto f = frames.next()) all.push_back(*f);
    const std::size_t chunk_size = (all.size() + chunks - 1) / chunks;
    std::map<std::pair<std::size_t, fs::path>, double> chunk_best;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Frame* f = &all[k];
      const PreparedFrame pf = prepare_frame(f->image);
      auto t0 = Clock::now();
      const SiftDescription frm = describe(pf.gray_u8);
      work.sift_ms += ms_since(t0);
      for (const SourceItem& s : src_list) {
        const SiftDescription& sd = src_sift[s.path];
        if (sd.keypoints.size() >= static_cast<std::size_t>(SIFT_MIN_KP) && !frm.descriptors.empty()) {
          cv::BFMatcher bf;
          std::vector<std::vector<cv::DMatch>> raw;
          t0 = Clock::now();
          bf.knnMatch(sd.descriptors, frm.descriptors, raw, 2);
          work.knn_ms += ms_since(t0);
        }
        double& best = chunk_best[{k / chunk_size, s.path}];
        if (best >= 0.99) continue;
        work.mt_scan_ms += time_templates(pf, pils[s.path], COARSE_SCALES, work.mt_calls, &best);
      }
    }
    all.clear();

    const std::vector<std::pair<fs::path, double>> windows =
        queued_windows(src_list, scan, pils, work.mt_sift_check_ms, work.mt_calls);
    for (const auto& [p, center] : windows) {
      FrameStream w = iter_window(video, center, 3.0, FINE_FPS, FINE_HEIGHT);
      while (auto f = w.next()) {
        work.mt_fine_ms += time_templates(prepare_frame(f->image), pils[p], FINE_SCALES, work.mt_calls);
      }
    }
    std::printf("fine windows: %zu\n", windows.size());
  }
  for (const SourceItem& s : src_list) {
    const auto& c = scan.ncc_cands.at(s.path);
    std::printf("  %s: keypoints %d, inliers %d, best candidate %.4f\n", s.path.filename().c_str(),
                scan.src_n_kp.at(s.path), scan.sift_best.at(s.path).inliers,
                c.empty() ? 0.0 : c[0].score);
  }

  const double bound_ms = decode_ms + work.total() / threads;
  std::printf("plain decode %.0f ms; SIFT of frames %.0f ms, knn %.0f ms, matchTemplate %.0f ms "
              "(scan) + %.0f ms (SIFT checks) + %.0f ms (fine) in %ld calls\n",
              decode_ms, work.sift_ms, work.knn_ms, work.mt_scan_ms, work.mt_sift_check_ms,
              work.mt_fine_ms, work.mt_calls);
  std::printf("match_images_ncc_batch (cold cache, %d threads): %.0f ms\n", threads, batch_ms);
  std::printf("unavoidable work bound:              %.0f ms\n", bound_ms);
  std::printf("ratio: %.2f (target <= 1.5)\n", batch_ms / bound_ms);
  reset_setup_for_testing();
  return 0;
}

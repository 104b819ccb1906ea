/*
 * Checks final videos one at a time against a folder of source files and writes a text and an
 * Excel report for each. The video's frames are hashed first, then each source is hashed and
 * compared with them in listing order. Images that the hash comparison leaves unmatched get a
 * second, batched NCC search, which can only turn an unmatched result into a matched one. One
 * results vector carries the verdicts from the first pass through the second to the reports. A
 * rejected video returns 1 and lets the next one run, while an exception outside the two guarded
 * passes ends the whole run.
 */
#include "app/cli.h"

#include <map>
#include <optional>
#include <vector>

#include "app/frame_prefetch.h"
#include "fingerprint/hasher.h"
#include "fingerprint/match_result.h"
#include "fingerprint/matcher.h"
#include "media/extractor.h"
#include "precise/scan.h"
#include "report/reporter.h"
#include "util/files.h"

namespace veltrano::app {
namespace fs = std::filesystem;

namespace detail {
namespace {

// A path as typed, in its normal form: "a/./b/" is "a/b", "" is ".".
fs::path normal_path(const std::string& text) { return fs::path(util::display_path(fs::path(text))); }

// Errors go after whatever progress is pending on `out`.
std::ostream& error_stream(std::ostream& out, std::ostream& err) {
  // Both streams often share one terminal, so text still buffered in `out` would otherwise show up
  // after the error it precedes.
  out.flush();
  return err;
}

}  // namespace

std::string file_name(const fs::path& path) {
  // Normalising first drops a trailing slash, so "a/b/" gives "b" where filename() alone would
  // give an empty name.
  const std::string name = fs::path(util::display_path(path)).filename().native();
  return name == "." ? std::string() : name;
}

int process_single_video(const CliOptions& args, const fs::path& video_path, std::ostream& out,
                         std::ostream& err) {
  const fs::path source_dir = normal_path(args.source);
  // A bare file name has an empty folder part: its reports go to the current folder.
  const fs::path output_dir =
      args.output && !args.output->empty() ? normal_path(*args.output) : video_path.parent_path();

  std::error_code ec;
  // With an error code the test returns false instead of throwing, so a folder that cannot be
  // examined is rejected like a missing one.
  if (!fs::is_directory(source_dir, ec)) {
    error_stream(out, err) << "Error: " << util::display_path(source_dir) << " is not a valid folder\n";
    err.flush();
    return 1;
  }
  if (!fs::is_regular_file(video_path, ec)) {
    error_stream(out, err) << "Error: " << util::display_path(video_path) << " not found\n";
    err.flush();
    return 1;
  }
  const std::vector<fs::path> source_files = media::scan_source_folder(source_dir);
  if (source_files.empty()) {
    error_stream(out, err) << "No source files found.\n";
    err.flush();
    return 1;
  }
  out << source_files.size() << " source files\n";
  out << "Extracting frames from video...\n";

  // The sources' frames are extracted ahead, beside the final video's, and
  // taken below in the listing order, each at its turn (its error included).
  FramePrefetch prefetch(source_files, [](const fs::path& p) { return media::extract_source_frames(p); },
                         prefetch_workers(), 2 * prefetch_workers());
  std::vector<media::FrameSample> video_frames;
  try {
    video_frames = media::extract_final_video_frames(video_path, 1.0);
  } catch (const media::FinalVideoCutShort& e) {
    // Frames of a reading cut short are not the video: no report may rest on
    // them, and the next video is still checked.
    out << e.frames_read() << " frames\n";
    error_stream(out, err) << "Error: " << e.what() << "\n";
    err.flush();
    return 1;
  }
  std::vector<fingerprint::VideoHash> video_hashes;
  video_hashes.reserve(video_frames.size());
  for (const auto& frame : video_frames) {
    // A frame without a timestamp is placed at 0.0 seconds.
    video_hashes.push_back({fingerprint::compute_hash(*frame.image), frame.timestamp.value_or(0.0), frame.image});
  }
  out << video_hashes.size() << " frames\n";
  // Nothing can be checked against a video without a frame: no report says
  // that every source went unused.
  if (video_hashes.empty()) {
    error_stream(out, err) << "Error: " << media::no_frame_message(video_path) << "\n";
    err.flush();
    return 1;
  }

  std::vector<fingerprint::MatchResult> results;
  const std::size_t total = source_files.size();
  // The index is also the key for prefetch.take(), so it has to follow the order of source_files
  // that the prefetcher was given.
  for (std::size_t i = 0; i < total; ++i) {
    const fs::path& source = source_files[i];
    // The carriage return lets the next progress text overwrite this one. With no newline to push
    // it out, the explicit flush makes it appear.
    out << "[" << (i + 1) << "/" << total << "] " << file_name(source) << "\r";
    out.flush();
    try {
      const auto frames = prefetch.take(i);
      // A source without frames gets no result, so it is neither in the reports nor in the totals.
      // The check also makes frames.front() below valid.
      if (frames.empty()) continue;
      std::vector<fingerprint::SourceHash> source_hashes;
      source_hashes.reserve(frames.size());
      for (const auto& frame : frames) {
        source_hashes.push_back({fingerprint::compute_hash(*frame.image), frame.timestamp});
      }
      const std::string file_type = media::is_image(source) ? "image" : "video";
      auto verdict = fingerprint::match_source_to_video(source_hashes, video_hashes, args.threshold);
      results.push_back({source, file_type, verdict.matched, verdict.confidence, std::move(verdict.timestamps),
                         verdict.best_frame, verdict.best_frame_ts, frames.front().image});
    } catch (const std::exception& e) {
      // The leading newline moves off the progress line. The failed source gets no result and the
      // loop goes on with the next one.
      error_stream(out, err) << "\nLỗi " << file_name(source) << ": " << e.what() << "\n";
      err.flush();
    }
  }

  std::vector<fs::path> unmatched_imgs;
  for (const auto& r : results) {
    // Only images go to the second pass; a source video keeps its hash verdict.
    if (!r.matched && r.file_type == "image") unmatched_imgs.push_back(r.source_path);
  }
  if (!unmatched_imgs.empty()) {
    out << "\nRunning NCC search for " << unmatched_imgs.size() << " unmatched image(s)...\n";
    try {
      // The whole batch is searched before any result is changed, so if the search throws, the
      // hash verdicts stand and the reports are still written.
      const auto ncc_batch = precise::match_images_ncc_batch(unmatched_imgs, video_path);
      for (auto& r : results) {
        const auto found = ncc_batch.find(r.source_path);
        // Results that were not searched, or not found, keep what the hash pass gave them.
        if (found == ncc_batch.end() || !found->second.matched) continue;
        const precise::NccResult& ncc = found->second;
        r.matched = true;
        r.confidence = ncc.conf;
        r.best_frame = ncc.frame;
        r.best_frame_ts = ncc.ts;
        // The list is replaced, not extended: a time of 12.5 gives {12.5}, and a match without a
        // time gives an empty list.
        r.timestamps = ncc.ts ? std::vector<double>{*ncc.ts} : std::vector<double>{};
      }
    } catch (const std::exception& e) {
      error_stream(out, err) << "NCC error: " << e.what() << "\n";
      err.flush();
    }
  }

  // An empty folder stands for the current one, which needs no creating.
  if (!output_dir.empty()) fs::create_directories(output_dir);
  // Only the last extension is dropped: "final.cut.mp4" gives "final.cut_report.txt".
  const std::string stem = video_path.stem().native();
  const fs::path txt_path = output_dir / (stem + "_report.txt");
  const fs::path xlsx_path = output_dir / (stem + "_report.xlsx");
  report::write_txt_report(results, txt_path);
  report::write_excel_report(results, xlsx_path);

  std::size_t used = 0;
  for (const auto& r : results) used += r.matched ? 1 : 0;
  // The totals cover results, not files: with 10 sources, one of them unreadable and 4 matched,
  // this prints 4 used and 5 unused.
  out << "\nUsed: " << used << "  Unused: " << (results.size() - used) << "\n";
  out << "Report: " << util::display_path(txt_path) << "\n";
  out.flush();
  return 0;
}

}  // namespace detail

int run_cli(const CliOptions& args, std::ostream& out, std::ostream& err) {
  std::vector<fs::path> videos;
  for (const auto& v : args.video) videos.push_back(fs::path(util::display_path(fs::path(v))));
  int status = 0;
  for (const auto& video : videos) {
    if (args.video.size() > 1) out << "\n=== Video: " << detail::file_name(video) << " ===\n";
    const int result = detail::process_single_video(args, video, out, err);
    // A later success does not reset the status, so one rejected video is enough for a nonzero
    // exit.
    if (result != 0) status = result;
  }
  out.flush();
  return status;
}

}  // namespace veltrano::app

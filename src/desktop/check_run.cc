/*
 * Carries out one check from folder listing to finished reports. run_check wraps run_check_steps
 * and turns what escapes it into an error box, so the caller learns the outcome through the sink
 * alone. The final video is hashed once, match_sources compares each source file with those hashes
 * and returns a Tally, and run_precise_pass may then replace some of its records in place. The
 * hash cache is saved after matching but before the reports, so a report that fails does not cost
 * the hashes. A failing source file costs only its own record.
 */
#include "desktop/check_run.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "desktop/i18n.h"
#include "media/extractor.h"

namespace veltrano::desktop {

namespace {

// Writes one report; a permission failure becomes the "file is open in
// another program" message naming the report.
void write_report_or_explain(const std::function<void(const Results&, const Path&)>& writer,
                             const Results& results, const Path& folder, const char* name) {
  try {
    writer(results, folder / name);
  } catch (const std::system_error& e) {
    // Comparing with std::errc tests the portable condition, not one platform's raw number. Other
    // system errors are rethrown unchanged and keep their own text.
    if (e.code() == std::errc::permission_denied) {
      throw std::runtime_error(t("err_file_locked", {{"name", name}}));
    }
    throw;
  }
}

// For each file given to match_sources either one record is added or `skipped` grows by one: 10
// files with 2 skipped leave 8 records.
struct Tally {
  Results results;
  int skipped = 0;
};

// Steps through every source file; a file that fails is counted as skipped.
Tally match_sources(const CheckServices& services, CheckSink& sink, const std::vector<Path>& source_files,
                    SourceHashStore& cache, const std::vector<fingerprint::VideoHash>& video_hashes,
                    const Path& video_path, int threshold) {
  Tally tally;
  const std::size_t n = source_files.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Path& p = source_files[i];
    // Matching fills the bar from 30 towards 90: 4 files show 30, 45, 60 and 75. With no files the
    // loop body never runs, so n is not zero in the division.
    sink.update_ui(30.0 + static_cast<double>(i) / static_cast<double>(n) * 60.0,
                   t("status_checking", {{"i", i + 1}, {"n", n}, {"name", p.filename().string()}}));
    try {
      std::optional<std::vector<fingerprint::SourceHash>> src_hashes = cache.get(p);
      image::ImagePtr thumbnail;
      if (!src_hashes) {
        const std::vector<media::FrameSample> frames = services.extract_source_frames(p);
        // Without frames there is nothing to hash. The file gets neither a record nor a cache
        // entry, so a later check tries it again.
        if (frames.empty()) {
          ++tally.skipped;
          continue;
        }
        std::vector<fingerprint::SourceHash> hashes;
        hashes.reserve(frames.size());
        for (const media::FrameSample& frame : frames) {
          hashes.push_back({services.compute_hash(*frame.image), frame.timestamp});
        }
        // Stored before matching, so the hashes are kept even if a later step makes this file
        // count as skipped.
        cache.set(p, hashes);
        src_hashes = std::move(hashes);
        thumbnail = frames.front().image;
      } else {
        try {
          // Cached hashes come without a picture, so the frames are read again just for the
          // thumbnail. The separate try keeps a failure here from discarding hashes that can still
          // be matched.
          const std::vector<media::FrameSample> frames = services.extract_source_frames(p);
          if (!frames.empty()) thumbnail = frames.front().image;
        } catch (const std::exception&) {
          // The record goes without a thumbnail.
        }
      }
      const std::string file_type = services.is_image(p) ? "image" : "video";
      fingerprint::MatchVerdict verdict = services.match_source_to_video(*src_hashes, video_hashes, threshold);
      // Sound is consulted only when the pictures gave no match. A hit gets the fixed confidence
      // 70 and adds no timestamps. ToolNotStarted leaves the inner try and lands in the outer
      // catch, so that file counts as skipped, not as unmatched.
      if (!verdict.matched && file_type == "video") {
        try {
          if (services.match_audio(p, video_path)) {
            verdict.matched = true;
            verdict.confidence = 70.0;
          }
        } catch (const media::ToolNotStarted&) {
          // Its ffmpeg never ran: no verdict may rest on sound never read.
          throw;
        } catch (const std::exception&) {
          // The audio fallback is optional: the video stays unmatched.
        }
      }
      fingerprint::MatchResult record;
      record.source_path = p;
      record.file_type = file_type;
      record.matched = verdict.matched;
      record.confidence = verdict.confidence;
      record.timestamps = std::move(verdict.timestamps);
      record.best_frame = std::move(verdict.best_frame);
      record.best_frame_ts = verdict.best_frame_ts;
      record.source_thumbnail = std::move(thumbnail);
      tally.results.push_back(std::move(record));
    } catch (...) {
      ++tally.skipped;
    }
  }
  return tally;
}

// The precise pass over the still images that are still unmatched; its
// failure leaves the records as they are.
void run_precise_pass(const CheckServices& services, CheckSink& sink, Results& results, const Path& video_path) {
  // The index is kept beside each path because verdicts come back keyed by path while records are
  // replaced by position.
  std::vector<std::pair<std::size_t, Path>> unmatched_imgs;
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (!results[k].matched && results[k].file_type == "image") unmatched_imgs.emplace_back(k, results[k].source_path);
  }
  if (unmatched_imgs.empty()) return;
  sink.update_ui(91, t("status_ncc"));
  try {
    std::vector<Path> paths;
    for (const auto& item : unmatched_imgs) paths.push_back(item.second);
    const std::map<Path, precise::NccResult> ncc_batch = services.match_images_ncc_batch(paths, video_path);
    for (const auto& [position, path] : unmatched_imgs) {
      // `at` throws when the batch holds no entry for this path. The catch below then ends the
      // pass, and records replaced before that point stay replaced.
      const precise::NccResult& verdict = ncc_batch.at(path);
      if (!verdict.matched) continue;
      // Identity and thumbnail are copied out before the record is overwritten; timestamps and
      // best frame come from the new verdict alone.
      const fingerprint::MatchResult& old = results[position];
      fingerprint::MatchResult record;
      record.source_path = old.source_path;
      record.file_type = old.file_type;
      record.source_thumbnail = old.source_thumbnail;
      record.matched = true;
      record.confidence = verdict.conf;
      if (verdict.ts) record.timestamps = {*verdict.ts};
      record.best_frame = verdict.frame;
      record.best_frame_ts = verdict.ts;
      results[position] = std::move(record);
    }
  } catch (...) {
    // The precise pass is optional: the records keep what they have.
  }
}

void run_check_steps(const CheckServices& services, CheckSink& sink, const Path& source_folder,
                     const Path& video_path, int threshold) {
  sink.update_ui(5, t("status_scanning"));
  const std::vector<Path> source_files = services.scan_source_folder(source_folder);
  if (source_files.empty()) {
    sink.error_box("", t("err_no_source"));
    return;
  }
  std::unique_ptr<SourceHashStore> cache = services.open_hash_cache(source_folder / HASH_CACHE_NAME);

  sink.update_ui(10, t("status_extracting"));
  const std::vector<media::FrameSample> video_frames = services.extract_final_video_frames(video_path, 1.0);
  // Nothing can be checked against a video without a frame: the check fails
  // before the hash cache is saved or any report is written.
  if (video_frames.empty()) throw std::runtime_error(media::no_frame_message(video_path));
  std::vector<fingerprint::VideoHash> video_hashes;
  video_hashes.reserve(video_frames.size());
  for (const media::FrameSample& frame : video_frames) {
    // A frame without a timestamp is entered at 0.0.
    video_hashes.push_back({services.compute_hash(*frame.image), frame.timestamp.value_or(0.0), frame.image});
  }

  Tally tally = match_sources(services, sink, source_files, *cache, video_hashes, video_path, threshold);
  cache->save();
  run_precise_pass(services, sink, tally.results, video_path);

  sink.update_ui(92, t("status_exporting"));
  const Path report_folder = video_path.parent_path();
  // The text report keeps its own message for every failure.
  services.write_txt_report(tally.results, report_folder / TXT_REPORT_NAME);
  write_report_or_explain(services.write_excel_report, tally.results, report_folder, XLSX_REPORT_NAME);
  write_report_or_explain(services.write_pdf_report, tally.results, report_folder, PDF_REPORT_NAME);
  sink.set_pdf_path(report_folder / PDF_REPORT_NAME);

  // Skipped files have no record and so count as neither used nor unused: 3 matches among 8
  // records with 2 files skipped give 3 used, 5 unused and a separate note for the 2.
  std::size_t used = 0;
  for (const fingerprint::MatchResult& r : tally.results) used += r.matched ? 1 : 0;
  std::string summary = t("result_summary", {{"used", used}, {"unused", tally.results.size() - used}});
  if (tally.skipped > 0) summary += t("result_skip", {{"n", tally.skipped}});

  sink.update_ui(100, t("status_done"));
  sink.set_summary(summary);
  // The path is handed over before its button is enabled, so a click finds it set.
  sink.set_xlsx_path(report_folder / XLSX_REPORT_NAME);
  sink.enable_open_button();
  sink.populate_tree(tally.results);
  sink.enable_open_pdf_button();
}

}  // namespace

void run_check(const CheckServices& services, CheckSink& sink, const Path& source_folder,
               const Path& video_path, int threshold) {
  try {
    run_check_steps(services, sink, source_folder, video_path, threshold);
  } catch (const std::exception& e) {
    sink.update_ui(0, "");
    sink.error_box(t("err_process"), e.what());
  } catch (...) {
    sink.update_ui(0, "");
    sink.error_box(t("err_process"), "unknown error");
  }
  // Reached after success, after the early return for an empty folder and after a failure; without
  // it the button that started the check would stay disabled.
  sink.enable_check_button();
}

}  // namespace veltrano::desktop

// The batch driver behind match_images_ncc_batch, with the three scan steps it
// calls made replaceable: the whole-video scan, the correlation check of a SIFT
// hit on its frame and the fine re-scan of one window. The entry uses the real
// steps; tests drive the decisions with stand-ins.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "image/image.h"
#include "precise/ncc_result.h"
#include "precise/ncc_scan.h"
#include "precise/scan.h"
#include "precise/source_item.h"

namespace veltrano::precise::detail {

struct ScanBackend {
  // The whole-video scan of the images that must be searched (1 frame per
  // second, 720 pixels high, the coarse scales).
  std::function<WholeVideoScan(const std::vector<SourceItem>& src_list,
                               const std::filesystem::path& video_path)>
      whole_video_scan;
  // The correlation score of an image on the one frame of its SIFT hit.
  std::function<double(const SourceItem& item, double ts, const image::ImagePtr& frame)>
      sift_hit_score;
  // The best correlation of an image in the fine window around `center_ts`.
  // Runs on the fine re-scan's worker threads, several windows at once.
  std::function<NccBest(const SourceItem& item, const std::filesystem::path& video_path,
                        double center_ts)>
      fine_window;
  // Threads for the fine re-scan windows; 0 or less: scan_thread_count().
  int fine_workers = 0;
};

// The real steps: parallel_merged_scan, ncc_scan_batch on a one-frame stream,
// ncc_scan_batch over iter_window (3 seconds either side, FINE_FPS, FINE_HEIGHT,
// FINE_SCALES).
ScanBackend default_scan_backend();

// match_images_ncc_batch with the given steps (see scan.h for what it returns
// and throws).
std::map<std::filesystem::path, NccResult> match_images_ncc_batch_with(
    const ScanBackend& backend, const std::vector<std::filesystem::path>& src_paths,
    const std::filesystem::path& video_path, const ProgressCallback& progress_cb);

// A score as a confidence: score x 100 rounded to one decimal (half to even on
// the exact binary value).
double rounded_confidence(double score);

}  // namespace veltrano::precise::detail

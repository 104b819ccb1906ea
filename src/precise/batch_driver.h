// The batch driver behind match_images_ncc_batch, with the scan steps it calls
// made replaceable: the whole-video scan up to the end of its frame scoring,
// taking a frame again, the correlation check of a SIFT hit on its frame, and
// the fine re-scan's window frames and their scoring. The entry uses the real
// steps; tests drive the decisions with stand-ins.
//
// Everything after the whole-video scan runs as tasks on one
// util::OrderedTasks whose outcomes the driver takes in the order in which
// the steps ran one after another; every step but the whole-video scan is
// called on its worker threads, several at once.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "image/image.h"
#include "precise/frame_streams.h"
#include "precise/ncc_result.h"
#include "precise/ncc_scan.h"
#include "precise/scan.h"
#include "precise/source_item.h"
#include "precise/video_scan.h"

namespace veltrano::precise::detail {

struct ScanBackend {
  // The whole-video scan of the images that must be searched (1 frame per
  // second, 720 pixels high, the coarse scales) up to the end of its frame
  // scoring.
  std::function<WholeVideoFindings(const std::vector<SourceItem>& src_list,
                                   const std::filesystem::path& video_path)>
      whole_video_scan;
  // A frame that the scan reports, taken again from the video (720 pixels
  // high); null when it cannot be taken. An error it throws ends the call in
  // its turn.
  std::function<image::ImagePtr(const std::filesystem::path& video_path, double ts)>
      take_frame_again;
  // The correlation score of an image on the one frame of its SIFT hit.
  std::function<double(const SourceItem& item, double ts, const image::ImagePtr& frame)>
      sift_hit_score;
  // The frames of the fine window around `center_ts` in which `item` is
  // searched, decoded at once.
  std::function<DecodedFrames(const SourceItem& item, const std::filesystem::path& video_path,
                              double center_ts)>
      fine_window;
  // An image's score on one frame of a fine window.
  CorrelateFn fine_score;
  // Threads of the work that follows the whole-video scan; 0 or less:
  // scan_thread_count(). The results are the same for any count.
  int threads = 0;
};

// The real steps: parallel_merged_findings_on (the default chunks on
// scan_thread_count() threads), extract_frame_at, ncc_scan_batch on a
// one-frame stream, window_frames (3 seconds either side, FINE_FPS,
// FINE_HEIGHT) and frame_ncc at FINE_SCALES.
ScanBackend default_scan_backend();

// match_images_ncc_batch with the given steps (see scan.h for what it returns
// and throws).
std::map<std::filesystem::path, NccResult> match_images_ncc_batch_with(
    const ScanBackend& backend, const std::vector<std::filesystem::path>& src_paths,
    const std::filesystem::path& video_path, const ProgressCallback& progress_cb);

// A score as a confidence: score x 100 rounded to one decimal (half to even on
// the exact binary value).
double rounded_confidence(double score);

// The centres of the fine windows of an image that its candidates decide:
// the time of every candidate of FINE_TRIGGER or more when the best lies from
// FINE_TRIGGER up to (not including) NCC_THRESHOLD; none otherwise.
std::vector<double> fine_window_centres(const std::vector<NccCandidate>& cands);

}  // namespace veltrano::precise::detail

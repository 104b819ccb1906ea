// SourceItem: a still image prepared for the precise matcher's scans, and the
// result record of the whole-video scans. Built by the batch driver, read by
// the scans and the SIFT description; never changed once built.
#pragma once

#include <filesystem>
#include <map>
#include <vector>

#include <opencv2/core.hpp>

#include "image/image.h"

namespace veltrano::precise {

struct SourceItem {
  std::filesystem::path path;  // as the caller gave it
  cv::Mat gray;                // CV_8UC1, height rows by width columns, after border trimming
  int width = 0;
  int height = 0;
};

namespace detail {

// The best SIFT evidence for one source: (0, 0.0, null) means none.
struct SiftBest {
  int inliers = 0;
  double ts = 0.0;         // earliest frame reaching `inliers`
  image::ImagePtr frame;   // that frame, or null
};

// One correlation candidate: the best score within one time bucket.
struct NccCandidate {
  double score = 0.0;      // (0, 1]
  double ts = 0.0;         // earliest frame of the bucket reaching the score
  image::ImagePtr frame;   // only the first candidate may carry a frame
};

// What both whole-video scans return: one entry per path of the scanned list
// in each map.
struct WholeVideoScan {
  std::map<std::filesystem::path, SiftBest> sift_best;
  // At most COARSE_TOP_K per source, descending score, earlier bucket first on ties.
  std::map<std::filesystem::path, std::vector<NccCandidate>> ncc_cands;
  std::map<std::filesystem::path, int> src_n_kp;
};

}  // namespace detail
}  // namespace veltrano::precise

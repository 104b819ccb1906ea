// SIFT verification: whether a source image and a frame show the same flat
// picture, judged by ratio-tested descriptor matches and a RANSAC homography;
// the SIFT-only scan of a whole video built on it; and the confidence that an
// inlier count stands for. The verification is called by every whole-video
// scan, from worker threads at once; it keeps no state.
#pragma once

#include <filesystem>
#include <map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "precise/frame_streams.h"
#include "precise/sift_describe.h"
#include "precise/source_item.h"

namespace veltrano::precise::detail {

// The number of RANSAC inliers of the homography from the source's keypoints to
// the frame's, or 0 when any test fails (no descriptors, fewer than 4
// keypoints on a side, fewer than 15 matches passing Lowe's ratio test, no
// model, an inlier share below SIFT_INLIER_RATIO, a column scale outside
// (0.05, 25), fewer inliers than 8 % of the source's keypoints). An OpenCV
// error of the matching or the fit counts as 0; other errors propagate.
int sift_inliers(const std::vector<cv::KeyPoint>& src_kp, const cv::Mat& src_desc,
                 const std::vector<cv::KeyPoint>& frm_kp, const cv::Mat& frm_desc);

inline int sift_inliers(const SiftDescription& src, const SiftDescription& frm) {
  return sift_inliers(src.keypoints, src.descriptors, frm.keypoints, frm.descriptors);
}

// Per path the frame of `frames` with the most inliers (the earliest on a tie),
// its time and the frame itself; (0, 0.0, null) when none gave an inlier or the
// source has fewer than SIFT_MIN_KP keypoints. Uses the shared detector, so it
// runs on the batch driver's thread only. Throws what the stream or the
// description throws.
std::map<std::filesystem::path, SiftBest> sift_scan_all(const std::vector<SourceItem>& src_list,
                                                        FrameStream& frames);

// As above over iter_frames(video_path, fps, height).
std::map<std::filesystem::path, SiftBest> sift_scan_all(const std::vector<SourceItem>& src_list,
                                                        const std::filesystem::path& video_path,
                                                        double fps = 1.0, int height = 720);

// min(99.0, 50.0 + 3.0 x inliers) rounded to one decimal.
double sift_confidence(int inliers);

}  // namespace veltrano::precise::detail

/*
 * Pairs source descriptors with frame descriptors, fits a homography to the pairs that survive and
 * reduces the outcome to one count, where 0 stands for every kind of rejection. The scan describes
 * all sources before it reads the first frame, because the stream is consumed once and each frame
 * is compared with the sources as it arrives. The confidence formula only maps a count and does
 * not judge it.
 */
#include "precise/sift_verify.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "image/grey.h"
#include "precise/constants.h"
#include "util/number_text.h"

namespace veltrano::precise::detail {
namespace {

// Fewest ratio-tested matches before a homography is fitted.
constexpr std::size_t MIN_GOOD_MATCHES = 15;
// Reprojection threshold of the RANSAC fit, in pixels.
constexpr double RANSAC_REPROJ = 4.0;
// Bounds (exclusive) of the lengths of the homography's two columns.
constexpr double MIN_COLUMN_SCALE = 0.05;
constexpr double MAX_COLUMN_SCALE = 25.0;
// Lowest share of the source's keypoints that must be inliers.
constexpr double MIN_SOURCE_SHARE = 0.08;

}  // namespace

int sift_inliers(const std::vector<cv::KeyPoint>& src_kp, const cv::Mat& src_desc,
                 const std::vector<cv::KeyPoint>& frm_kp, const cv::Mat& frm_desc) {
  if (src_desc.empty() || frm_desc.empty()) return 0;
  if (src_kp.size() < 4 || frm_kp.size() < 4) return 0;

  cv::BFMatcher bf;
  std::vector<std::vector<cv::DMatch>> raw;
  try {
    bf.knnMatch(src_desc, frm_desc, raw, 2);
  } catch (const cv::Exception&) {
    return 0;
  }

  std::vector<cv::DMatch> good;
  for (const std::vector<cv::DMatch>& pair : raw) {
    // A frame with a single descriptor yields one neighbour, which leaves no second distance to
    // compare with.
    if (pair.size() != 2) continue;
    const cv::DMatch& m = pair[0];
    const cv::DMatch& n = pair[1];
    // The comparison is strict, so two neighbours both at distance 0 fail it: a pattern repeated
    // exactly in the frame gives no match.
    if (static_cast<double>(m.distance) < LOWE_RATIO * static_cast<double>(n.distance)) {
      good.push_back(m);
    }
  }
  if (good.size() < MIN_GOOD_MATCHES) return 0;

  std::vector<cv::Point2f> sp;
  std::vector<cv::Point2f> dp;
  sp.reserve(good.size());
  dp.reserve(good.size());
  for (const cv::DMatch& m : good) {
    // queryIdx refers to the source and trainIdx to the frame, following the argument order of
    // knnMatch; the fit then maps source points to frame points.
    sp.push_back(src_kp.at(static_cast<std::size_t>(m.queryIdx)).pt);
    dp.push_back(frm_kp.at(static_cast<std::size_t>(m.trainIdx)).pt);
  }

  cv::Mat h;
  cv::Mat mask;
  try {
    h = cv::findHomography(sp, dp, cv::RANSAC, RANSAC_REPROJ, mask);
  } catch (const cv::Exception&) {
    return 0;
  }
  if (h.empty() || mask.empty()) return 0;

  const int inliers = cv::countNonZero(mask);
  if (static_cast<double>(inliers) / static_cast<double>(good.size()) < SIFT_INLIER_RATIO) {
    return 0;
  }
  cv::Mat h64;
  h.convertTo(h64, CV_64F);
  // The length of the first column tells how far one source pixel step in x is stretched, leaving
  // perspective aside; sy does the same for y. A frame showing the source at half size gives about
  // 0.5 for both. A NaN length fails both comparisons and is rejected too.
  const double sx = std::sqrt(h64.at<double>(0, 0) * h64.at<double>(0, 0) +
                              h64.at<double>(1, 0) * h64.at<double>(1, 0));
  const double sy = std::sqrt(h64.at<double>(0, 1) * h64.at<double>(0, 1) +
                              h64.at<double>(1, 1) * h64.at<double>(1, 1));
  const auto inside = [](double v) { return MIN_COLUMN_SCALE < v && v < MAX_COLUMN_SCALE; };
  if (!inside(sx) || !inside(sy)) return 0;
  // The share is taken of all source keypoints, not just the matched ones: with 300 keypoints, 20
  // inliers (0.067) are rejected and 30 (0.1) pass.
  if (static_cast<double>(inliers) / static_cast<double>(src_kp.size()) < MIN_SOURCE_SHARE) {
    return 0;
  }
  return inliers;
}

std::map<std::filesystem::path, SiftBest> sift_scan_all(const std::vector<SourceItem>& src_list,
                                                        FrameStream& frames) {
  std::map<std::filesystem::path, SiftDescription> src_sift;
  std::map<std::filesystem::path, SiftBest> best;
  for (const SourceItem& item : src_list) src_sift[item.path] = sift_describe(item.gray);
  for (const SourceItem& item : src_list) best[item.path] = SiftBest{};
  while (std::optional<Frame> f = frames.next()) {
    const image::ImagePtr grey = image::to_grey(f->image);
    const SiftDescription frm = sift_describe(grey->mat());
    if (frm.descriptors.empty()) continue;
    for (const SourceItem& item : src_list) {
      const SiftDescription& src = src_sift[item.path];
      if (src.keypoints.size() < static_cast<std::size_t>(SIFT_MIN_KP)) continue;
      const int n = sift_inliers(src, frm);
      SiftBest& b = best[item.path];
      // Only a strictly higher count replaces the record, so the earlier frame wins a tie and a
      // count of 0 never stores a frame.
      if (n > b.inliers) b = SiftBest{n, f->ts, f->image};
    }
  }
  return best;
}

std::map<std::filesystem::path, SiftBest> sift_scan_all(const std::vector<SourceItem>& src_list,
                                                        const std::filesystem::path& video_path,
                                                        double fps, int height) {
  FrameStream frames = iter_frames(video_path, fps, height);
  return sift_scan_all(src_list, frames);
}

double sift_confidence(int inliers) {
  // 15 inliers give 95.0; from 17 on the sum exceeds 99 and is capped.
  return util::round_to(std::min(99.0, 50.0 + static_cast<double>(inliers) * 3.0), 1);
}

}  // namespace veltrano::precise::detail

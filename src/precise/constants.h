// The precise matcher's tuning constants, fixed at build time. Read by the
// engine (templates, correlation, SIFT, caches) and by the scans and the batch
// driver. Every value here is part of the matcher's observable behaviour.
#pragma once

#include <array>
#include <cstddef>

namespace veltrano::precise {

// Reference width of the final video: in a frame fw pixels wide a source is
// searched at fw / NATIVE_VIDEO_W of its own size, times each scale factor.
inline constexpr int NATIVE_VIDEO_W = 1574;

// Correlation score at or above which an image counts as found.
inline constexpr double NCC_THRESHOLD = 0.75;

namespace detail {

// Frame windows whose local population standard deviation is below this
// score 0 in FrameCache::ncc.
inline constexpr double MIN_STD = 1.0;

// Scale factors of the whole-video scan and of the check of a SIFT hit.
inline constexpr std::array<double, 7> COARSE_SCALES = {0.5, 0.7, 0.9, 1.0, 1.1, 1.2, 1.35};

// Score at or above which a whole-video candidate is searched again finely.
inline constexpr double FINE_TRIGGER = 0.42;

// Frame rate and frame height of the fine re-scan.
inline constexpr double FINE_FPS = 5.0;
inline constexpr int FINE_HEIGHT = 720;

// Scale factors of the fine re-scan: 0.95 + 0.04 i for i = 0..10, rounded to
// two decimals (the nearest doubles to the two-decimal values).
inline constexpr std::array<double, 11> FINE_SCALES = {0.95, 0.99, 1.03, 1.07, 1.11, 1.15,
                                                       1.19, 1.23, 1.27, 1.31, 1.35};

// Fewest SIFT keypoints a source needs for SIFT to be tried on it.
inline constexpr int SIFT_MIN_KP = 20;
// Fewest RANSAC inliers for a SIFT hit.
inline constexpr int SIFT_MATCH_KP = 12;
// Lowest share of RANSAC inliers among the ratio-test matches.
inline constexpr double SIFT_INLIER_RATIO = 0.3;
// Lowe's ratio test factor on the two nearest descriptor matches.
inline constexpr double LOWE_RATIO = 0.75;

// Most correlation candidates kept per source, at most one per time bucket.
inline constexpr int COARSE_TOP_K = 3;
// Width of a time bucket in seconds: bucket = trunc(ts / COARSE_MIN_SEP).
inline constexpr double COARSE_MIN_SEP = 8.0;
// Frames kept per source by the difference-hash prefilter.
inline constexpr int PHASH_TOP_K = 200;
// Default worker count of the threaded whole-video scan; 0 or less means one
// per logical processor, at most 4.
inline constexpr int N_WORKERS = 0;

// First field of the result-cache key text; raising it orphans every verdict.
inline constexpr int RESULT_VERSION = 2;
// Smallest variance of the absolute 4-neighbour Laplacian that is texture.
inline constexpr double MIN_LAP_VAR = 0.5;
// Longest image side handed to SIFT; larger images are reduced first.
inline constexpr int SIFT_MAX_SIDE = 1200;
// Most template bytes the template cache holds (256 MiB).
inline constexpr std::size_t TEMPLATE_CACHE_LIMIT = 268435456;

}  // namespace detail
}  // namespace veltrano::precise

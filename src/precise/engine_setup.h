// The precise matcher's once-per-process set-up: which vision capabilities are
// available (correlation through OpenCV, SIFT), the shared SIFT detector, the
// per-user cache folder and an empty template cache.
//
// Every engine operation that depends on these calls setup() itself, so the
// set-up runs at the first call into the precise matcher, on that thread, and
// never again (std::call_once). Tests re-run it through
// reset_setup_for_testing() to switch capabilities off or to make the cache
// folder follow a new HOME.
#pragma once

#include <filesystem>

#include <opencv2/features2d.hpp>

namespace veltrano::precise::detail {

// What the set-up found. Fixed once made; only read afterwards.
struct Setup {
  // Correlation through OpenCV's template matching; false selects the FFT path.
  bool has_cv2 = true;
  // The shared SIFT detector exists; false makes every SIFT description empty.
  bool has_sift = false;
  // The shared detector (nfeatures 500, other parameters at OpenCV's
  // defaults); empty when has_sift is false. Used only on the thread that
  // calls the batch driver.
  cv::Ptr<cv::SIFT> sift_engine;
  // <home>/.veltrano_cache, as HOME stood at set-up; not created here.
  std::filesystem::path cache_dir;
};

// The process's set-up, made on the first call. Throws when a required
// facility is missing (the error reaches the call that triggered it).
const Setup& setup();

// Shorthands for the fields of setup().
bool HAS_CV2();
bool HAS_SIFT();
const std::filesystem::path& CACHE_DIR();

// Capabilities to switch off in tests (OpenCV is always linked).
struct Capabilities {
  bool opencv = true;  // false: "OpenCV missing" (FFT correlation, no SIFT)
  bool sift = true;    // false: "SIFT missing" (OpenCV correlation, no SIFT)
};

// Test-only: runs the set-up again with `caps`, taking HOME as it is now and
// emptying the template cache (its byte limit back to TEMPLATE_CACHE_LIMIT).
// Call only while no scan runs. References returned earlier by setup() stay
// valid.
void reset_setup_for_testing(Capabilities caps = {});

}  // namespace veltrano::precise::detail

// The difference-hash prefilter: a 64-bit difference hash of a grey image and,
// per source image, the frames of a frame list whose hashes lie nearest to the
// source's. A spare stage that can narrow the frame-chunk scan to candidate
// frames; runs on its caller's thread and keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include <opencv2/core.hpp>

#include "precise/frame_cache.h"
#include "precise/source_item.h"

namespace veltrano::precise::detail {

// The difference hash of `gray_u8` (CV_8UC1): the image reduced to hash_size +
// 1 columns by hash_size rows (OpenCV area resize when SIFT is available,
// Lanczos otherwise); bit r * hash_size + c is set when the reduced pixel (r, c
// + 1) is strictly brighter than (r, c). Throws std::invalid_argument for a
// hash_size outside 1..8 (the hash must fit in 64 bits) and passes on errors of
// the resize.
std::uint64_t dhash(const cv::Mat& gray_u8, int hash_size = 8);

// Per source path, the timestamps of the PHASH_TOP_K frame items whose hashes
// are nearest to the source's (by Hamming distance, earlier frames first among
// equal distances). Throws image::ImageError when a frame file cannot be read.
std::map<std::filesystem::path, std::set<double>> phash_candidates(
    const std::vector<SourceItem>& src_list, const std::vector<FrameItem>& frame_items);

}  // namespace veltrano::precise::detail

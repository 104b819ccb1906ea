/*
 * Reduces images to brightness-gradient bit patterns and picks, for each source, the frames whose
 * patterns differ in the fewest bits. Frames are hashed once up front, and every source is then
 * compared with that list.
 */
#include "precise/prefilter.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "image/grey.h"
#include "image/resample.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"

namespace veltrano::precise::detail {

std::uint64_t dhash(const cv::Mat& gray_u8, int hash_size) {
  // At size 8 the highest bit is 7 * 8 + 7 = 63; size 9 would shift past the 64-bit word.
  if (hash_size < 1 || hash_size > 8) {
    throw std::invalid_argument("dhash supports hash sizes 1 to 8");
  }
  cv::Mat small;
  // The two reductions can yield different pixels, so compare only hashes made by the same branch.
  if (HAS_SIFT()) {
    cv::resize(gray_u8, small, cv::Size(hash_size + 1, hash_size), 0.0, 0.0, cv::INTER_AREA);
  } else {
    const image::ImagePtr img = image::make_image(gray_u8.clone());
    small = image::resize(*img, hash_size + 1, hash_size, image::Filter::Lanczos)->mat();
  }
  std::uint64_t h = 0;
  for (int r = 0; r < hash_size; ++r) {
    const unsigned char* row = small.ptr<unsigned char>(r);
    for (int c = 0; c < hash_size; ++c) {
      // For size 8, row 2 and column 3 give bit 19. Equal neighbours leave it clear, so a flat
      // image hashes to 0.
      if (row[c + 1] > row[c]) h |= std::uint64_t{1} << (r * hash_size + c);
    }
  }
  return h;
}

std::map<std::filesystem::path, std::set<double>> phash_candidates(
    const std::vector<SourceItem>& src_list, const std::vector<FrameItem>& frame_items) {
  std::vector<std::pair<double, std::uint64_t>> frame_hashes;
  frame_hashes.reserve(frame_items.size());
  for (const FrameItem& item : frame_items) {
    const image::ImagePtr grey = image::to_grey(image::decode_image(item.path));
    frame_hashes.emplace_back(item.ts, dhash(grey->mat()));
  }
  std::map<std::filesystem::path, std::set<double>> candidate_sets;
  for (const SourceItem& src : src_list) {
    const std::uint64_t src_h = dhash(src.gray);
    std::vector<std::pair<int, double>> dists;
    dists.reserve(frame_hashes.size());
    for (const auto& [ts, fh] : frame_hashes) dists.emplace_back(std::popcount(src_h ^ fh), ts);
    std::sort(dists.begin(), dists.end());
    std::set<double> chosen;
    for (std::size_t i = 0; i < dists.size() && i < static_cast<std::size_t>(PHASH_TOP_K); ++i) {
      // The set orders by time, dropping the ranking, and merges equal timestamps, so it may hold
      // fewer than PHASH_TOP_K.
      chosen.insert(dists[i].second);
    }
    candidate_sets[src.path] = std::move(chosen);
  }
  return candidate_sets;
}

}  // namespace veltrano::precise::detail

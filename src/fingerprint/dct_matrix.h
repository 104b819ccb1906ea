// The transform matrices of the DCT hash, built once per size and shared.
// Used only by the hasher (and its tests).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace veltrano::fingerprint::detail {

// How many matrix sizes the cache keeps (least recently used dropped first).
inline constexpr std::size_t DCT_CACHE_SIZES = 4;

// The n x n matrix of the unnormalised DCT-II, row-major:
// m[k * n + i] = 2.0 * cos(((pi * k) * (2i + 1)) / (2n)).
struct DctMatrix {
  int n = 0;
  std::vector<double> m;
};

// The matrix of size `n`, from the cache when it holds that size. Thread-safe;
// the result is never modified. Throws std::invalid_argument for n < 1.
std::shared_ptr<const DctMatrix> dct_matrix(int n);

}  // namespace veltrano::fingerprint::detail

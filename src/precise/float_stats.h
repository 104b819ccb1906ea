// Single-precision sums and population statistics, as the texture test and
// the correlation's template check take them: every step in float, the sums
// pairwise (eight running partial sums up to 128 values, halves above), which
// keeps the float error small on large arrays. Used by source_prep and
// frame_correlation; no state.
#pragma once

#include <cstddef>

namespace veltrano::precise::detail {

// Pairwise single-precision sum of a[0..n); 0 for n == 0.
float pairwise_sum(const float* a, std::size_t n);

// Population mean and variance of a[0..n) (n > 0) in single precision: the
// mean, then the mean of the squared deviations from it, both divided by n.
struct FloatMeanVar {
  float mean = 0.0f;
  float var = 0.0f;
};
FloatMeanVar float_mean_var(const float* a, std::size_t n);

}  // namespace veltrano::precise::detail

/*
 * Sums and averages float arrays by recursive halving, with one template serving both the plain
 * sum and the squared deviations of the variance.
 */
#include "precise/float_stats.h"

namespace veltrano::precise::detail {
namespace {

// Pairwise sum of value(a[i]) for i in [0, n), in float.
template <typename Value>
float pairwise(const float* a, std::size_t n, const Value& value) {
  if (n < 8) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += value(a[i]);
    return s;
  }
  // The eight partial sums join in a fixed tree, then the leftover n % 8 values are added singly.
  if (n <= 128) {
    float r[8];
    for (int k = 0; k < 8; ++k) r[k] = value(a[k]);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (int k = 0; k < 8; ++k) r[k] += value(a[i + k]);
    }
    float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += value(a[i]);
    return s;
  }
  std::size_t half = n / 2;
  // Rounding down to a multiple of 8 leaves a tail only in the last block: n = 300 gives 150, then
  // 144 and 156.
  half -= half % 8;
  return pairwise(a, half, value) + pairwise(a + half, n - half, value);
}

}  // namespace

float pairwise_sum(const float* a, std::size_t n) {
  return pairwise(a, n, [](float v) { return v; });
}

FloatMeanVar float_mean_var(const float* a, std::size_t n) {
  const float count = static_cast<float>(n);
  FloatMeanVar out;
  out.mean = pairwise_sum(a, n) / count;
  const float mean = out.mean;
  out.var = pairwise(a, n, [mean](float v) {
              const float d = v - mean;
              return d * d;
            }) /
            count;
  return out;
}

}  // namespace veltrano::precise::detail

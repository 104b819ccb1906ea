#include "image/resample.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace veltrano::image {

namespace {

// Filter weights are applied in fixed point with this many fraction bits:
// 8-bit samples times weights of magnitude below 2 stay inside 32 bits.
constexpr int kPrecisionBits = 32 - 8 - 2;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x = x * M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) {
  if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3.0);
  return 0.0;
}

double triangle(double x) {
  if (x < 0.0) x = -x;
  if (x < 1.0) return 1.0 - x;
  return 0.0;
}

// The weights of every output sample along one axis: output sample i reads
// `count[i]` inputs starting at `first[i]`, weighted by weights[i * taps ...].
struct AxisWeights {
  int taps = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int32_t> weights;
};

// Weights for mapping the input span [in0, in1) of an axis of `in_size`
// samples onto `out_size` samples. The filter is stretched by the reduction
// factor when shrinking, so every input under an output sample contributes.
AxisWeights axis_weights(int in_size, double in0, double in1, int out_size, Filter filter) {
  const double radius = filter == Filter::Lanczos ? 3.0 : 1.0;
  double (*kernel)(double) = filter == Filter::Lanczos ? lanczos : triangle;

  const double scale = (in1 - in0) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = radius * filter_scale;

  AxisWeights w;
  w.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  w.first.resize(out_size);
  w.count.resize(out_size);
  w.weights.assign(static_cast<size_t>(out_size) * w.taps, 0);
  std::vector<double> k(w.taps);
  const double inv_scale = 1.0 / filter_scale;
  for (int i = 0; i < out_size; ++i) {
    const double center = in0 + (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(center - support + 0.5));
    const int hi = std::min(in_size, static_cast<int>(center + support + 0.5));
    const int n = std::max(0, std::min(hi - lo, w.taps));
    double total = 0.0;
    for (int t = 0; t < n; ++t) {
      k[t] = kernel((t + lo - center + 0.5) * inv_scale);
      total += k[t];
    }
    int32_t* out = &w.weights[static_cast<size_t>(i) * w.taps];
    for (int t = 0; t < n; ++t) {
      const double v = (total != 0.0 ? k[t] / total : k[t]) * (1 << kPrecisionBits);
      out[t] = static_cast<int32_t>(v < 0.0 ? v - 0.5 : v + 0.5);
    }
    w.first[i] = lo;
    w.count[i] = n;
  }
  return w;
}

uchar clip8(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uchar>(v >> kPrecisionBits);
}

// Adds the weighted sum of the rows `src[0..taps)` to `acc[0..n)`. Integer
// arithmetic, so the result does not depend on the order of the additions;
// built for AVX2 as well as for the baseline, chosen at run time.
__attribute__((target_clones("avx2", "default")))
void accumulate_rows(int32_t* acc, int n, const uchar* const* src, const int32_t* k, int taps) {
  int t = 0;
  for (; t + 4 <= taps; t += 4) {
    const uchar* s0 = src[t];
    const uchar* s1 = src[t + 1];
    const uchar* s2 = src[t + 2];
    const uchar* s3 = src[t + 3];
    const int32_t k0 = k[t], k1 = k[t + 1], k2 = k[t + 2], k3 = k[t + 3];
    for (int x = 0; x < n; ++x) acc[x] += s0[x] * k0 + s1[x] * k1 + s2[x] * k2 + s3[x] * k3;
  }
  for (; t < taps; ++t) {
    const uchar* s0 = src[t];
    const int32_t k0 = k[t];
    for (int x = 0; x < n; ++x) acc[x] += s0[x] * k0;
  }
}

// Vertical pass: output row j reads rows first[j] - row_offset onwards of `in`.
cv::Mat vertical(const cv::Mat& in, int row_offset, const AxisWeights& w) {
  const int out_h = static_cast<int>(w.first.size());
  const int n = in.cols * in.channels();
  cv::Mat out(out_h, in.cols, in.type());
  std::vector<int32_t> acc(n);
  std::vector<const uchar*> rows(w.taps);
  for (int j = 0; j < out_h; ++j) {
    std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
    for (int t = 0; t < w.count[j]; ++t) rows[t] = in.ptr<uchar>(w.first[j] - row_offset + t);
    accumulate_rows(acc.data(), n, rows.data(), &w.weights[static_cast<size_t>(j) * w.taps], w.count[j]);
    uchar* dst = out.ptr<uchar>(j);
    for (int x = 0; x < n; ++x) dst[x] = clip8(acc[x]);
  }
  return out;
}

// Horizontal pass over rows [row0, row1) of `in`, into a matrix of those
// rows. It runs as a vertical pass over the transposed rows, whose inner loop
// walks contiguous memory; the integer sums are the same either way.
cv::Mat horizontal(const cv::Mat& in, int row0, int row1, const AxisWeights& w) {
  cv::Mat columns;
  cv::transpose(in.rowRange(row0, row1), columns);
  cv::Mat out;
  cv::transpose(vertical(columns, 0, w), out);
  return out;
}

}  // namespace

ImagePtr resize(const Image& img, int width, int height, Filter filter, const SourceBox& box) {
  if (width < 1 || height < 1) {
    throw ImageError("Resize target " + std::to_string(width) + " x " + std::to_string(height) +
                     " is below 1 pixel");
  }
  const int in_w = img.width();
  const int in_h = img.height();
  if (!(box.left >= 0.0 && box.top >= 0.0 && box.right <= in_w && box.bottom <= in_h &&
        box.left < box.right && box.top < box.bottom)) {
    throw ImageError("Resize source box is empty or leaves the image");
  }
  const bool need_horizontal = width != in_w || box.left != 0.0 || box.right != in_w;
  const bool need_vertical = height != in_h || box.top != 0.0 || box.bottom != in_h;
  if (!need_horizontal && !need_vertical) return make_image(img.mat().clone());

  const AxisWeights wv = axis_weights(in_h, box.top, box.bottom, height, filter);
  cv::Mat current = img.mat();
  int row_offset = 0;
  if (need_horizontal) {
    const AxisWeights wh = axis_weights(in_w, box.left, box.right, width, filter);
    // Only the rows that the vertical pass reads need the horizontal pass.
    int row0 = 0;
    int row1 = in_h;
    if (need_vertical) {
      row0 = wv.first.front();
      row1 = wv.first.back() + wv.count.back();
      row_offset = row0;
    }
    current = horizontal(current, row0, row1, wh);
  }
  if (need_vertical) current = vertical(current, row_offset, wv);
  return make_image(std::move(current));
}

ImagePtr resize(const Image& img, int width, int height, Filter filter) {
  return resize(img, width, height, filter,
                SourceBox{0.0, 0.0, static_cast<double>(img.width()), static_cast<double>(img.height())});
}

ImagePtr reduce(const Image& img, int factor_x, int factor_y) {
  if (factor_x < 1 || factor_y < 1) {
    throw ImageError("Reduction factors must be at least 1");
  }
  const cv::Mat& in = img.mat();
  const int c = img.channels();
  const int in_w = img.width();
  const int in_h = img.height();
  const int out_w = (in_w + factor_x - 1) / factor_x;
  const int out_h = (in_h + factor_y - 1) / factor_y;
  cv::Mat out(out_h, out_w, in.type());
  // Per block row: first the column sums over the block's rows, then the
  // sums over each block's columns.
  std::vector<uint32_t> column_sums(static_cast<size_t>(in_w) * c);
  const int n = in_w * c;
  for (int j = 0; j < out_h; ++j) {
    std::fill(column_sums.begin(), column_sums.end(), 0u);
    const int y0 = j * factor_y;
    const int y1 = std::min(in_h, y0 + factor_y);
    for (int y = y0; y < y1; ++y) {
      const uchar* src = in.ptr<uchar>(y);
      for (int x = 0; x < n; ++x) column_sums[x] += src[x];
    }
    uchar* dst = out.ptr<uchar>(j);
    const uint32_t rows = static_cast<uint32_t>(y1 - y0);
    for (int i = 0; i < out_w; ++i) {
      const int x0 = i * factor_x;
      const int x1 = std::min(in_w, x0 + factor_x);
      const uint32_t area = rows * static_cast<uint32_t>(x1 - x0);
      for (int ch = 0; ch < c; ++ch) {
        uint32_t sum = 0;
        for (int x = x0; x < x1; ++x) sum += column_sums[static_cast<size_t>(x) * c + ch];
        dst[i * c + ch] = static_cast<uchar>((sum + area / 2) / area);
      }
    }
  }
  return make_image(std::move(out));
}

cv::Size fit_size(int width, int height, int max_w, int max_h) {
  if (width <= max_w && height <= max_h) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // The floor or the ceiling of `value`, whichever `error` finds closer to the
  // aspect (the floor on a tie), at least 1.
  auto closer = [](double value, auto error) {
    const double lo = std::floor(value);
    const double hi = std::ceil(value);
    const double best = error(hi) < error(lo) ? hi : lo;
    return std::max(1, static_cast<int>(best));
  };
  if (static_cast<double>(max_w) / max_h >= aspect) {
    const int w = closer(max_h * aspect, [&](double n) { return std::abs(aspect - n / max_h); });
    return {w, max_h};
  }
  const int h = closer(max_w / aspect, [&](double n) {
    return n == 0.0 ? 0.0 : std::abs(aspect - max_w / n);
  });
  return {max_w, h};
}

ImagePtr fit_within(const ImagePtr& img, int max_w, int max_h) {
  if (!img) throw ImageError("No image");
  if (max_w < 1 || max_h < 1) throw ImageError("Fit box must be at least 1 x 1");
  const int w = img->width();
  const int h = img->height();
  const cv::Size size = fit_size(w, h, max_w, max_h);
  if (size.width == w && size.height == h) return img;
  const int factor_x = std::max(1, static_cast<int>(static_cast<double>(w) / size.width / 2.0));
  const int factor_y = std::max(1, static_cast<int>(static_cast<double>(h) / size.height / 2.0));
  if (factor_x > 1 || factor_y > 1) {
    const ImagePtr reduced = reduce(*img, factor_x, factor_y);
    // The reduced image's last block may be partial: map the source exactly.
    const SourceBox box{0.0, 0.0, static_cast<double>(w) / factor_x,
                        static_cast<double>(h) / factor_y};
    return resize(*reduced, size.width, size.height, Filter::Lanczos, box);
  }
  return resize(*img, size.width, size.height, Filter::Lanczos);
}

}  // namespace veltrano::image

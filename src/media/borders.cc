/*
 * Finds the picture inside flat bars by measuring how much the grey values vary along each line of
 * a reduced copy. Rows are judged first, then columns within the rows kept; busy_span picks the
 * content run in each direction and is_border checks what lies outside it. The result passes an
 * aspect and a minimum-trim test before it is scaled back to input pixels. A failed test gives no
 * box, and crop_to_content then hands back its input.
 */
#include "media/borders.h"

#include <algorithm>
#include <cmath>

#include "image/grey.h"
#include "image/resample.h"
#include "util/number_text.h"

namespace veltrano::media {

namespace {

using detail::FLAT_STD;

// Population standard deviation of `n` values `stride` apart, stored in
// single precision like the work image (accumulated in double so that the
// order of summation does not matter).
float spread(const float* first, int n, int stride) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += first[static_cast<std::ptrdiff_t>(i) * stride];
  const double mean = sum / n;
  double squares = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = first[static_cast<std::ptrdiff_t>(i) * stride] - mean;
    squares += d * d;
  }
  return static_cast<float>(std::sqrt(squares / n));
}

// The grey work image, its longer side at most WORK_SIDE, as 32-bit floats.
cv::Mat work_image(const image::Image& img, double scale) {
  cv::Mat grey = img.is_grey() ? img.mat() : image::grey_from_rgb(img.mat());
  image::ImagePtr reduced;
  if (scale < 1.0) {
    // A very thin image could round to zero here: 4000 x 1 at scale 0.2 gives a height of 0.2,
    // which is raised to 1 because resize rejects smaller sizes.
    const int sw = std::max(1, static_cast<int>(util::round_half_even(img.width() * scale)));
    const int sh = std::max(1, static_cast<int>(util::round_half_even(img.height() * scale)));
    reduced = image::resize(image::Image(grey), sw, sh, image::Filter::Bilinear);
    grey = reduced->mat();
  }
  cv::Mat work;
  // The conversion changes the element type and so allocates a new matrix; the input image, whose
  // pixels `grey` may share, stays unchanged.
  grey.convertTo(work, CV_32F);
  return work;
}

}  // namespace

std::optional<image::Box> content_box(const image::Image& img) {
  const int w = img.width();
  const int h = img.height();
  // Capped at 1 so that small images are not enlarged. A 1920 x 1080 image gets 800 / 1920 =
  // 0.4167 and is analysed at 800 x 450.
  const double scale = std::min(1.0, static_cast<double>(detail::WORK_SIDE) / std::max(w, h));
  const cv::Mat work = work_image(img, scale);
  const int sh = work.rows;
  const int sw = work.cols;
  // Counted in floats rather than bytes, as spread expects when it steps down a column.
  const int stride = static_cast<int>(work.step1());

  std::vector<float> row_std(static_cast<std::size_t>(sh));
  for (int r = 0; r < sh; ++r) row_std[static_cast<std::size_t>(r)] = spread(work.ptr<float>(r), sw, 1);
  const auto rows = detail::busy_span(row_std);
  if (!rows) return std::nullopt;

  // Columns are measured over the content rows only, so the bars take no part.
  const int row_count = rows->second - rows->first;
  std::vector<float> col_std(static_cast<std::size_t>(sw));
  for (int c = 0; c < sw; ++c) {
    col_std[static_cast<std::size_t>(c)] = spread(work.ptr<float>(rows->first) + c, row_count, stride);
  }
  const auto cols = detail::busy_span(col_std);
  if (!cols) return std::nullopt;
  const int col_count = cols->second - cols->first;

  const double aspect = static_cast<double>(col_count) / static_cast<double>(row_count);
  if (aspect < detail::MIN_ASPECT || aspect > detail::MAX_ASPECT) return std::nullopt;

  const double keep = 1.0 - detail::MIN_TRIM;
  // Gives up only when both directions keep at least 97%. At 800 x 450, losing 14 rows (436 left,
  // below 436.5) is enough to go on, even with every column kept.
  if (row_count >= keep * sh && col_count >= keep * sw) return std::nullopt;

  image::Box box;
  // Dividing by the scale returns to input pixels. With 1920 x 1080 input, work rows 57 to 393
  // become 136.8 and 943.2, so top is 136 and bottom 943. The far edges are clamped because the
  // rounded work size can map slightly past the image.
  box.left = static_cast<int>(std::trunc(cols->first / scale));
  box.top = static_cast<int>(std::trunc(rows->first / scale));
  box.right = std::min(w, static_cast<int>(util::round_half_even(cols->second / scale)));
  box.bottom = std::min(h, static_cast<int>(util::round_half_even(rows->second / scale)));
  return box;
}

image::ImagePtr crop_to_content(const image::ImagePtr& img) {
  // The handle is dereferenced unchecked, so it must not be null.
  const std::optional<image::Box> box = content_box(*img);
  if (!box) return img;
  return image::crop(*img, *box);
}

namespace detail {

std::optional<std::pair<int, int>> busy_span(const std::vector<float>& std) {
  const int n = static_cast<int>(std.size());
  const auto busy = [&](int i) { return i < n && std[static_cast<std::size_t>(i)] > FLAT_STD; };

  std::optional<int> start;
  int lo = 0;
  int hi = 0;
  int busy_total = 0;
  for (int i = 0; i <= n; ++i) {  // index n is the appended non-busy line
    if (busy(i)) {
      ++busy_total;
      if (!start) start = i;
    } else if (start) {
      if (i - *start > hi - lo) {
        lo = *start;
        hi = i;
      }
      start.reset();
    }
  }

  // With no busy line the run is 0 long and fails here. For 450 lines the run needs at least 180,
  // and at most 36 busy lines may lie outside it.
  if (hi - lo < MIN_KEEP * n) return std::nullopt;
  const int stray = busy_total - (hi - lo);
  if (stray > MAX_STRAY * n) return std::nullopt;
  if (!is_border(std, lo, hi)) return std::nullopt;
  return std::make_pair(lo, hi);
}

bool is_border(const std::vector<float>& std, int lo, int hi) {
  const int n = static_cast<int>(std.size());
  int flat = 0;
  int uniform = 0;
  for (int i = 0; i < n; ++i) {
    if (i >= lo && i < hi) continue;
    const float s = std[static_cast<std::size_t>(i)];
    // Busy lines outside the run are left out of the share; busy_span has already limited their
    // number.
    if (s > FLAT_STD) continue;
    ++flat;
    if (s < BORDER_STD) ++uniform;
  }
  // Nothing flat lies outside, as when the run covers every line; accepting here also avoids
  // dividing by zero. Otherwise, of 114 flat lines at least 103 must be uniform.
  if (flat == 0) return true;
  return static_cast<double>(uniform) / static_cast<double>(flat) >= BORDER_SHARE;
}

}  // namespace detail
}  // namespace veltrano::media

// Resampling with exact output sizes: the separable Lanczos (a = 3) and
// bilinear (triangle) filters whose support widens by the reduction factor when
// shrinking (antialiased), 8-bit results rounded and clamped after each pass;
// the whole-number box reduction; and the aspect-keeping thumbnail fit.
//
// Used for hashes (fingerprint), templates (precise), border trimming (media)
// and thumbnails (media, report).
#pragma once

#include "image/image.h"

namespace veltrano::image {

enum class Filter { Lanczos, Bilinear };

// `img` resampled to exactly `width` x `height` (both >= 1) with `filter`,
// horizontal pass first. Works on grey and RGB alike. Throws ImageError on a
// size below 1.
ImagePtr resize(const Image& img, int width, int height, Filter filter);

// The part of the input that a resampling reads, in input pixel coordinates
// (fractional; left < right and top < bottom, inside the image).
struct SourceBox {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
};

// As resize above, mapping `box` of `img` onto the whole output. Throws
// ImageError on a size below 1 or a box that is empty or leaves the image.
ImagePtr resize(const Image& img, int width, int height, Filter filter, const SourceBox& box);

// Whole-number box reduction: each output pixel is the rounded mean of a
// `factor_x` x `factor_y` block; a partial block at the right or bottom edge
// averages the pixels it has. Output size is ceil(w / fx) x ceil(h / fy).
ImagePtr reduce(const Image& img, int factor_x, int factor_y);

// The size an image of `width` x `height` gets when fitted into `max_w` x
// `max_h` keeping its aspect ratio, never enlarged (see fit_within).
cv::Size fit_size(int width, int height, int max_w, int max_h);

// Aspect-keeping thumbnail into `max_w` x `max_h`, never enlarged: an image
// that already fits is returned as the same handle. Otherwise, with a = w / h,
// the long side becomes the box side and the other is the floor or ceiling of
// box x a (or box / a), whichever keeps the ratio closer (the floor on a tie),
// at least 1. Where the image is at least four times the new size along an
// axis it is first box-reduced by floor(side / new side / 2) (1 below 2), then
// Lanczos-resampled to the new size.
ImagePtr fit_within(const ImagePtr& img, int max_w, int max_h);

}  // namespace veltrano::image

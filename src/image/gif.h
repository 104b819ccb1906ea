// GIF decoding through giflib: the first image of a (possibly animated) GIF
// as 8-bit RGB. Called by decode_image, which recognises GIF files by their
// signature because OpenCV reads no GIF.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace veltrano::image::detail {

// True when `data` starts with the GIF signature "GIF8".
bool is_gif(const unsigned char* data, size_t size);

// Where decode_gif takes the GIF's bytes from: copies the next `size` bytes
// into `buffer` and returns how many it copied, fewer only at the end of the
// data.
// An error it throws ends the decoding and reaches decode_gif's caller.
using GifRead = std::function<size_t(unsigned char* buffer, size_t size)>;

// The first image of the GIF that `read` delivers, as a CV_8UC3 RGB matrix of
// the logical screen's size (grown when the image reaches beyond it): the
// canvas is filled with the background colour, the first image is placed at
// its offset, every pixel taking its palette colour (transparency ignored).
// Asks `read` only for the bytes up to the end of that image, in pieces as the
// decoder goes. Throws ImageError naming `name` when the data is not a
// readable GIF or when the canvas would exceed 50 million pixels (refused
// before it is allocated).
cv::Mat decode_gif(const GifRead& read, const std::string& name);

}  // namespace veltrano::image::detail

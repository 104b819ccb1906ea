// Test pictures drawn from a fixed seed, for the end-to-end checks.
#pragma once

#include <filesystem>

namespace veltrano::testing {

// A textured PNG of random rectangles and circles on grey.
void draw_shapes(const std::filesystem::path& path, int width, int height, int seed);

// A PNG of slightly blurred colour noise: nothing in a final video looks like it.
void draw_noise(const std::filesystem::path& path, int width, int height, int seed);

// A BMP of a few dozen bytes that claims `width` x `height` pixels: its
// run-length coded data ends the bitmap at once, which a BMP decoder fills with
// the one colour of its palette, RGB (48, 32, 16), at whatever size it claims.
void write_flat_rle_bmp(const std::filesystem::path& path, int width, int height);

}  // namespace veltrano::testing

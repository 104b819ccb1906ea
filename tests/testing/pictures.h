// Test pictures drawn from a fixed seed, for the end-to-end checks.
#pragma once

#include <filesystem>

namespace veltrano::testing {

// A textured PNG of random rectangles and circles on grey.
void draw_shapes(const std::filesystem::path& path, int width, int height, int seed);

// A PNG of slightly blurred colour noise: nothing in a final video looks like it.
void draw_noise(const std::filesystem::path& path, int width, int height, int seed);

}  // namespace veltrano::testing

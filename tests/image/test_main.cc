// The image tests decode with the pixel limit in force, as the program does:
// the same call, first thing in main.
#include <gtest/gtest.h>

#include "image/image.h"

int main(int argc, char** argv) {
  veltrano::image::enforce_decoded_pixel_limit(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

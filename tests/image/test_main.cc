// The image tests decode with the pixel limit in force, as the program does:
// the program's own first step, first thing in main.
#include <gtest/gtest.h>

#include "app/restart.h"

int main(int argc, char** argv) {
  veltrano::app::restart_with_pixel_limit(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

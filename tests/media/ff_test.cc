#include "media/ff.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace veltrano::media {
namespace {

TEST(ToolPaths, ResolvedOnceAndSharedByEveryThread) {
  std::vector<const std::string*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = i % 2 ? &FFPROBE() : &FFMPEG(); });
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 ? &FFPROBE() : &FFMPEG());
  // Nothing lies beside the test program: the bare names go to PATH.
  EXPECT_EQ(FFMPEG(), platform::find_tool("ffmpeg"));
  EXPECT_EQ(FFPROBE(), platform::find_tool("ffprobe"));
}

}  // namespace
}  // namespace veltrano::media

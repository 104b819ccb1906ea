// Fixtures shared by the media tests: a scratch folder with stub ffmpeg and
// ffprobe programs first on PATH, and a ready-made JPEG frame they can copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "image/image.h"
#include "testing/testing.h"

namespace veltrano::media::test {

// Writes a `w` x `h` JPEG of one colour (RGB order).
inline void write_jpeg(const std::filesystem::path& path, int w, int h, cv::Scalar rgb = {40, 120, 200}) {
  image::encode_jpeg(*image::make_image(cv::Mat(h, w, CV_8UC3, rgb)), path, 90);
}

// The files left in a folder (the extractors must leave TMPDIR empty).
inline std::vector<std::filesystem::path> leftovers(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// A scratch folder whose "bin" holds the stubs; "frame.jpg" is a 320 x 180
// frame that stubs copy into the output files they are asked for.
struct StubWorld {
  veltrano::testing::Scratch scratch;
  std::filesystem::path bin = scratch / "bin";
  std::filesystem::path frame = scratch / "frame.jpg";
  std::filesystem::path tmp = scratch / "tmp";

  StubWorld() {
    std::filesystem::create_directories(bin);
    write_jpeg(frame, 320, 180);
  }

  void stub(const std::string& name, const std::string& body) {
    veltrano::testing::write_stub_tool(bin, name, body);
  }
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    return veltrano::testing::read_stub_calls(bin, name);
  }
  // Single-quoted for the stub scripts.
  std::string quoted(const std::filesystem::path& p) const { return "'" + p.string() + "'"; }
};

}  // namespace veltrano::media::test

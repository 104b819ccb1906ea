// Time and peak memory of decoding hostile still images, each in a child
// process of its own: tiny files that claim huge canvases, large sparse files
// that are no image at all or only begin like a GIF, a real GIF followed by a
// long sparse tail; a real 24-megapixel JPEG for comparison. Targets: every
// hostile file fails in well under a second without a large allocation; a GIF
// costs what its first image needs.
//
// Usage: hostile_image_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gif_lib.h>
#include <opencv2/imgcodecs.hpp>

#include "app/restart.h"
#include "image/image.h"
#include "testing/pictures.h"
#include "util/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace veltrano;

// A GIF of one pixel on a `screen_w` x `screen_h` screen, at (`left`, `top`).
void write_dot_gif(const fs::path& path, int screen_w, int screen_h, int left, int top) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  GifColorType colours[2] = {{0, 0, 0}, {255, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  GifByteType dot = 1;
  const bool ok = gif != nullptr && EGifPutScreenDesc(gif, screen_w, screen_h, 1, 0, map) == GIF_OK &&
                  EGifPutImageDesc(gif, left, top, 1, 1, false, nullptr) == GIF_OK &&
                  EGifPutLine(gif, &dot, 1) == GIF_OK && EGifCloseFile(gif, &error) == GIF_OK;
  GifFreeMapObject(map);
  if (!ok) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    std::exit(1);
  }
}

// Decodes `path` in a child process; prints the outcome, wall time and the
// child's peak resident memory.
void measure(const std::string& label, const fs::path& path) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      const image::ImagePtr img = image::decode_image(path);
      std::printf("  %-42s decoded %d x %d", label.c_str(), img->width(), img->height());
    } catch (const std::exception&) {
      std::printf("  %-42s refused", label.c_str());
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s  %7.3f s  %8.1f MB peak\n", WIFEXITED(status) ? "" : "  (killed)", seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace

int main(int, char** argv) {
  app::restart_with_pixel_limit(argv);
  util::TempDir dir("veltrano_hostile_bench_");
  const fs::path d = dir.path();
  write_dot_gif(d / "screen.gif", 12000, 12000, 0, 0);
  write_dot_gif(d / "offset.gif", 1, 1, 65535, 65535);
  testing::write_flat_rle_bmp(d / "canvas.bmp", 16400, 16400);
  std::ofstream(d / "zeros.jpg").close();
  fs::resize_file(d / "zeros.jpg", std::uintmax_t{1} << 30);
  for (const auto& [name, size] : {std::pair{"header_3g.gif", std::uintmax_t{3} << 30},
                                   std::pair{"header_1g5.gif", std::uintmax_t{3} << 29}}) {
    std::ofstream(d / name) << "GIF89a";
    fs::resize_file(d / name, size);
  }
  write_dot_gif(d / "tail.gif", 640, 480, 0, 0);
  fs::resize_file(d / "tail.gif", std::uintmax_t{3} << 29);
  {
    cv::Mat photo(4000, 6000, CV_8UC3);
    cv::randu(photo, 0, 256);
    cv::imwrite((d / "photo.jpg").string(), photo, {cv::IMWRITE_JPEG_QUALITY, 90});
  }

  const char* limit = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
  std::printf("OPENCV_IO_MAX_IMAGE_PIXELS=%s\n", limit != nullptr ? limit : "(unset)");
  measure("GIF, 12000 x 12000 screen (" + std::to_string(fs::file_size(d / "screen.gif")) + " B)", d / "screen.gif");
  measure("GIF, dot at 65535, 65535", d / "offset.gif");
  measure("BMP, 16400 x 16400 claimed (" + std::to_string(fs::file_size(d / "canvas.bmp")) + " B)",
          d / "canvas.bmp");
  measure("1 GiB of zeros named .jpg (sparse)", d / "zeros.jpg");
  measure("GIF89a, then zeros to 3 GiB (sparse)", d / "header_3g.gif");
  measure("GIF89a, then zeros to 1.5 GiB (sparse)", d / "header_1g5.gif");
  measure("real GIF, then zeros to 1.5 GiB (sparse)", d / "tail.gif");
  measure("real JPEG, 6000 x 4000", d / "photo.jpg");
  return 0;
}

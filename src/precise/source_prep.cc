/*
 * Turns an image file into the trimmed grey picture, optionally hashing the file's bytes along the
 * way, and measures how much fine detail a grey picture holds. Both loaders share one conversion
 * step, so they yield the same pixels for the same file.
 */
#include "precise/source_prep.h"

#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "image/grey.h"
#include "media/borders.h"
#include "precise/constants.h"
#include "precise/float_stats.h"
#include "util/md5.h"

namespace veltrano::precise::detail {

namespace {

image::ImagePtr grey_trimmed(const image::ImagePtr& rgb) {
  return media::crop_to_content(image::to_grey(rgb));
}

}  // namespace

image::ImagePtr load_source(const std::filesystem::path& p) {
  return grey_trimmed(image::decode_image(p));
}

LoadedSource load_source_with_digest(const std::filesystem::path& p) {
  util::Md5 md5;
  const auto hash = [&md5](std::span<const unsigned char> piece) {
    md5.update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  };
  LoadedSource out;
  out.image = grey_trimmed(image::decode_image(p, hash));
  // The digest is read only after decoding has returned, since the callback feeds md5 while
  // decode_image runs.
  out.bytes_md5 = md5.hex();
  return out;
}

bool has_texture(const cv::Mat& gray_u8) {
  const int h = gray_u8.rows;
  const int w = gray_u8.cols;
  // Without an interior pixel there is nothing to measure, and the unsigned product below would
  // wrap for sizes under 2.
  if (h < 3 || w < 3) return false;
  const std::size_t n = static_cast<std::size_t>(h - 2) * static_cast<std::size_t>(w - 2);
  std::vector<float> lap(n);
  std::size_t k = 0;
  for (int r = 1; r < h - 1; ++r) {
    const unsigned char* up = gray_u8.ptr<unsigned char>(r - 1);
    const unsigned char* mid = gray_u8.ptr<unsigned char>(r);
    const unsigned char* down = gray_u8.ptr<unsigned char>(r + 1);
    for (int c = 1; c < w - 1; ++c) {
      // A flat area gives 0; a centre of 10 among neighbours of 12 gives -40 + 48 = 8.
      float v = -4.0f * static_cast<float>(mid[c]);
      v += static_cast<float>(up[c]);
      v += static_cast<float>(down[c]);
      v += static_cast<float>(mid[c - 1]);
      v += static_cast<float>(mid[c + 1]);
      lap[k++] = std::fabs(v);
    }
  }
  const float var = float_mean_var(lap.data(), n).var;
  return static_cast<double>(var) >= MIN_LAP_VAR;
}

}  // namespace veltrano::precise::detail

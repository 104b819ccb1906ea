// The XLSX report's fixed layout and its thumbnails, shared by the writer
// (write_excel_report in reporter.h) and its tests.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "image/image.h"

namespace veltrano::report {

inline constexpr int THUMB_W = 80;      // picture width in pixels
inline constexpr int THUMB_H = 60;      // picture height in pixels
inline constexpr double ROW_H_PT = 50;  // height of every data row in points

// Texts of row 1, columns A to G.
inline constexpr std::array<std::string_view, 7> HEADERS = {
    "Thumbnail", "T\u00ean file", "Lo\u1ea1i", "Tr\u1ea1ng th\u00e1i", "Confidence", "Timestamp",
    "Frame kh\u1edbp"};

// Widths of columns A to G in character-width units.
inline constexpr std::array<double, 7> COL_WIDTHS = {13, 30, 8, 14, 12, 22, 13};

namespace detail {

// Writes `image` as an RGB PNG of exactly `width` x `height` at `path`: the
// image fitted inside keeping its aspect ratio (never enlarged), centred on a
// #F0F0F0 canvas (an odd spare pixel to the right or bottom). `image` is not
// changed. Throws image::ImageError when the PNG cannot be written.
void save_thumbnail(const image::ImagePtr& image, const std::filesystem::path& path,
                    int width = THUMB_W, int height = THUMB_H);

}  // namespace detail
}  // namespace veltrano::report

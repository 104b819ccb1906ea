// A small flowing PDF layout on cairo and pango for the PDF report: one-line
// paragraphs, spacers and a table whose header row is repeated at the top of
// every page it continues onto, with rows that are never split across pages.
// Text is always laid out as plain text (never markup) on one line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "image/image.h"

namespace veltrano::report::detail {

struct PdfColour {
  double r = 0, g = 0, b = 0;
};

// "#RRGGBB" as a colour.
PdfColour colour_from_hex(const char* hex);

enum class PdfAlign { Left, Centre };

// A picture ready for the page: the pixels of a JPEG file, embedded in the
// PDF as that file's own bytes.
using PdfPicture = std::shared_ptr<cairo_surface_t>;

// Reads the JPEG file at `path` into a picture. Throws image::ImageError when
// it cannot be read, std::runtime_error when cairo refuses it.
PdfPicture load_jpeg_picture(const std::filesystem::path& path);

struct PdfCell {
  std::string text;    // one line of plain text (ignored when picture is set)
  PdfPicture picture;  // or null
};

struct PdfRow {
  std::vector<PdfCell> cells;
  PdfColour background;
  PdfColour text_colour;
  bool bold = false;
};

struct PdfTableStyle {
  std::vector<double> col_widths;    // points
  std::vector<PdfAlign> col_aligns;  // for every row, the header included
  double font_size = 8;
  double padding_x = 6;
  double padding_y = 3;
  double grid_width = 0.5;
  PdfColour grid_colour;
  double picture_w = 0;  // every picture is drawn at this size (points)
  double picture_h = 0;
};

struct PdfPageSetup {
  double width = 595.2756;   // A4 in points
  double height = 841.8898;
  double margin = 56.6929;   // 2 cm on every side
};

// One document being written page by page to a byte sink. Every text is set
// in the regular or bold family given at construction.
class PdfDocument {
 public:
  // Receives the PDF bytes as cairo produces them; throws to stop the document.
  using Sink = std::function<void(const unsigned char* data, unsigned int length)>;

  PdfDocument(Sink sink, PdfPageSetup page, std::string regular_family, std::string bold_family);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // A paragraph of one line, `leading` points high plus `space_after`.
  void paragraph(const std::string& text, bool bold, double size, double leading, PdfAlign align,
                 double space_after);
  void spacer(double height);
  // The table centred between the margins; the header row comes first on
  // every page that the table occupies.
  void table(const PdfRow& header, const std::vector<PdfRow>& rows, const PdfTableStyle& style);

  // Ends the last page and flushes the document into the sink. Throws what
  // the sink threw, or std::runtime_error for a cairo failure.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::report::detail

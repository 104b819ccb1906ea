/*
 * Flows one-line paragraphs, gaps and table rows down PDF pages, drawing with cairo and measuring
 * text with pango. The constructor opens a stream surface whose bytes go through a callback to the
 * caller's sink, and the drawing calls share one cursor, `y`, which each advances and a page break
 * resets to the top margin. An exception from the sink is stored in the callback and surfaces
 * again only in `finish`, which has to be the last call because it gives up the drawing context.
 */
#include "report/pdf_document.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "util/files.h"

namespace veltrano::report::detail {

namespace {

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct FontDescriptionFree {
  void operator()(PangoFontDescription* desc) const { pango_font_description_free(desc); }
};
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;

// Cairo reports failures through a sticky status rather than exceptions, so one check after
// several calls still catches an earlier error.
void check_cairo(cairo_status_t status, const char* what) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(fmt::format("PDF report: {}: {}", what, cairo_status_to_string(status)));
  }
}

}  // namespace

// Skips the first character unread and splits the rest into bytes scaled to 0..1: "#2F5597" gives
// 47/255, 85/255 and 151/255, about 0.18, 0.33 and 0.59.
PdfColour colour_from_hex(const char* hex) {
  const unsigned long value = std::strtoul(hex + 1, nullptr, 16);
  return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

// Uses the file twice: its raw bytes become the embedded JPEG, and its decoded pixels fill an
// image surface that supplies the picture's dimensions.
PdfPicture load_jpeg_picture(const std::filesystem::path& path) {
  const std::string bytes = util::read_file(path);
  const image::ImagePtr decoded = image::to_rgb(image::decode_image(path));
  const cv::Mat& rgb = decoded->mat();

  PdfPicture picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, rgb.cols, rgb.rows),
                     cairo_surface_destroy);
  // Cairo returns an error surface rather than null on failure, so the status is what has to be
  // tested before the pixel pointer is used.
  check_cairo(cairo_surface_status(picture.get()), "cannot create a picture");
  // Direct pixel access must sit between this flush and the mark_dirty below, or cairo may work
  // from stale contents.
  cairo_surface_flush(picture.get());
  unsigned char* data = cairo_image_surface_get_data(picture.get());
  const int stride = cairo_image_surface_get_stride(picture.get());
  for (int y = 0; y < rgb.rows; ++y) {
    const auto* src = rgb.ptr<unsigned char>(y);
    // The stride is in bytes and may exceed four times the width, so each row is located from it
    // before the cast to 32-bit pixels.
    auto* dst = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < rgb.cols; ++x) {
      // RGB24 keeps a pixel in a native-endian 32-bit word with red in bits 16 to 23: bytes 2F,
      // 55, 97 become 0xFF2F5597.
      dst[x] = 0xFF000000u | (std::uint32_t{src[3 * x]} << 16) | (std::uint32_t{src[3 * x + 1]} << 8) |
               std::uint32_t{src[3 * x + 2]};
    }
  }
  cairo_surface_mark_dirty(picture.get());

  // The PDF embeds the JPEG file itself rather than re-encoding the pixels.
  auto* jpeg = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (jpeg == nullptr) throw std::bad_alloc();
  std::memcpy(jpeg, bytes.data(), bytes.size());
  const cairo_status_t status =
      cairo_surface_set_mime_data(picture.get(), CAIRO_MIME_TYPE_JPEG, jpeg, bytes.size(), std::free, jpeg);
  // On success cairo owns the buffer and releases it with `std::free`, hence the malloc; on
  // failure it never took it, so it is freed here before the check throws.
  if (status != CAIRO_STATUS_SUCCESS) std::free(jpeg);
  check_cairo(status, "cannot attach a JPEG picture");
  return picture;
}

struct PdfDocument::Impl {
  Sink sink;
  std::exception_ptr sink_error;
  PdfPageSetup page;
  std::string regular_family;
  std::string bold_family;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  GObjectPtr<PangoFontMap> font_map;
  GObjectPtr<PangoContext> context;
  double y = 0;  // top of the free space on the current page

  // Destroying an unfinished surface can still make cairo write, and so call the sink. That works
  // because this body runs before the members, `sink` included, are destroyed.
  ~Impl() {
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }

  // Called from cairo's C code, which an exception must not cross, so it is stored and turned into
  // a status. After the first failure the sink is not called again.
  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<Impl*>(closure);
    if (self->sink_error) return CAIRO_STATUS_WRITE_ERROR;
    try {
      self->sink(data, length);
    } catch (...) {
      self->sink_error = std::current_exception();
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  double top() const { return page.margin; }
  double bottom() const { return page.height - page.margin; }
  double area_width() const { return page.width - 2 * page.margin; }

  void new_page() {
    cairo_show_page(cr);
    y = top();
  }

  // No width is set, so the text never wraps, and single paragraph mode keeps line breaks in it
  // from starting new lines. The size is absolute, in pango units: 8 becomes 8 * 1024.
  GObjectPtr<PangoLayout> layout(const std::string& text, bool bold, double size) const {
    GObjectPtr<PangoLayout> layout(pango_layout_new(context.get()));
    FontDescriptionPtr desc(pango_font_description_new());
    pango_font_description_set_family(desc.get(), (bold ? bold_family : regular_family).c_str());
    pango_font_description_set_weight(desc.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(desc.get(), size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), desc.get());
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    return layout;
  }

  // Draws `text` on one line inside the box, vertically centred.
  void draw_text(const std::string& text, bool bold, double size, const PdfColour& colour, double x,
                 double box_y, double width, double height, PdfAlign align) {
    if (text.empty()) return;
    auto line = layout(text, bold, size);
    PangoRectangle logical{};
    pango_layout_get_extents(line.get(), nullptr, &logical);
    const double text_w = static_cast<double>(logical.width) / PANGO_SCALE;
    const double text_h = static_cast<double>(logical.height) / PANGO_SCALE;
    // Text wider than its box overflows equally on both sides when centred: 120 wide in a box of
    // 100 starts 10 to the left of it.
    const double text_x = align == PdfAlign::Centre ? x + (width - text_w) / 2 : x;
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    // Pango draws from the layout's origin, so the logical rectangle's own offset is subtracted to
    // put its corner at the computed position.
    cairo_move_to(cr, text_x - static_cast<double>(logical.x) / PANGO_SCALE,
                  box_y + (height - text_h) / 2 - static_cast<double>(logical.y) / PANGO_SCALE);
    pango_cairo_show_layout(cr, line.get());
  }

  // One picture cell is enough to raise the whole row. With font size 8 and padding 3, a text row
  // is 8 * 1.2 + 6 = 15.6 high; with a picture height of 30 it becomes 36.
  double row_height(const PdfRow& row, const PdfTableStyle& style) const {
    double content = style.font_size * 1.2;
    for (const auto& cell : row.cells) {
      if (cell.picture) content = std::max(content, style.picture_h);
    }
    return content + 2 * style.padding_y;
  }

  // Cell by cell, each background is followed by its picture or left-aligned
  // text, so a text wider than its column disappears under the next cell;
  // then the grid; then the centred texts, so that one wider than its column
  // stays readable across the lines.
  void draw_row(const PdfRow& row, const PdfTableStyle& style, double table_x) {
    const double height = row_height(row, style);
    // A short row still gets backgrounds and grid for the columns it lacks, and surplus cells are
    // not drawn. `col_aligns` needs an entry for each column counted here.
    const std::size_t columns = std::min(style.col_widths.size(), row.cells.size());

    double x = table_x;
    for (std::size_t i = 0; i < style.col_widths.size(); ++i) {
      const double width = style.col_widths[i];
      cairo_rectangle(cr, x, y, width, height);
      cairo_set_source_rgb(cr, row.background.r, row.background.g, row.background.b);
      cairo_fill(cr);
      if (i < columns && row.cells[i].picture) {
        const PdfCell& cell = row.cells[i];
        const double pic_x = style.col_aligns[i] == PdfAlign::Centre ? x + (width - style.picture_w) / 2
                                                                     : x + style.padding_x;
        const double pic_y = y + (height - style.picture_h) / 2;
        // The save and restore confine the translation and scaling to this picture; otherwise
        // later cells would be drawn shifted and scaled.
        cairo_save(cr);
        cairo_translate(cr, pic_x, pic_y);
        // Each axis is scaled separately to reach the style's size exactly: 160 pixels across 60
        // points gives a factor of 0.375. The aspect ratio is therefore the caller's concern.
        cairo_scale(cr, style.picture_w / cairo_image_surface_get_width(cell.picture.get()),
                    style.picture_h / cairo_image_surface_get_height(cell.picture.get()));
        cairo_set_source_surface(cr, cell.picture.get(), 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
      } else if (i < columns && style.col_aligns[i] == PdfAlign::Left) {
        const PdfCell& cell = row.cells[i];
        draw_text(cell.text, row.bold, style.font_size, row.text_colour, x + style.padding_x, y,
                  width - 2 * style.padding_x, height, PdfAlign::Left);
      }
      x += width;
    }

    cairo_set_line_width(cr, style.grid_width);
    cairo_set_source_rgb(cr, style.grid_colour.r, style.grid_colour.g, style.grid_colour.b);
    x = table_x;
    for (const double width : style.col_widths) {
      cairo_rectangle(cr, x, y, width, height);
      x += width;
    }
    cairo_stroke(cr);

    x = table_x;
    for (std::size_t i = 0; i < columns; ++i) {
      const PdfCell& cell = row.cells[i];
      if (!cell.picture && style.col_aligns[i] == PdfAlign::Centre) {
        draw_text(cell.text, row.bold, style.font_size, row.text_colour, x + style.padding_x, y,
                  style.col_widths[i] - 2 * style.padding_x, height, PdfAlign::Centre);
      }
      x += style.col_widths[i];
    }
    y += height;
  }
};

PdfDocument::PdfDocument(Sink sink, PdfPageSetup page, std::string regular_family,
                         std::string bold_family)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.sink = std::move(sink);
  d.page = page;
  d.regular_family = std::move(regular_family);
  d.bold_family = std::move(bold_family);
  // Cairo keeps `&d` as the callback's closure, so the address must stay valid for the surface's
  // lifetime; the heap-allocated Impl provides that. If a check below throws, `impl_` already
  // exists and its destructor releases the surface.
  d.surface = cairo_pdf_surface_create_for_stream(&Impl::write, &d, page.width, page.height);
  check_cairo(cairo_surface_status(d.surface), "cannot create the document");
  d.cr = cairo_create(d.surface);
  check_cairo(cairo_status(d.cr), "cannot draw the document");

  // A font map of its own, so fonts registered since the last report are seen.
  d.font_map.reset(pango_cairo_font_map_new());
  d.context.reset(pango_font_map_create_context(d.font_map.get()));
  pango_cairo_context_set_resolution(d.context.get(), 72.0);
  cairo_font_options_t* options = cairo_font_options_create();
  // Unhinted metrics and unrounded glyph positions keep text widths fractional, so measuring and
  // centring are not skewed by snapping to whole units.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(d.context.get(), options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(d.context.get(), FALSE);
  d.y = d.top();
}

// Defined here because destroying the `unique_ptr` needs the complete Impl, which the header only
// declares.
PdfDocument::~PdfDocument() = default;

void PdfDocument::paragraph(const std::string& text, bool bold, double size, double leading,
                            PdfAlign align, double space_after) {
  Impl& d = *impl_;
  // The second condition avoids leaving a blank page when the cursor is already at the top; a line
  // taller than the page is drawn there anyway.
  if (d.y + leading > d.bottom() && d.y > d.top()) d.new_page();
  d.draw_text(text, bold, size, PdfColour{}, d.page.margin, d.y, d.area_width(), leading, align);
  d.y += leading + space_after;
}

// Never starts a page: the gap stops at the bottom margin, and the next paragraph or table makes
// the break without carrying the remainder over.
void PdfDocument::spacer(double height) {
  Impl& d = *impl_;
  d.y = std::min(d.y + height, d.bottom());
}

void PdfDocument::table(const PdfRow& header, const std::vector<PdfRow>& rows,
                        const PdfTableStyle& style) {
  Impl& d = *impl_;
  double table_w = 0;
  for (const double width : style.col_widths) table_w += width;
  const double table_x = d.page.margin + (d.area_width() - table_w) / 2;

  // Keeps the header together with the first row. With the default A4 page the bottom is about
  // 785.2, so at `y` 760 a header of 15.6 would fit, but with a row of 36 it reaches 811.6 and
  // both move on.
  const double first = d.row_height(header, style) + (rows.empty() ? 0 : d.row_height(rows[0], style));
  if (d.y + first > d.bottom() && d.y > d.top()) d.new_page();
  d.draw_row(header, style, table_x);
  for (const PdfRow& row : rows) {
    if (d.y + d.row_height(row, style) > d.bottom()) {
      d.new_page();
      d.draw_row(header, style, table_x);
    }
    d.draw_row(row, style, table_x);
  }
}

void PdfDocument::finish() {
  Impl& d = *impl_;
  cairo_show_page(d.cr);
  // The status is read before the context is destroyed, and the pointer is cleared so that the
  // destructor does not release it again. Finishing the surface writes the remaining bytes through
  // the sink, so errors are examined only after that.
  const cairo_status_t drawing = cairo_status(d.cr);
  cairo_destroy(d.cr);
  d.cr = nullptr;
  cairo_surface_finish(d.surface);
  // A failure of the sink (the output file) comes first: it keeps its kind.
  if (d.sink_error) std::rethrow_exception(d.sink_error);
  check_cairo(drawing, "cannot draw the document");
  check_cairo(cairo_surface_status(d.surface), "cannot write the document");
}

}  // namespace veltrano::report::detail

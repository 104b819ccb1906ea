// The PDF report: title, date, totals and a table of every result with a
// small picture of the source, on A4 pages with 2 cm margins.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "image/resample.h"
#include "report/pdf_document.h"
#include "report/pdf_report.h"
#include "report/report_file.h"
#include "report/report_text.h"
#include "report/reporter.h"
#include "util/temp_dir.h"

namespace veltrano::report {

namespace {

// An inch is 72 points and 2.54 cm, so 1 cm comes to about 28.35 points.
constexpr double POINTS_PER_CM = 72.0 / 2.54;
constexpr int PICTURE_MAX_W = 60;  // pixels of the JPEG thumbnails
constexpr int PICTURE_MAX_H = 45;
constexpr int PICTURE_JPEG_QUALITY = 75;

detail::PdfTableStyle table_style() {
  detail::PdfTableStyle style;
  for (const double cm : {1.8, 6.0, 1.5, 2.5, 2.5, 4.0}) style.col_widths.push_back(cm * POINTS_PER_CM);
  style.col_aligns = {detail::PdfAlign::Left,   detail::PdfAlign::Left,   detail::PdfAlign::Centre,
                      detail::PdfAlign::Centre, detail::PdfAlign::Centre, detail::PdfAlign::Centre};
  style.font_size = 8;
  style.grid_width = 0.5;
  style.grid_colour = detail::colour_from_hex("#808080");
  style.picture_w = 1.5 * POINTS_PER_CM;
  style.picture_h = 1.1 * POINTS_PER_CM;
  return style;
}

// std::tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 prints as
// 2025-01.
std::string local_minute_text() {
  const std::tm now = detail::local_now();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", now.tm_year + 1900, now.tm_mon + 1,
                     now.tm_mday, now.tm_hour, now.tm_min);
}

}  // namespace

void write_pdf_report(const std::vector<fingerprint::MatchResult>& results,
                      const std::filesystem::path& output_path) {
  const auto [regular_font, bold_font] = detail::pdf_fonts();
  std::size_t used = 0;
  for (const auto& result : results) used += result.matched ? 1 : 0;
  const std::size_t unused = results.size() - used;

  // Declared before the rows and the document, so it is destroyed after both and the JPEG files
  // stay in place while either may refer to them.
  util::TempDir pictures("veltrano_pdf_");

  const detail::PdfColour used_tint = detail::colour_from_hex("#E2EFDA");
  const detail::PdfColour unused_tint = detail::colour_from_hex("#FCE4D6");
  detail::PdfRow header;
  header.background = detail::colour_from_hex("#2F5597");
  header.text_colour = detail::colour_from_hex("#FFFFFF");
  header.bold = true;
  for (const char* text : {"", "T\u00ean file", "Lo\u1ea1i", "Tr\u1ea1ng th\u00e1i", "Confidence", "Timestamps"}) {
    header.cells.push_back({text, nullptr});
  }

  // Every picture file is written before the document is laid out.
  std::vector<detail::PdfRow> rows;
  rows.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const fingerprint::MatchResult& result = results[i];
    detail::PdfRow row;
    row.background = result.matched ? used_tint : unused_tint;
    detail::PdfCell picture;
    // Without a thumbnail the cell stays empty but is still pushed, which keeps the later cells
    // under their headers.
    if (result.source_thumbnail) {
      // The index keeps the names distinct when two sources share a file name.
      const auto file = pictures.path() / fmt::format("thumb_{}.jpg", i);
      const image::ImagePtr small =
          image::fit_within(image::to_rgb(result.source_thumbnail), PICTURE_MAX_W, PICTURE_MAX_H);
      image::encode_jpeg(*small, file, PICTURE_JPEG_QUALITY);
      picture.picture = detail::load_jpeg_picture(file);
    }
    row.cells.push_back(std::move(picture));
    row.cells.push_back({detail::display_name(result.source_path), nullptr});
    // Any kind other than "image" is shown as video.
    row.cells.push_back({result.file_type == "image" ? "\u1ea2nh" : "Video", nullptr});
    row.cells.push_back({result.matched ? "\u0110\u00e3 d\u00f9ng" : "Ch\u01b0a d\u00f9ng", nullptr});
    // A used file at 87.5 shows "87.5%"; an unused one shows a dash, whatever its confidence
    // holds.
    row.cells.push_back(
        {result.matched ? detail::confidence_text(result.confidence) + "%" : "\u2014", nullptr});
    row.cells.push_back({format_timestamps(result.timestamps), nullptr});
    rows.push_back(std::move(row));
  }

  // The document is laid out in memory; the output file is opened only once
  // it is complete, so the write guard is not held during the layout and a
  // layout failure leaves an earlier report as it was.
  std::string pdf;
  // The callback appends to `pdf` by reference, so the string is declared first and outlives the
  // document. The length is passed along because PDF bytes may contain zeros.
  detail::PdfDocument document(
      [&pdf](const unsigned char* data, unsigned int length) {
        pdf.append(reinterpret_cast<const char*>(data), length);
      },
      detail::PdfPageSetup{}, regular_font, bold_font);
  document.paragraph("Veltrano Report", true, 18, 22, detail::PdfAlign::Centre, 6);
  document.paragraph("Ng\u00e0y: " + local_minute_text(), false, 10, 12, detail::PdfAlign::Left, 0);
  document.paragraph(fmt::format("T\u1ed5ng: {} file  \u2014  \u0110\u00e3 d\u00f9ng: {}  \u2014  "
                                 "Ch\u01b0a d\u00f9ng: {}",
                                 results.size(), used, unused),
                     false, 10, 12, detail::PdfAlign::Left, 0);
  document.spacer(12);
  document.table(header, rows, table_style());
  document.finish();

  detail::ReportFile file(output_path);
  file.write(pdf);
  // Closed explicitly because the destructor ignores errors: a flush that fails on a full disk
  // throws from here.
  file.close();
}

}  // namespace veltrano::report

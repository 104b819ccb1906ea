// The XLSX report: one sheet "Kết quả", a styled header row and one row per
// result with its thumbnails, written with libxlsxwriter.
//
// libxlsxwriter writes the workbook into the report's own temporary folder;
// the finished bytes are then copied to the output path through ReportFile,
// so that a failure to create the output keeps its errno kind and the
// library's own error line never reaches standard error.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "report/excel_report.h"
#include "report/report_file.h"
#include "report/report_text.h"
#include "report/reporter.h"
#include "util/files.h"
#include "util/temp_dir.h"

namespace veltrano::report {

namespace {

constexpr double HEADER_ROW_H_PT = 18;
constexpr lxw_color_t HEADER_FILL = 0x2F5597;
constexpr lxw_color_t USED_FILL = 0xE2EFDA;
constexpr lxw_color_t UNUSED_FILL = 0xFCE4D6;
constexpr lxw_col_t PICTURE_COL_SOURCE = 0;  // A
constexpr lxw_col_t PICTURE_COL_MATCH = 6;   // G

struct WorkbookFree {
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookFree>;

void check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) {
    throw std::runtime_error(fmt::format("XLSX report: {}: {}", what, lxw_strerror(error)));
  }
}

// A file name as the workbook's XML can hold it: invalid UTF-8 bytes and the
// non-characters U+FFFE and U+FFFF (which XML forbids) become U+FFFD.
std::string cell_text(const std::filesystem::path& source_path) {
  std::string text = detail::display_name(source_path);
  static const std::string replacement = "\xEF\xBF\xBD";
  for (std::size_t pos = 0; (pos = text.find("\xEF\xBF", pos)) != std::string::npos;) {
    if (pos + 2 < text.size() && (text[pos + 2] == '\xBE' || text[pos + 2] == '\xBF')) {
      text.replace(pos, 3, replacement);
    }
    pos += 3;
  }
  return text;
}

lxw_format* fill_format(lxw_workbook* workbook, lxw_color_t colour) {
  lxw_format* format = workbook_add_format(workbook);
  if (format == nullptr) throw std::runtime_error("XLSX report: cannot create a cell format");
  format_set_pattern(format, LXW_PATTERN_SOLID);
  format_set_bg_color(format, colour);  // a solid fill's colour is its foreground
  return format;
}

void write_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const std::string& text,
                lxw_format* format = nullptr) {
  check(worksheet_write_string(sheet, row, col, text.c_str(), format), "cannot write a cell");
}

void insert_picture(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col,
                    const image::ImagePtr& picture, const std::filesystem::path& file) {
  detail::save_thumbnail(picture, file, THUMB_W, THUMB_H);
  check(worksheet_insert_image(sheet, row, col, file.c_str()), "cannot add a picture");
}

}  // namespace

void write_excel_report(const std::vector<fingerprint::MatchResult>& results,
                        const std::filesystem::path& output_path) {
  util::TempDir thumbs("veltrano_thumbs_");
  const std::filesystem::path workbook_file = thumbs.path() / "report.xlsx";
  std::string tmpdir = thumbs.path().string();

  lxw_workbook_options options{};
  options.tmpdir = tmpdir.data();
  WorkbookPtr workbook(workbook_new_opt(workbook_file.c_str(), &options));
  if (!workbook) throw std::runtime_error("XLSX report: cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), "K\u1ebft qu\u1ea3");
  if (sheet == nullptr) throw std::runtime_error("XLSX report: cannot create the worksheet");

  lxw_format* header = fill_format(workbook.get(), HEADER_FILL);
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  lxw_format* used_fill = fill_format(workbook.get(), USED_FILL);
  lxw_format* unused_fill = fill_format(workbook.get(), UNUSED_FILL);

  for (lxw_col_t col = 0; col < HEADERS.size(); ++col) {
    write_text(sheet, 0, col, std::string(HEADERS[col]), header);
    check(worksheet_set_column(sheet, col, col, COL_WIDTHS[col], nullptr), "cannot set a column width");
  }
  check(worksheet_set_row(sheet, 0, HEADER_ROW_H_PT, nullptr), "cannot set a row height");

  for (std::size_t i = 0; i < results.size(); ++i) {
    const fingerprint::MatchResult& result = results[i];
    const lxw_row_t row = static_cast<lxw_row_t>(i + 1);  // sheet row i + 2
    const std::size_t sheet_row = i + 2;
    check(worksheet_set_row(sheet, row, ROW_H_PT, nullptr), "cannot set a row height");
    if (result.source_thumbnail) {
      insert_picture(sheet, row, PICTURE_COL_SOURCE, result.source_thumbnail,
                     thumbs.path() / fmt::format("src_{}.png", sheet_row));
    }
    write_text(sheet, row, 1, cell_text(result.source_path));
    write_text(sheet, row, 2, result.file_type == "image" ? "\u1ea2nh" : "Video");
    if (result.matched) {
      write_text(sheet, row, 3, "\u2705 \u0110\u00e3 d\u00f9ng", used_fill);
      write_text(sheet, row, 4, detail::confidence_text(result.confidence) + "%");
    } else {
      write_text(sheet, row, 3, "\u274c Ch\u01b0a d\u00f9ng", unused_fill);
      write_text(sheet, row, 4, "\u2014");
    }
    write_text(sheet, row, 5, format_timestamps(result.timestamps));
    if (result.matched && result.best_frame) {
      insert_picture(sheet, row, PICTURE_COL_MATCH, result.best_frame,
                     thumbs.path() / fmt::format("match_{}.png", sheet_row));
    }
  }

  // workbook_close frees the workbook whatever it returns.
  check(workbook_close(workbook.release()), "cannot save the workbook");
  const std::string bytes = util::read_file(workbook_file);

  detail::ReportFile file(output_path);
  file.write(bytes);
  file.close();
}

}  // namespace veltrano::report

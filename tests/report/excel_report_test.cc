/*
 * Writes workbooks with write_excel_report and checks them through a separate Python reader, so a
 * mistake in the writer cannot hide behind matching code in the check. Data goes from a list of
 * match results to an .xlsx file in a scratch folder, then through a script that prints JSON,
 * which the tests compare with expected values. One test covers layout, colours, texts and
 * pictures for four contrasting results; the other covers an empty list, an existing file at the
 * target path and awkward bytes in a name. The report must be written before read_back opens it.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/excel_report.h"
#include "report/reporter.h"
#include "report_fixtures.h"
#include "testing/testing.h"

namespace veltrano::report {
namespace {

using testing::make_result;
using testing::pattern_image;

// Reads the workbook with openpyxl and its drawing part with zipfile, and
// prints what the tests compare as one JSON object.
constexpr const char* READ_BACK = R"PY(
import json, re, struct, sys, zipfile
import openpyxl
import xml.etree.ElementTree as ET

path = sys.argv[1]
wb = openpyxl.load_workbook(path)
ws = wb.worksheets[0]

def colour(c):
    return c.rgb if c is not None and c.type == "rgb" else None

cells = []
for row in ws.iter_rows(min_row=1, max_row=ws.max_row, max_col=7):
    out = []
    for cell in row:
        out.append({
            "value": cell.value,
            "type": cell.data_type,
            "bold": bool(cell.font.b),
            "font_colour": colour(cell.font.color),
            "fill": cell.fill.fill_type,
            "fill_colour": colour(cell.fill.fgColor) if cell.fill.fill_type else None,
            "h": cell.alignment.horizontal,
            "v": cell.alignment.vertical,
        })
    cells.append(out)

widths = {k: ws.column_dimensions[k].width for k in "ABCDEFG"}
heights = {str(r): ws.row_dimensions[r].height for r in range(1, ws.max_row + 1)}

ns = {"xdr": "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing",
      "a": "http://schemas.openxmlformats.org/drawingml/2006/main"}
pictures = []
media = {}
with zipfile.ZipFile(path) as z:
    for name in z.namelist():
        if name.startswith("xl/drawings/drawing") and name.endswith(".xml"):
            root = ET.fromstring(z.read(name))
            for anchor in root:
                frm = anchor.find("xdr:from", ns)
                ext = anchor.find(".//a:xfrm/a:ext", ns)
                pictures.append({
                    "anchor": anchor.tag.split("}")[1],
                    "edit_as": anchor.get("editAs"),
                    "col": int(frm.find("xdr:col", ns).text),
                    "row": int(frm.find("xdr:row", ns).text),
                    "col_off": int(frm.find("xdr:colOff", ns).text),
                    "row_off": int(frm.find("xdr:rowOff", ns).text),
                    "cx": int(ext.get("cx")),
                    "cy": int(ext.get("cy")),
                })
        if name.startswith("xl/media/"):
            data = z.read(name)
            w, h = struct.unpack(">II", data[16:24])
            media[name] = {"png": data[:8] == b"\x89PNG\r\n\x1a\n", "w": w, "h": h,
                           "phys": b"pHYs" in data}

print(json.dumps({"sheets": wb.sheetnames, "cells": cells, "widths": widths,
                  "heights": heights, "pictures": pictures, "media": media}))
)PY";

// With -c the script text is the program and the workbook path becomes sys.argv[1]. The absolute
// interpreter path keeps PATH from choosing another Python. If the script fails, tool_output
// records a failure but still returns the output; when that is empty, parse throws and ends the
// test.
nlohmann::json read_back(const std::filesystem::path& workbook) {
  return nlohmann::json::parse(testing::tool_output({"/usr/bin/python3", "-c", READ_BACK, workbook.string()}));
}

TEST(ExcelReport, ReadBackByAnIndependentReader) {
  veltrano::testing::Scratch scratch;
  // An unmatched result may still carry a time and a best frame, as the second one does: its time
  // is expected in the sheet, its best frame is not.
  const std::vector<fingerprint::MatchResult> results = {
      make_result("c\u1ea3nh 1.png", "image", true, 87.5, {5.9, 61.5}, pattern_image(320, 180, 1),
                  pattern_image(320, 180, 2)),
      make_result("=SUM(A1).mov", "video", false, 0.0, {12.0}, pattern_image(50, 100, 3),
                  pattern_image(320, 180, 4)),  // best frame of an unused file is not shown
      make_result("voice.mp4", "video", true, 70.0),  // found by its sound only, no pictures
      make_result("odd", "", false, 0.0),
  };
  const auto path = scratch / "report.xlsx";
  write_excel_report(results, path);
  const nlohmann::json book = read_back(path);

  EXPECT_EQ(book["sheets"], nlohmann::json::array({"K\u1ebft qu\u1ea3"}));
  const auto& cells = book["cells"];
  // One header plus four results. A mismatch must end the test here, because the indexing into
  // cells below has no bounds check.
  ASSERT_EQ(cells.size(), 5u);

  // Header row: texts, bold white on #2F5597, centred.
  for (std::size_t k = 0; k < HEADERS.size(); ++k) {
    const auto& cell = cells[0][k];
    EXPECT_EQ(cell["value"], std::string(HEADERS[k]));
    EXPECT_TRUE(cell["bold"].get<bool>());
    EXPECT_EQ(cell["font_colour"], "FFFFFFFF");
    EXPECT_EQ(cell["fill"], "solid");
    EXPECT_EQ(cell["fill_colour"], "FF2F5597");
    EXPECT_EQ(cell["h"], "center");
    EXPECT_EQ(cell["v"], "center");
  }
  // The loop above would follow a changed HEADERS constant, so this literal pins one text
  // independently.
  EXPECT_EQ(cells[0][5]["value"], "Timestamp");

  // Data rows: every value is text; only the status cell has a fill.
  struct Row {
    const char* name;
    const char* type;
    const char* status;
    const char* fill;
    const char* confidence;
    const char* times;
  };
  // Times drop their fraction: 5.9 gives 0:05 and 61.5 gives 1:01. An empty file type reads as
  // Video. A dash stands for the confidence of an unmatched result and for an empty time list.
  const Row rows[] = {
      {"c\u1ea3nh 1.png", "\u1ea2nh", "\u2705 \u0110\u00e3 d\u00f9ng", "FFE2EFDA", "87.5%", "0:05, 1:01"},
      {"=SUM(A1).mov", "Video", "\u274c Ch\u01b0a d\u00f9ng", "FFFCE4D6", "\u2014", "0:12"},
      {"voice.mp4", "Video", "\u2705 \u0110\u00e3 d\u00f9ng", "FFE2EFDA", "70.0%", "\u2014"},
      {"odd", "Video", "\u274c Ch\u01b0a d\u00f9ng", "FFFCE4D6", "\u2014", "\u2014"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = cells[i + 1];
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(row[0]["value"].is_null());
    EXPECT_EQ(row[1]["value"], rows[i].name);
    EXPECT_EQ(row[2]["value"], rows[i].type);
    EXPECT_EQ(row[3]["value"], rows[i].status);
    EXPECT_EQ(row[3]["fill"], "solid");
    EXPECT_EQ(row[3]["fill_colour"], rows[i].fill);
    EXPECT_EQ(row[4]["value"], rows[i].confidence);
    EXPECT_EQ(row[5]["value"], rows[i].times);
    EXPECT_TRUE(row[6]["value"].is_null());
    // openpyxl reports "s" for strings, so =SUM(A1).mov must not come back as a formula, nor 87.5%
    // as a number.
    for (const int k : {1, 2, 3, 4, 5}) EXPECT_EQ(row[k]["type"], "s") << k;
    for (const int k : {1, 2, 4, 5}) EXPECT_TRUE(row[k]["fill"].is_null()) << k;
    for (const int k : {1, 2, 3, 4, 5}) EXPECT_FALSE(row[k]["bold"].get<bool>()) << k;
  }

  // Widths as libxlsxwriter stores them (with the spreadsheet's padding).
  const std::vector<double> widths = {13.7109375, 30.7109375, 8.7109375, 14.7109375,
                                      12.7109375, 22.7109375, 13.7109375};
  // Stored widths add 5 pixels of padding at 7 pixels per character and are cut to 1/256: 13
  // becomes 96/7, then 3510/256 = 13.7109375. Such fractions are exact in binary, so the strict
  // comparison holds.
  for (std::size_t k = 0; k < widths.size(); ++k) {
    EXPECT_DOUBLE_EQ(book["widths"][std::string(1, static_cast<char>('A' + k))].get<double>(), widths[k]);
  }
  EXPECT_DOUBLE_EQ(book["heights"]["1"].get<double>(), 18.0);
  for (const char* row : {"2", "3", "4", "5"}) {
    EXPECT_DOUBLE_EQ(book["heights"][row].get<double>(), ROW_H_PT) << row;
  }

  // Pictures: source and best frame of the used row (A2, G2), the source of
  // the unused row (A3); 80 x 60 pixels anchored at the cell's corner.
  const auto& pictures = book["pictures"];
  ASSERT_EQ(pictures.size(), 3u) << pictures.dump();
  // Pairs are zero-based (column, row), so {6, 1} is G2. They follow the order of the anchors in
  // the drawing part.
  const std::pair<int, int> cells_at[] = {{0, 1}, {6, 1}, {0, 2}};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto& picture = pictures[i];
    EXPECT_EQ(picture["col"], cells_at[i].first);
    EXPECT_EQ(picture["row"], cells_at[i].second);
    EXPECT_EQ(picture["col_off"], 0);
    EXPECT_EQ(picture["row_off"], 0);
    // Extents are in EMU, 9525 per pixel at 96 dpi: 80 * 9525 = 762000 and 60 * 9525 = 571500.
    EXPECT_EQ(picture["cx"], 762000);
    EXPECT_EQ(picture["cy"], 571500);
    EXPECT_EQ(picture["edit_as"], "oneCell");
  }
  ASSERT_EQ(book["media"].size(), 3u);
  for (const auto& [name, png] : book["media"].items()) {
    EXPECT_TRUE(png["png"].get<bool>()) << name;
    // The stored size is the same for 320 x 180 and 50 x 100 sources.
    EXPECT_EQ(png["w"], THUMB_W) << name;
    EXPECT_EQ(png["h"], THUMB_H) << name;
    // libxlsxwriter scales a picture by the resolution in its pHYs chunk and assumes 96 dpi
    // without one, which the extents above rely on.
    EXPECT_FALSE(png["phys"].get<bool>()) << name;
  }

  // The thumbnail folder is gone once the report is written.
  EXPECT_TRUE(testing::entries_with_prefix(scratch / "tmp", "veltrano_thumbs_").empty());
}

TEST(ExcelReport, EmptyListAndOddNames) {
  veltrano::testing::Scratch scratch;
  const auto path = scratch / "report.xlsx";
  util::write_file_atomic(path, std::string(5000, 'x'));  // replaced, not appended to

  write_excel_report({}, path);
  nlohmann::json book = read_back(path);
  EXPECT_EQ(book["cells"].size(), 1u);
  EXPECT_TRUE(book["pictures"].empty());

  // Invalid UTF-8 and the XML-forbidden U+FFFE/U+FFFF become U+FFFD; markup
  // characters stay as they are, and a control character is stored in the
  // workbook's escaped form (which openpyxl hands back as it is stored).
  write_excel_report({make_result("a\xff\xef\xbf\xbe\xef\xbf\xbf\x01<&>.png", "image", false, 0.0)}, path);
  book = read_back(path);
  ASSERT_EQ(book["cells"].size(), 2u);
  // The lone 0xFF, EF BF BE (U+FFFE) and EF BF BF (U+FFFF) give one U+FFFD each, and byte 0x01
  // gives _x0001_.
  EXPECT_EQ(book["cells"][1][1]["value"], "a\uFFFD\uFFFD\uFFFD_x0001_<&>.png");
}

}  // namespace
}  // namespace veltrano::report

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/pdf_report.h"
#include "report/reporter.h"
#include "report_fixtures.h"
#include "testing/testing.h"
#include "util/files.h"

namespace veltrano::report {
namespace {

using testing::make_result;
using testing::pattern_image;
using testing::tool_output;

std::string page_text(const std::filesystem::path& pdf, int first, int last) {
  return tool_output({"pdftotext", "-layout", "-f", std::to_string(first), "-l", std::to_string(last),
                      pdf.string(), "-"});
}

int page_count(const std::filesystem::path& pdf) {
  std::smatch match;
  const std::string info = tool_output({"pdfinfo", pdf.string()});
  if (!std::regex_search(info, match, std::regex("Pages:\\s+(\\d+)"))) return -1;
  return std::stoi(match[1]);
}

std::string collapse_spaces(const std::string& text) {
  return std::regex_replace(text, std::regex(" +"), " ");
}

// Font lines of pdffonts: (name, embedded).
std::vector<std::pair<std::string, bool>> pdf_fonts_used(const std::filesystem::path& pdf) {
  std::istringstream lines(tool_output({"pdffonts", pdf.string()}));
  std::string header, rule, line;
  std::getline(lines, header);
  std::getline(lines, rule);
  const std::size_t emb = header.find("emb");
  std::vector<std::pair<std::string, bool>> fonts;
  while (std::getline(lines, line)) {
    if (line.size() <= emb) continue;
    fonts.emplace_back(line.substr(0, line.find(' ')), line.compare(emb, 3, "yes") == 0);
  }
  return fonts;
}

// One page rendered at 50 dpi: RGB pixels from pdftoppm's PPM.
struct Raster {
  int width = 0, height = 0;
  std::string pixels;
  cv::Vec3b at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<uchar>(pixels[i]), static_cast<uchar>(pixels[i + 1]), static_cast<uchar>(pixels[i + 2])};
  }
  int count(cv::Vec3b rgb) const {
    int n = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const cv::Vec3b p = at(x, y);
        if (std::abs(p[0] - rgb[0]) <= 2 && std::abs(p[1] - rgb[1]) <= 2 && std::abs(p[2] - rgb[2]) <= 2) ++n;
      }
    }
    return n;
  }
};

Raster render_page(const std::filesystem::path& pdf, int page, const std::filesystem::path& prefix) {
  tool_output({"pdftoppm", "-r", "50", "-f", std::to_string(page), "-l", std::to_string(page), "-singlefile",
               pdf.string(), prefix.string()});
  std::istringstream in(util::read_file(prefix.string() + ".ppm"));
  std::string magic;
  int max_value = 0;
  Raster raster;
  in >> magic >> raster.width >> raster.height >> max_value;
  in.get();
  raster.pixels.resize(static_cast<std::size_t>(raster.width) * raster.height * 3);
  in.read(raster.pixels.data(), static_cast<std::streamsize>(raster.pixels.size()));
  EXPECT_EQ(magic, "P6");
  return raster;
}

const cv::Vec3b HEADER_BLUE(0x2F, 0x55, 0x97);
const cv::Vec3b USED_TINT(0xE2, 0xEF, 0xDA);
const cv::Vec3b UNUSED_TINT(0xFC, 0xE4, 0xD6);

TEST(PdfReport, EmptyListIsOneA4PageWithHeaderOnly) {
  veltrano::testing::Scratch scratch;
  const auto path = scratch / "report.pdf";
  write_pdf_report({}, path);

  const std::string info = tool_output({"pdfinfo", path.string()});
  EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +595\\.2\\d* x 841\\.89\\d* pts \\(A4\\)"))) << info;
  EXPECT_EQ(page_count(path), 1);
  const std::string text = collapse_spaces(page_text(path, 1, 1));
  EXPECT_NE(text.find("Veltrano Report"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("Ng\u00e0y: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\n"))) << text;
  EXPECT_NE(text.find("T\u1ed5ng: 0 file \u2014 \u0110\u00e3 d\u00f9ng: 0 \u2014 Ch\u01b0a d\u00f9ng: 0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("T\u00ean file Lo\u1ea1i Tr\u1ea1ng th\u00e1i Confidence Timestamps"), std::string::npos)
      << text;
  EXPECT_TRUE(testing::entries_with_prefix(scratch / "tmp", "veltrano_pdf_").empty());

  const Raster page = render_page(path, 1, scratch / "empty");
  EXPECT_GT(page.count(HEADER_BLUE), 200);
  EXPECT_EQ(page.count(USED_TINT), 0);
  EXPECT_EQ(page.count(UNUSED_TINT), 0);
}

// Word boxes of page 1 from pdftotext -bbox, by text (first occurrence).
struct WordBox {
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  double height() const { return y_max - y_min; }
  double centre_y() const { return (y_min + y_max) / 2; }
};
std::map<std::string, WordBox> first_page_words(const std::filesystem::path& pdf) {
  const std::string html = tool_output({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf.string(), "-"});
  const std::regex word(
      "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
  std::map<std::string, WordBox> words;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    words.emplace(m[5], WordBox{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])});
  }
  return words;
}

// Title 18 pt on 22 pt lines, centred, 6 pt below; the date and totals 10 pt
// on 12 pt lines at the left margin; a 12 pt spacer; 8 pt cell text. A
// word's box is its font's height, so sizes compare by ratio.
TEST(PdfReport, ParagraphStylesAndSpacing) {
  veltrano::testing::Scratch scratch;
  const auto path = scratch / "styles.pdf";
  write_pdf_report({make_result("clip.mp4", "video", true, 90.0, {1.0})}, path);
  const auto words = first_page_words(path);
  for (const char* text : {"Veltrano", "Report", "Ng\u00e0y:", "T\u1ed5ng:", "T\u00ean", "clip.mp4"}) {
    ASSERT_EQ(words.count(text), 1u) << text;
  }
  const WordBox& title_left = words.at("Veltrano");
  const WordBox& title_right = words.at("Report");
  const WordBox& date = words.at("Ng\u00e0y:");
  const WordBox& totals = words.at("T\u1ed5ng:");
  const WordBox& header = words.at("T\u00ean");
  const WordBox& cell = words.at("clip.mp4");
  const double margin = 2 * 72 / 2.54;

  EXPECT_NEAR(title_left.height() / date.height(), 1.8, 0.02);
  EXPECT_NEAR(cell.height() / date.height(), 0.8, 0.02);
  EXPECT_NEAR(totals.height(), date.height(), 0.01);
  EXPECT_NEAR((title_left.x_min + title_right.x_max) / 2, 595.2756 / 2, 0.5);  // centred
  EXPECT_NEAR(date.x_min, margin, 0.5);
  EXPECT_NEAR(totals.x_min, margin, 0.5);
  // Line centres: the title's 22 pt line from the top margin, then 6 pt,
  // then two 12 pt lines; the table starts below the 12 pt spacer.
  EXPECT_NEAR(title_left.centre_y(), margin + 11, 0.5);
  EXPECT_NEAR(date.centre_y() - title_left.centre_y(), 11 + 6 + 6, 0.5);
  EXPECT_NEAR(totals.centre_y() - date.centre_y(), 12, 0.5);
  EXPECT_GE(header.y_min - totals.centre_y(), 6 + 12);
  EXPECT_LT(header.y_min - totals.centre_y(), 6 + 12 + 8);
}

TEST(PdfReport, LongTableRepeatsHeaderAndKeepsTextsIntact) {
  veltrano::testing::Scratch scratch;
  std::vector<fingerprint::MatchResult> results;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const bool used = i % 2 == 0;
    std::string name = "clip_" + std::to_string(i) + ".mp4";
    if (i == 3) name = "h\u00ecnh \u1ea3nh \u0111\u1eb9p.png";
    if (i == 5) name = "a&b<i>c.png";
    if (i == 7) name = "bad\xff.png";
    if (i == 9) name = std::string(60, 'w') + ".mov";  // wider than its column: never wrapped
    names.push_back(i == 7 ? "bad\uFFFD.png" : name);
    // Result 1 has no thumbnail; the others have wide, tall or tiny ones.
    image::ImagePtr thumb;
    if (i != 1) thumb = pattern_image(i % 3 == 0 ? 320 : (i % 3 == 1 ? 30 : 200), i % 3 == 2 ? 400 : 180, i);
    results.push_back(make_result(name, i % 4 == 0 ? "image" : "video", used, used ? 87.5 : 0.0,
                                  used ? std::vector<double>{5.9, 61.5} : std::vector<double>{}, thumb));
  }
  results[2].confidence = 70.0;
  results[2].timestamps.clear();
  const auto path = scratch / "long.pdf";
  write_pdf_report(results, path);

  const int pages = page_count(path);
  ASSERT_GE(pages, 2);
  const std::string all = page_text(path, 1, pages);
  for (const auto& name : names) {
    std::size_t count = 0;
    for (std::size_t at = all.find(name); at != std::string::npos; at = all.find(name, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << name;  // one row each: no row split or lost at a page break
  }
  const std::string collapsed = collapse_spaces(all);
  EXPECT_NE(collapsed.find("T\u1ed5ng: 40 file \u2014 \u0110\u00e3 d\u00f9ng: 20 \u2014 Ch\u01b0a d\u00f9ng: 20"),
            std::string::npos);
  EXPECT_NE(collapsed.find("\u1ea2nh \u0110\u00e3 d\u00f9ng 87.5% 0:05, 1:01"), std::string::npos);
  EXPECT_NE(collapsed.find("Video \u0110\u00e3 d\u00f9ng 70.0% \u2014"), std::string::npos);
  EXPECT_NE(collapsed.find("Video Ch\u01b0a d\u00f9ng \u2014 \u2014"), std::string::npos);

  const std::string second = collapse_spaces(page_text(path, 2, 2));
  EXPECT_NE(second.find("T\u00ean file Lo\u1ea1i Tr\u1ea1ng th\u00e1i Confidence Timestamps"), std::string::npos)
      << second;

  // Fonts: every one embedded, the regular and the bold face of one family.
  std::set<std::string> font_names;  // without the subset tags
  for (const auto& [name, embedded] : pdf_fonts_used(path)) {
    EXPECT_TRUE(embedded) << name;
    font_names.insert(name.substr(name.find('+') + 1));
  }
  // Both faces of the Helvetica substitute; U+FFFD, which it lacks, comes
  // from the system's fallback font.
  EXPECT_EQ(font_names.count("LiberationSans"), 1u);
  EXPECT_EQ(font_names.count("LiberationSans-Bold"), 1u);
  const auto [regular, bold] = detail::pdf_fonts();
  EXPECT_EQ(regular, "Liberation Sans");
  EXPECT_EQ(bold, "Liberation Sans");

  // Pictures: one JPEG per thumbnail, never larger than 60 x 45 pixels, each
  // drawn 1.5 x 1.1 cm whatever its proportions (the size follows from the
  // pixels and the whole-number resolution that pdfimages prints).
  std::istringstream images(tool_output({"pdfimages", "-list", path.string()}));
  std::string line;
  std::getline(images, line);
  std::getline(images, line);
  int jpegs = 0;
  const auto drawn_as = [](int pixels, int ppi, double points) {
    return pixels * 72.0 / (ppi + 0.5) <= points && points <= pixels * 72.0 / (ppi - 0.5);
  };
  while (std::getline(images, line)) {
    std::istringstream fields(line);
    std::string page, num, type, color, comp, bpc, enc, interp, object, generation;
    int width = 0, height = 0, x_ppi = 0, y_ppi = 0;
    fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >>
        generation >> x_ppi >> y_ppi;
    EXPECT_EQ(enc, "jpeg") << line;
    EXPECT_LE(width, 60) << line;
    EXPECT_LE(height, 45) << line;
    EXPECT_TRUE(drawn_as(width, x_ppi, 1.5 * 72 / 2.54)) << line;
    EXPECT_TRUE(drawn_as(height, y_ppi, 1.1 * 72 / 2.54)) << line;
    ++jpegs;
  }
  EXPECT_EQ(jpegs, 39);

  // Colours: the header row on top of page 2 and both row tints.
  const Raster first_page = render_page(path, 1, scratch / "p1");
  EXPECT_GT(first_page.count(HEADER_BLUE), 200);
  EXPECT_GT(first_page.count(USED_TINT), 1000);
  EXPECT_GT(first_page.count(UNUSED_TINT), 1000);
  const Raster second_page = render_page(path, 2, scratch / "p2");
  // 2 cm margin is 39 pixels at 50 dpi; the header's empty first cell lies just below it.
  EXPECT_EQ(second_page.at(30, 44), HEADER_BLUE);
  EXPECT_GT(second_page.count(USED_TINT), 1000);
  EXPECT_GT(second_page.count(UNUSED_TINT), 1000);
  EXPECT_TRUE(testing::entries_with_prefix(scratch / "tmp", "veltrano_pdf_").empty());
}

// Font registration lasts for the process, so each case runs in a fresh
// process of its own (a death-test child that re-runs only this test).
void font_choice_sequence(const std::filesystem::path& root) {
  const auto fonts = root / "Windows" / "Fonts";
  std::filesystem::create_directories(fonts);
  const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const std::filesystem::path dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const std::pair<std::string, std::string> fallback = {"Liberation Sans", "Liberation Sans"};
  int step = 1;
  auto expect = [&](const std::pair<std::string, std::string>& wanted) {
    if (detail::pdf_fonts() != wanted) std::exit(step);
    ++step;
  };

  // Only the exact name WINDIR counts.
  const auto lower = root / "lower" / "Fonts";
  std::filesystem::create_directories(lower);
  std::filesystem::copy_file(dejavu, lower / "arial.ttf");
  std::filesystem::copy_file(dejavu_bold, lower / "arialbd.ttf");
  veltrano::testing::ScopedEnv unset("WINDIR", std::nullopt);
  veltrano::testing::ScopedEnv lower_case("windir", (root / "lower").string());
  expect(fallback);

  veltrano::testing::ScopedEnv windir("WINDIR", (root / "Windows").string());
  expect(fallback);  // no font files
  std::filesystem::copy_file(dejavu, fonts / "arial.ttf");
  expect(fallback);  // the regular file alone
  util::write_file_atomic(fonts / "arialbd.ttf", "not a font");
  expect(fallback);  // the bold file does not register: nothing remembered
  std::filesystem::remove(fonts / "arialbd.ttf");
  std::filesystem::copy_file(dejavu_bold, fonts / "arialbd.ttf");
  expect({"DejaVu Sans", "DejaVu Sans"});
  std::filesystem::remove_all(fonts);
  expect({"DejaVu Sans", "DejaVu Sans"});  // remembered for the process

  write_pdf_report({make_result("\u0111\u1eb9p.png", "image", true, 90.0)}, root / "fonts.pdf");
  std::set<std::string> names;  // without the subset tags
  for (const auto& [name, embedded] : pdf_fonts_used(root / "fonts.pdf")) {
    if (!embedded) std::exit(50);
    names.insert(name.substr(name.find('+') + 1));
  }
  if (names != std::set<std::string>{"DejaVuSans", "DejaVuSans-Bold"}) std::exit(51);
  if (page_text(root / "fonts.pdf", 1, 1).find("\u0111\u1eb9p.png") == std::string::npos) std::exit(52);
  std::exit(0);
}

TEST(PdfFonts, WindowsPairOnlyWhenBothRegister) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  veltrano::testing::Scratch scratch;
  EXPECT_EXIT(font_choice_sequence(scratch.path()), ::testing::ExitedWithCode(0), "");
}

// Fontconfig reads its configuration once per process: each configuration
// below runs in a fresh process of its own, with FONTCONFIG_FILE pointing at
// a file written for it. The fallback family must not follow what "Helvetica"
// happens to resolve to.
void fallback_family_under(const std::filesystem::path& root, const std::string& config_body,
                           const std::string& family, const std::set<std::string>& embedded) {
  const auto config = root / "fonts.conf";
  util::write_file_atomic(config,
                          "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                          "<fontconfig>\n" + config_body + "</fontconfig>\n");
  veltrano::testing::ScopedEnv unset("WINDIR", std::nullopt);
  veltrano::testing::ScopedEnv file("FONTCONFIG_FILE", config.string());
  if (detail::pdf_fonts() != std::pair{family, family}) std::exit(1);

  const std::string name = "h\u00ecnh \u1ea3nh \u0111\u1eb9p \u1ef1 \u01b0\u1edbc.png";
  write_pdf_report(
      {make_result(name, "image", true, 90.0), make_result("c\u1ea3nh \u0111\u00eam.mp4", "video", false, 0.0)},
      root / "fonts.pdf");
  std::set<std::string> names;  // without the subset tags
  for (const auto& [font, is_embedded] : pdf_fonts_used(root / "fonts.pdf")) {
    if (!is_embedded) std::exit(2);
    names.insert(font.substr(font.find('+') + 1));
  }
  if (names != embedded) std::exit(3);
  if (page_text(root / "fonts.pdf", 1, 1).find(name) == std::string::npos) std::exit(4);
  std::exit(0);
}

TEST(PdfFonts, LiberationSansWhateverHelveticaResolvesTo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  veltrano::testing::Scratch scratch;
  // "Helvetica" made to resolve to DejaVu Sans, as the URW fonts make it
  // resolve to Nimbus Sans.
  const std::string helvetica_elsewhere =
      "<match target=\"pattern\"><test name=\"family\"><string>Helvetica</string></test>"
      "<edit name=\"family\" mode=\"prepend\" binding=\"strong\"><string>DejaVu Sans</string></edit></match>\n"
      "<include ignore_missing=\"no\">/etc/fonts/fonts.conf</include>\n";
  EXPECT_EXIT(fallback_family_under(scratch.path(), helvetica_elsewhere, "Liberation Sans",
                                    {"LiberationSans", "LiberationSans-Bold"}),
              ::testing::ExitedWithCode(0), "");
}

TEST(PdfFonts, HelveticaSubstituteWithoutLiberationSans) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  veltrano::testing::Scratch scratch;
  // The only fonts: DejaVu Sans and its bold face.
  const auto dir = scratch / "fonts";
  std::filesystem::create_directories(dir);
  for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
    std::filesystem::copy_file(std::filesystem::path("/usr/share/fonts/truetype/dejavu") / file, dir / file);
  }
  const std::string only_dejavu =
      "<dir>" + dir.string() + "</dir>\n<cachedir>" + (scratch / "fc-cache").string() + "</cachedir>\n";
  EXPECT_EXIT(fallback_family_under(scratch.path(), only_dejavu, "DejaVu Sans", {"DejaVuSans", "DejaVuSans-Bold"}),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrano::report

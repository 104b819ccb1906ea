// The plain-text report: title with the moment of writing, totals, the used
// files with confidence and times, then the files not used.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/report_file.h"
#include "report/report_text.h"
#include "report/reporter.h"

namespace veltrano::report {

void write_txt_report(const std::vector<fingerprint::MatchResult>& results,
                      const std::filesystem::path& output_path) {
  // The clock is read here, so the other overload gives the same text for the same results and
  // time.
  write_txt_report(results, output_path, detail::local_now());
}

void write_txt_report(const std::vector<fingerprint::MatchResult>& results,
                      const std::filesystem::path& output_path, const std::tm& local_time) {
  std::vector<const fingerprint::MatchResult*> used;
  std::vector<const fingerprint::MatchResult*> unused;
  // The lists hold pointers into `results`, which outlives them, and each keeps the order of the
  // source list.
  for (const auto& result : results) (result.matched ? used : unused).push_back(&result);

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Veltrano Report \u2014 {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                              local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                              local_time.tm_hour, local_time.tm_min, local_time.tm_sec));
  lines.push_back(std::string(60, '='));
  lines.push_back(fmt::format("T\u1ed5ng: {} file  |  \u0110\u00e3 d\u00f9ng: {}  |  Ch\u01b0a d\u00f9ng: {}",
                              results.size(), used.size(), unused.size()));
  lines.push_back("");
  lines.push_back("\u2705 \u0110\u00c3 D\u00d9NG:");
  // A file at 87.5 with times 65 and 130 ends in "1:05, 2:10" after "[87.5%]" and its name. With
  // no used files the heading above still stands, followed by nothing.
  for (const auto* result : used) {
    lines.push_back(fmt::format("  [{}%] {}  t\u1ea1i {}", detail::confidence_text(result->confidence),
                                detail::display_name(result->source_path),
                                format_timestamps(result->timestamps)));
  }
  lines.push_back("");
  lines.push_back("\u274c CH\u01afA D\u00d9NG:");
  for (const auto* result : unused) lines.push_back("  " + detail::display_name(result->source_path));

  std::string text;
  // Newlines go between lines, not after the last one: three lines get two.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }

  // The text is complete by now. A time that is not finite has already thrown from
  // format_timestamps, before the constructor could truncate an earlier report.
  detail::ReportFile file(output_path);
  file.write(text);
  file.close();
}

}  // namespace veltrano::report

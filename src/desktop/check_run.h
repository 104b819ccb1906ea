// The desktop check: lists the source folder, fingerprints the final video,
// matches every source file (hash cache, audio fallback), runs the precise
// pass on the still images left unmatched, writes the three reports beside
// the final video and composes the summary.
//
// Runs on the window's worker thread. It never touches the toolkit: every
// visible change goes to a CheckSink, which the window turns into changes
// posted to its main thread, in the order of the calls.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/check_services.h"

namespace veltrano::desktop {

// The visible changes of a check, in the order in which they can arrive.
class CheckSink {
 public:
  virtual ~CheckSink() = default;
  virtual void update_ui(double progress, const std::string& message) = 0;
  virtual void error_box(const std::string& title, const std::string& message) = 0;
  virtual void set_pdf_path(const Path& path) = 0;
  virtual void set_summary(const std::string& text) = 0;
  virtual void set_xlsx_path(const Path& path) = 0;
  virtual void enable_open_button() = 0;
  virtual void populate_tree(const Results& results) = 0;
  virtual void enable_open_pdf_button() = 0;
  virtual void enable_check_button() = 0;
};

// The fixed names of a check's files.
inline constexpr const char* HASH_CACHE_NAME = ".veltrano_cache.json";
inline constexpr const char* TXT_REPORT_NAME = "report.txt";
inline constexpr const char* XLSX_REPORT_NAME = "report.xlsx";
inline constexpr const char* PDF_REPORT_NAME = "report.pdf";

// Runs one whole check and reports everything through `sink`; the last call
// is always enable_check_button. Never throws: a failure of the check becomes
// an error box titled t("err_process").
void run_check(const CheckServices& services, CheckSink& sink, const Path& source_folder,
               const Path& video_path, int threshold);

}  // namespace veltrano::desktop

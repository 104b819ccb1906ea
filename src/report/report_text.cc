/*
 * Turns a source path, a confidence and the current time into the forms the reports print, using
 * localtime_r to avoid the shared buffer of localtime.
 */
#include "report/report_text.h"

#include <ctime>

#include "util/files.h"
#include "util/number_text.h"

namespace veltrano::report::detail {

std::string display_name(const std::filesystem::path& source_path) {
  return util::sanitize_utf8(source_path.filename().string());
}

std::string confidence_text(double confidence) { return util::shortest(confidence); }

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace veltrano::report::detail

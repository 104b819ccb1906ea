// Font choice of the PDF report: the Windows Arial pair when present, else
// Liberation Sans (which covers Vietnamese), else the system's Helvetica
// substitute.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fontconfig/fontconfig.h>

#include "platform/fonts.h"
#include "platform/platform.h"
#include "report/pdf_report.h"

namespace veltrano::report::detail {

namespace {

std::mutex fonts_mutex;
std::optional<std::pair<std::string, std::string>> registered_pair;

std::optional<std::string> family_of(const FcPattern* pattern) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(family));
}

bool is_font_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Registers `file` with the process's fontconfig configuration; returns its
// family name, or none when the file is not a usable font.
std::optional<std::string> register_font(const std::filesystem::path& file) {
  const auto* name = reinterpret_cast<const FcChar8*>(file.c_str());
  int count = 0;
  FcPattern* query = FcFreeTypeQuery(name, 0, nullptr, &count);
  if (query == nullptr) return std::nullopt;
  std::optional<std::string> family = family_of(query);
  FcPatternDestroy(query);
  if (!family || !FcConfigAppFontAddFile(FcConfigGetCurrent(), name)) return std::nullopt;
  return family;
}

}  // namespace

std::pair<std::string, std::string> pdf_fonts() {
  std::lock_guard lock(fonts_mutex);
  if (registered_pair) return *registered_pair;
  FcInit();
  if (const auto fonts_dir = platform::windows_fonts_dir()) {
    const auto regular_file = *fonts_dir / "arial.ttf";
    const auto bold_file = *fonts_dir / "arialbd.ttf";
    if (is_font_file(regular_file) && is_font_file(bold_file)) {
      const auto regular = register_font(regular_file);
      const auto bold = regular ? register_font(bold_file) : std::nullopt;
      if (regular && bold) {
        registered_pair.emplace(*regular, *bold);
        return *registered_pair;
      }
    }
  }
  // Asked for by name: "Helvetica" resolves to whatever family the installed
  // configuration prefers (Nimbus Sans with the URW fonts, which lacks some
  // Vietnamese letters), and one report would then mix two families.
  std::optional<std::string> fallback = platform::installed_font_family("Liberation Sans");
  if (!fallback) fallback = platform::matched_font_family("Helvetica", "sans-serif");
  return {*fallback, *fallback};
}

}  // namespace veltrano::report::detail

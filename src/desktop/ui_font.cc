#include "desktop/ui_font.h"

#include <fontconfig/fontconfig.h>

namespace veltrano::desktop {

namespace {

std::string match_family() {
  std::string family = "sans-serif";
  if (!FcInit()) return family;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  if (pattern == nullptr) return family;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  if (match != nullptr) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name != nullptr) {
      family = reinterpret_cast<const char*>(name);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return family;
}

}  // namespace

const std::string& ui_font_family() {
  static const std::string family = match_family();
  return family;
}

}  // namespace veltrano::desktop

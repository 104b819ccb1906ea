/*
 * Asks fontconfig's current configuration for the best match to a pattern and reads the family
 * name from it. installed_font_family builds on that look-up and accepts the answer only if it
 * names the requested family.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

namespace veltrano::platform {

std::string matched_font_family(const std::string& pattern, const std::string& fallback) {
  std::string family = fallback;
  if (!FcInit()) return family;
  FcPattern* query = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (query == nullptr) return family;
  // Both substitutions must precede FcFontMatch, which expects a query with the configuration's
  // rules and the defaults filled in.
  FcConfigSubstitute(nullptr, query, FcMatchPattern);
  FcDefaultSubstitute(query);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, query, &result);
  if (match != nullptr) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name != nullptr) {
      // The name belongs to `match`, so it is copied before the pattern is destroyed.
      family = reinterpret_cast<const char*>(name);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(query);
  return family;
}

std::optional<std::string> installed_font_family(const std::string& family) {
  // The empty fallback marks a failed look-up, told apart below from a real family.
  const std::string matched = matched_font_family(family, "");
  if (matched.empty() || FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(matched.c_str()),
                                            reinterpret_cast<const FcChar8*>(family.c_str())) != 0) {
    return std::nullopt;
  }
  return matched;
}

}  // namespace veltrano::platform

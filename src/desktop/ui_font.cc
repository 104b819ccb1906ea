/*
 * Looks the font family up once, on the first call, and keeps it.
 */
#include "desktop/ui_font.h"

#include "platform/fonts.h"

namespace veltrano::desktop {

const std::string& ui_font_family() {
  static const std::string family = platform::matched_font_family("sans-serif", "sans-serif");
  return family;
}

}  // namespace veltrano::desktop

// The family of the window's interface font: fontconfig's match for
// "sans-serif" (DejaVu Sans on Debian, which covers Vietnamese).
//
// Used by the main window and the preview window wherever a font is set.
#pragma once

#include <string>

namespace veltrano::desktop {

// The family name; "sans-serif" itself when fontconfig finds no match. Never throws.
const std::string& ui_font_family();

}  // namespace veltrano::desktop

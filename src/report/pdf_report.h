// The PDF report's font choice and table geometry, shared by the writer
// (write_pdf_report in reporter.h) and its tests.
#pragma once

#include <string>
#include <utility>

namespace veltrano::report::detail {

// The font families of the PDF report, (regular, bold): the families of
// $WINDIR/Fonts/arial.ttf and arialbd.ttf when both files register with
// fontconfig (registered once per process, remembered only when both
// succeed); otherwise Liberation Sans for both (fontconfig's match for
// "Helvetica" when Liberation Sans is not installed), the bold one drawn at
// bold weight. Never throws for a missing or broken font file.
std::pair<std::string, std::string> pdf_fonts();

}  // namespace veltrano::report::detail

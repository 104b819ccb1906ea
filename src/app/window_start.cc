/*
 * Chooses at compile time between a run_window that opens the desktop window and one that prints a
 * hint and fails. The window needs both the build macro and the desktop header. The library
 * variables are set before VeltranoApp is constructed, because creating the window starts Tcl and
 * Tk.
 */
#include "app/window_start.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"

#if defined(VELTRANO_HAS_DESKTOP) && __has_include("desktop/gui.h")
#include "desktop/gui.h"
#include "desktop/i18n.h"
#define VELTRANO_WINDOW 1
#endif

namespace veltrano::app {
namespace {

// Tcl and Tk shipped beside the executable win over the system's libraries.
void point_toolkit_at_bundled_libraries() {
  const std::filesystem::path dir = platform::executable_dir();
  std::error_code ec;
  // The error_code overload treats a folder that cannot be examined as absent instead of throwing,
  // which leaves the variable as it was.
  if (std::filesystem::is_directory(dir / "tcl", ec)) ::setenv("TCL_LIBRARY", (dir / "tcl").c_str(), 1);
  if (std::filesystem::is_directory(dir / "tk", ec)) ::setenv("TK_LIBRARY", (dir / "tk").c_str(), 1);
}

}  // namespace

#ifdef VELTRANO_WINDOW
int run_window() {
  desktop::load_config();
  point_toolkit_at_bundled_libraries();
  desktop::VeltranoApp app;
  app.run();
  return 0;
}
#else
int run_window() {
  (void)&point_toolkit_at_bundled_libraries;
  static const char message[] =
      "This build has no desktop window. Check from the command line instead:\n"
      "  veltrano --source SOURCE --video VIDEO [VIDEO ...] (see --help)\n";
  std::fputs(message, stderr);
  return 1;
}
#endif

}  // namespace veltrano::app

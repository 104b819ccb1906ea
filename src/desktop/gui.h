// VeltranoApp: the desktop window. Builds the Tk main window (drop zones for
// the source folder and the final video, threshold, Check, progress, results
// table, report and project buttons, language selector), runs checks on a
// worker thread and shows their results.
//
// Created by the start-up (after load_config) when the program is started
// without arguments; `run` returns when the user closes the window.
#pragma once

#include <memory>

#include "desktop/check_services.h"

struct Tcl_Interp;

namespace veltrano::desktop {

class AppWindow;

// How a window is built: the check's services and whether drag and drop is
// tried at all (without tkdnd, or with `drag_and_drop` false, the window has
// no drop targets).
struct WindowOptions {
  CheckServices services = real_check_services();
  bool drag_and_drop = true;
};

class VeltranoApp {
 public:
  // Creates the Tcl interpreter and Tk on the calling thread, which must run
  // the event loop, and builds the window in the current language. Throws
  // std::runtime_error when Tcl or Tk cannot start (for instance no display).
  VeltranoApp();
  explicit VeltranoApp(WindowOptions options);
  ~VeltranoApp();
  VeltranoApp(const VeltranoApp&) = delete;
  VeltranoApp& operator=(const VeltranoApp&) = delete;

  // Runs the event loop until the window is closed. When a check is still
  // running then, the process ends here with status 0: after the write in
  // progress, with the live ffmpeg children ended and the live temporary
  // files removed, without running static destructors.
  void run();

  // The window's interpreter (for tests that drive the widgets).
  Tcl_Interp* interp() const;
  // The window's state and operations.
  AppWindow& window();

 private:
  std::unique_ptr<AppWindow> window_;
};

}  // namespace veltrano::desktop

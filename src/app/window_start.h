// The desktop front end's start: what main runs when the program got no
// arguments.
#pragma once

namespace veltrano::app {

// Loads the interface language, points Tcl/Tk at the "tcl" and "tk" folders
// beside the executable when they exist, opens the main window and returns 0
// when it is closed. In a build without the desktop window it says so on
// standard error and returns 1. Throws whatever error escapes the window's
// construction or its event loop.
int run_window();

}  // namespace veltrano::app

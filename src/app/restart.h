// The first step of the program's start: putting the image decoders' pixel
// limit in force, which may start the program again.
#pragma once

namespace veltrano::app {

// Puts image::MAX_DECODED_PIXELS in force for OpenCV's decoders. OpenCV reads
// its limit from the environment variable OPENCV_IO_MAX_IMAGE_PIXELS only
// while its image library is loaded, before main runs; so unless the variable
// holds this very value already, this sets it and starts the program again in
// the same process with the same arguments `argv`: by executing its own file,
// or, when it was started through the dynamic loader
// ("ld-linux-x86-64.so.2 veltrano ..."), through that loader again. A
// different value set by the user is replaced: which files decode must not
// depend on it. Call it first thing in main, before any thread starts.
// Returns once the limit is in force, or when the program cannot be started
// again (its file gone or unreadable, no /proc): it then runs on without it.
void restart_with_pixel_limit(char** argv);

}  // namespace veltrano::app

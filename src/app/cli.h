// The command-line check: one source folder against one or more final
// videos, one after the other, writing "<video stem>_report.txt" and
// "<video stem>_report.xlsx" per video. Progress goes to `out`, errors to
// `err`. Called by main with the parsed options when the program got arguments.
#pragma once

#include <filesystem>
#include <iostream>
#include <string>

#include "app/cli_parser.h"

namespace veltrano::app {

// Checks every video of `args` in order; returns 1 when any video was
// rejected (its input checks, or frames that could not be read whole), else
// 0. Throws whatever error escapes the check of a video (listing the source
// folder, decoding the final video's frames, creating the output folder,
// writing a report); the remaining videos are then not checked.
int run_cli(const CliOptions& args, std::ostream& out = std::cout, std::ostream& err = std::cerr);

namespace detail {

// Checks one video: returns 0 when its reports were written, 1 when an input
// check rejected it or its frames could not be read whole (none at all, or
// media::FinalVideoCutShort). Errors of single sources and of the precise
// pass are reported on `err` and the check goes on; every other error is
// thrown. The sources' frames are extracted a few files ahead on worker
// threads (beside the final video's), but every source is reported at its
// turn, in order.
int process_single_video(const CliOptions& args, const std::filesystem::path& video_path, std::ostream& out,
                         std::ostream& err);

// The last component of `path` in its normal form ("" for "/" or ".").
std::string file_name(const std::filesystem::path& path);

}  // namespace detail

}  // namespace veltrano::app

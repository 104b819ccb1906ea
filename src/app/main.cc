// Veltrano's entry point: starts the thread that ends the process cleanly on
// SIGINT, SIGTERM and SIGHUP, makes the standard streams safe, prepares the
// crash log, then runs the command-line check (any argument) or the desktop window
// (none) and ends with its status. An error that escapes either front end is
// logged to the crash log and reported on standard error, with status 1.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/cli_parser.h"
#include "app/crash_log.h"
#include "app/restart.h"
#include "app/std_streams.h"
#include "app/window_start.h"
#include "platform/platform.h"
#include "util/early_exit.h"

namespace {

// The name the program was started under, as the usage line shows it.
std::string program_name(const char* argv0) {
  const std::string text = argv0 != nullptr ? argv0 : "";
  const auto slash = text.find_last_of('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  return name.empty() ? "veltrano" : name;
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrano;
  // May start the program again with the decoders' pixel limit in force.
  app::restart_with_pixel_limit(argv);
  // Before any thread exists, so that every thread keeps the signals blocked.
  util::install_signal_thread();
  app::prepare_std_streams();
  platform::set_app_identity("Quarnelle.Veltrano");
  try {
    app::setup_crash_handler();
  } catch (...) {
    // Start-up failed before the crash log exists: report it here only.
    write_all(stderr, app::error_report(std::current_exception()));
    return 1;
  }
  try {
    if (argc > 1) {
      const std::vector<std::string> args(argv + 1, argv + argc);
      const auto parsed = app::parse_command_line(args, program_name(argv[0]));
      if (!parsed.options) {
        write_all(stdout, parsed.out_text);
        write_all(stderr, parsed.err_text);
        return parsed.exit_status;
      }
      return app::run_cli(*parsed.options);
    }
    return app::run_window();
  } catch (...) {
    app::hook(std::current_exception());
    return 1;
  }
}

#include "app/restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;

bool same_file(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Started as itself: its own file, by the path that names it while that still
// does (a process started through /proc/self/exe would be listed as "exe").
void exec_own_file(const std::string& named, char** argv) {
  const std::string file = same_file(named.c_str(), "/proc/self/exe") ? named : "/proc/self/exe";
  ::execv(file.c_str(), argv);
}

// Started through the loader, which took its own arguments (its options and
// the program's file) off the vector: the same loader again with the command
// line it was given, which the kernel keeps as it was, so that the loader's
// options (--library-path, --preload, --argv0, ...) hold again.
void exec_through_loader(const std::string& program) {
  // The loader opens the program's file by its name: it must still be there
  // (the kernel's name of a removed file ends in " (deleted)").
  if (::access(program.c_str(), R_OK) != 0) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (args.size() < 2) return;
  std::vector<char*> vector;
  for (std::string& arg : args) vector.push_back(arg.data());
  vector.push_back(nullptr);
  ::execv("/proc/self/exe", vector.data());
}

}  // namespace

void restart_with_pixel_limit(char** argv) {
  static constexpr char variable[] = "OPENCV_IO_MAX_IMAGE_PIXELS";
  const std::string wanted = std::to_string(image::MAX_DECODED_PIXELS);
  const char* current = std::getenv(variable);
  if (current != nullptr && wanted == current) return;
  // What was started (/proc/self/exe) is the program's own file, whose name
  // executable_path then gives as /proc/self/exe does, or the loader that
  // mapped it.
  std::error_code ec;
  const std::string started = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return;
  std::string program;
  try {
    program = platform::executable_path().string();
  } catch (const fs::filesystem_error&) {
    return;
  }
  if (::setenv(variable, wanted.c_str(), 1) != 0) return;
  if (program == started) {
    exec_own_file(program, argv);
  } else {
    exec_through_loader(program);
  }
  // Not started again: OpenCV keeps the bound it read at load time.
}

}  // namespace veltrano::app

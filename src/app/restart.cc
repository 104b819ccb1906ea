#include "app/restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

// Started through the loader, which took its own argument off the vector:
// the same loader again, given the program's file and its first argument back.
void exec_through_loader(const std::string& loader, const std::string& program, char** argv) {
  // The loader opens the program's file by its name: it must still be there
  // (the kernel's name of a removed file ends in " (deleted)").
  if (::access(program.c_str(), R_OK) != 0) return;
  std::vector<std::string> args = {loader};
  if (argv[0] != nullptr) {
    // glibc's loader (2.33 on) sets the program's argv[0] from --argv0.
    args.insert(args.end(), {"--argv0", argv[0]});
  }
  args.push_back(program);
  for (char** arg = argv[0] != nullptr ? argv + 1 : argv; *arg != nullptr; ++arg) args.emplace_back(*arg);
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
  // What was started (/proc/self/exe) is the program's own file, or the
  // loader that mapped it: the kernel names both alike when they are one file.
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
    exec_through_loader(started, program, argv);
  }
  // Not started again: OpenCV keeps the bound it read at load time.
}

}  // namespace veltrano::app

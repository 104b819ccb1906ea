#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/process.h"

namespace veltrano::platform {
namespace fs = std::filesystem;

namespace {

// The variable's value when it is set and non-empty.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The file mapped at `address` in this process, as /proc/self/maps names it;
// none when no file is mapped there or the list cannot be read.
std::optional<fs::path> file_mapped_at(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    int name_at = 0;
    // start-end perms offset dev inode, then the name after blanks.
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &name_at) != 2 || name_at <= 0) {
      continue;
    }
    if (wanted < start || wanted >= end) continue;
    const std::string name = line.substr(static_cast<std::size_t>(name_at));
    if (name.empty() || name.front() != '/') return std::nullopt;
    return fs::path(name);
  }
  return std::nullopt;
}

}  // namespace

fs::path executable_path() {
  // This function's own code lies in the program's file.
  if (std::optional<fs::path> mapped = file_mapped_at(reinterpret_cast<const void*>(&executable_path))) {
    return *mapped;
  }
  return fs::read_symlink("/proc/self/exe");
}

fs::path executable_dir() { return executable_path().parent_path(); }

std::string find_tool(const std::string& name) {
  fs::path dir;
  try {
    dir = executable_dir();
  } catch (const fs::filesystem_error&) {
    return name;
  }
  std::error_code ec;
  const fs::path candidate = dir / name;
  if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) {
    return candidate.string();
  }
  return name;
}

fs::path home_dir() {
  if (auto home = env_value("HOME")) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    throw std::runtime_error("cannot determine the home folder");
  }
  return fs::path(found->pw_dir);
}

fs::path app_data_dir() {
  if (auto appdata = env_value("APPDATA")) return fs::path(*appdata);
  if (auto config = env_value("XDG_CONFIG_HOME")) return fs::path(*config);
  return home_dir() / ".config";
}

fs::path program_data_dir() { return app_data_dir() / "Quarnelle" / "Veltrano"; }

std::optional<fs::path> windows_fonts_dir() {
  if (auto windir = env_value("WINDIR")) return fs::path(*windir) / "Fonts";
  return std::nullopt;
}

void open_document(const fs::path& path) {
  util::spawn_detached({"xdg-open", fs::absolute(path).string()});
}

void set_app_identity(const std::string& /*app_id*/) {}

}  // namespace veltrano::platform

#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace

fs::path executable_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string find_tool(const std::string& name) {
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return name;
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

#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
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

// The name of the file mapped at `address` in this process, as
// /proc/self/maps writes it (see maps_escaped); none when no file is mapped
// there or the list cannot be read.
std::optional<std::string> file_mapped_at(const void* address) {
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
    std::string name = line.substr(static_cast<std::size_t>(name_at));
    if (name.empty() || name.front() != '/') return std::nullopt;
    return name;
  }
  return std::nullopt;
}

constexpr std::string_view escaped_newline = "\\012";

}  // namespace

std::string maps_escaped(std::string_view name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (const char c : name) {
    if (c == '\n') {
      escaped += escaped_newline;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::vector<std::string> maps_name_readings(std::string_view escaped) {
  std::vector<std::size_t> at;
  for (std::size_t pos = escaped.find(escaped_newline); pos != std::string_view::npos;
       pos = escaped.find(escaped_newline, pos + escaped_newline.size())) {
    at.push_back(pos);
  }
  // The reading where the escapes for which `as_written(i)` holds stay as
  // written and the others are newlines.
  const auto reading = [&](auto as_written) {
    std::string name;
    name.reserve(escaped.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
      name.append(escaped.substr(from, at[i] - from));
      if (as_written(i)) {
        name.append(escaped_newline);
      } else {
        name += '\n';
      }
      from = at[i] + escaped_newline.size();
    }
    name.append(escaped.substr(from));
    return name;
  };
  std::vector<std::string> readings;
  if (at.size() > max_ambiguous_escapes) {
    readings.push_back(reading([](std::size_t) { return false; }));
    readings.push_back(reading([](std::size_t) { return true; }));
    return readings;
  }
  // Each choice as a mask over the escapes (a bit set: kept as written).
  const unsigned choices = 1u << at.size();
  for (unsigned mask = 0; mask < choices; ++mask) {
    readings.push_back(reading([mask](std::size_t i) { return (mask >> i & 1u) != 0; }));
  }
  return readings;
}

fs::path executable_path() {
  // This function's own code lies in the program's file.
  const std::optional<std::string> mapped = file_mapped_at(reinterpret_cast<const void*>(&executable_path));
  if (!mapped) return fs::read_symlink("/proc/self/exe");
  // Started directly, /proc/self/exe names the same file, unescaped: its name
  // is the program's, also when the maps' name could be read otherwise.
  std::error_code ec;
  const fs::path started = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && maps_escaped(started.native()) == *mapped) return started;
  // Started through the loader: the reading of the maps' name that is a file.
  const std::vector<std::string> readings = maps_name_readings(*mapped);
  for (const std::string& reading : readings) {
    if (fs::is_regular_file(reading, ec)) return reading;
  }
  // None (a removed file): the kernel's name, newlines restored.
  return readings.front();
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

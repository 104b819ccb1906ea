// Linux stand-ins for the Windows interfaces the system was designed around:
// the executable's folder, the per-user folders, the font folder and opening a
// document with its application.
//
// Used by media (tool look-up), precise (cache folder), report (fonts), app
// (crash log, Tcl/Tk library folders) and desktop (configuration, opening
// reports).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::platform {

// The running program's file by its absolute path, as the kernel names it
// ("... (deleted)" once it was removed): the file that holds the program's
// code, also when the program was started through the dynamic loader (where
// /proc/self/exe names the loader). Started directly, it is /proc/self/exe's
// name as it is. Throws std::filesystem::filesystem_error when /proc cannot
// tell.
std::filesystem::path executable_path();

// A file's name as /proc/<pid>/maps writes it: each newline as the four
// characters "\012", all else as it is.
std::string maps_escaped(std::string_view name);

// The names that /proc/<pid>/maps writes as `escaped`: each "\012" in it
// stands for a newline or for itself. The reading with every one a newline
// comes first and the name as written last; beyond max_ambiguous_escapes of
// them, only those two.
std::vector<std::string> maps_name_readings(std::string_view escaped);
inline constexpr std::size_t max_ambiguous_escapes = 6;

// The folder holding the running executable (executable_path's folder).
std::filesystem::path executable_dir();

// A tool's program path: `name` beside the executable when an entry of that
// name exists there (its full path), otherwise the bare `name`, which the
// search path resolves when it is started.
std::string find_tool(const std::string& name);

// The user's home folder: HOME when set and non-empty, else the password
// database's entry for the current user. Throws std::runtime_error when
// neither gives one.
std::filesystem::path home_dir();

// The per-user application-data folder: APPDATA when set and non-empty, else
// XDG_CONFIG_HOME when set and non-empty, else <home>/.config.
std::filesystem::path app_data_dir();

// The program's own folder inside it: <app data>/Quarnelle/Veltrano (not created).
std::filesystem::path program_data_dir();

// The Windows font folder: $WINDIR/Fonts when WINDIR (exact name) is set and
// non-empty, else none.
std::optional<std::filesystem::path> windows_fonts_dir();

// Opens `path` with its associated application (xdg-open with the absolute
// path, no shell, not waited for). Throws std::system_error when xdg-open
// cannot be started.
void open_document(const std::filesystem::path& path);

// Sets the taskbar identity of the process (no-op on Linux).
void set_app_identity(const std::string& app_id);

}  // namespace veltrano::platform

#include "util/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace veltrano::util {
namespace fs = std::filesystem;

namespace {

// Paths of every live TempDir/TempFile/PendingFile. Leaked on purpose so that an exit
// path running after static destruction can still use it.
struct Registry {
  std::mutex mutex;
  std::set<std::string> paths;
  bool refusing = false;
};

Registry& registry() {
  static Registry* reg = new Registry;
  return *reg;
}


// Removes `path` if it is still registered (and so not yet removed by
// remove_live_temp_paths); errors are ignored.
void unregister_and_remove(const fs::path& path) {
  if (path.empty()) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.paths.erase(path.native()) == 0) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Registers `path`, just created (lock held); a path that cannot be
// registered (no memory) is removed before the error leaves.
void register_created(Registry& reg, const fs::path& path) {
  try {
    reg.paths.insert(path.native());
  } catch (...) {
    std::error_code ec;
    fs::remove_all(path, ec);
    throw;
  }
}

void throw_if_refusing(const Registry& reg, const char* what) {
  if (reg.refusing) throw std::system_error(ECANCELED, std::generic_category(), what);
}

std::vector<char> make_template(const std::string& prefix, const std::string& suffix) {
  const std::string text = (system_temp_dir() / (prefix + "XXXXXX" + suffix)).native();
  return std::vector<char>(text.begin(), text.end());
}

}  // namespace

fs::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

TempDir::TempDir(const std::string& prefix) {
  std::vector<char> buf = make_template(prefix, "");
  buf.push_back('\0');
  // Register under the lock together with creation so that a concurrent
  // remove_live_temp_paths never misses a folder.
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  throw_if_refusing(reg, "cannot create a temporary folder");
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
  }
  fs::path created(buf.data());
  register_created(reg, created);
  path_ = std::move(created);
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::remove() {
  unregister_and_remove(path_);
  path_.clear();
}

TempFile::TempFile(const std::string& suffix, const std::string& prefix) {
  std::vector<char> buf = make_template(prefix, suffix);
  buf.push_back('\0');
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  throw_if_refusing(reg, "cannot create a temporary file");
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  ::close(fd);
  fs::path created(buf.data());
  register_created(reg, created);
  path_ = std::move(created);
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
  unregister_and_remove(path_);
  path_.clear();
}

PendingFile::PendingFile(fs::path path) {
  // Created under the lock, like the folders: a file made after the clean-up
  // began would outlive it.
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  throw_if_refusing(reg, "cannot create a temporary file");
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  register_created(reg, path);
  fd_ = std::move(fd);
  path_ = std::move(path);
}

PendingFile::~PendingFile() {
  fd_.reset();
  unregister_and_remove(path_);
}

void PendingFile::commit(const fs::path& target) {
  const auto fail = [this](int err) {
    unregister_and_remove(path_);
    path_.clear();
    throw std::system_error(err, std::generic_category(), "cannot rename a temporary file into place");
  };
  if (::close(fd_.release()) != 0) fail(errno);
  // A file the clean-up removed is gone: the rename fails and nothing appears.
  if (::rename(path_.c_str(), target.c_str()) != 0) fail(errno);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.paths.erase(path_.native());
  path_.clear();
}

void remove_live_temp_paths() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const std::string& path : reg.paths) {
    // A thread of the check may still add a file to a folder while it is
    // being emptied; once the folder itself is gone nothing can.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (!ec) break;
    }
  }
  reg.paths.clear();
}

void refuse_new_temp_paths() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.refusing = true;
}

}  // namespace veltrano::util

/*
 * Builds the part of a cache key that ties an entry to one state of a video, and parses cache
 * files strictly. Both report trouble by throwing, so a caller gets either a complete value or an
 * exception.
 */
#include "precise/cache_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "util/files.h"
#include "util/number_text.h"

namespace veltrano::precise::detail {

std::string video_identity_text(const std::filesystem::path& video_path) {
  struct stat st {};
  if (::stat(video_path.c_str(), &st) != 0) {
    throw std::filesystem::filesystem_error("cannot read the video's status", video_path,
                                            std::error_code(errno, std::generic_category()));
  }
  const double mtime =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  // canonical needs an existing file, so it also throws if the video disappears after the stat
  // call.
  const std::filesystem::path resolved = std::filesystem::canonical(video_path);
  return resolved.string() + "|" + std::to_string(static_cast<long long>(st.st_size)) + "|" +
         util::fixed(mtime, 3);
}

nlohmann::json read_cache_json(const std::filesystem::path& path) {
  const std::string text = util::read_file(path);
  // The parser would skip a byte-order mark by itself, so it is refused beforehand. The casts
  // matter where char is signed: 0xEF would otherwise compare as a negative number.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw std::runtime_error("cache file starts with a byte-order mark");
  }
  return nlohmann::json::parse(text);
}

}  // namespace veltrano::precise::detail

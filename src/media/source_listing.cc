// Which files of a source folder take part in a check, and their order.
#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <string_view>
#include <system_error>
#include <wctype.h>

#include "media/extractor.h"
#include "util/utf8.h"

namespace veltrano::media {

namespace fs = std::filesystem;

const std::set<std::string> IMAGE_EXTS = {".jpg", ".jpeg", ".png", ".bmp", ".gif", ".webp", ".tiff", ".tif"};
const std::set<std::string> VIDEO_EXTS = {".mp4", ".mov", ".avi", ".mkv", ".m4v", ".wmv", ".flv", ".ts"};

namespace {

// The file name's suffix from its last dot, lower-cased (ASCII is enough:
// every listed suffix is ASCII); empty when that dot is the name's first or
// last character or there is none.
std::string lower_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string suffix = name.substr(dot);
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix;
}

// The Unicode case mapping of the C.UTF-8 locale, held for the whole process
// so that the order never depends on the locale the program was started in.
locale_t unicode_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t lower_code_point(char32_t cp) {
  if (const locale_t loc = unicode_ctype()) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  }
  return (cp >= U'A' && cp <= U'Z') ? cp - U'A' + U'a' : cp;
}

// The lower-cased path text split at "/". UTF-8 bytes compare in code point
// order, so comparing the parts bytewise compares them by character code.
std::vector<std::string> order_parts(const fs::path& path) {
  const std::string lowered = detail::lower_utf8(path.native());
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = lowered.find('/', start);
    parts.push_back(lowered.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

int compare_bytes(std::string_view a, std::string_view b) {
  // std::string_view compares through char_traits<char>, which compares as
  // unsigned char.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_parts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_bytes(a[i], b[i])) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct Listed {
  fs::path path;
  std::vector<std::string> parts;
};

bool listed_less(const Listed& a, const Listed& b) {
  if (const int c = compare_parts(a.parts, b.parts)) return c < 0;
  return compare_bytes(a.path.native(), b.path.native()) < 0;
}

// Walks `dir`, entering real sub-folders only; unreadable folders are passed over.
void walk(const fs::path& dir, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (entry.is_symlink(kind_ec)) {
      if (entry.is_regular_file(kind_ec) && (is_image(entry.path()) || is_video(entry.path()))) {
        found.push_back(entry.path());
      }
      continue;
    }
    if (entry.is_directory(kind_ec)) {
      walk(entry.path(), found);
    } else if (entry.is_regular_file(kind_ec) && (is_image(entry.path()) || is_video(entry.path()))) {
      found.push_back(entry.path());
    }
  }
}

}  // namespace

bool is_image(const fs::path& path) { return IMAGE_EXTS.count(lower_suffix(path)) > 0; }

bool is_video(const fs::path& path) { return VIDEO_EXTS.count(lower_suffix(path)) > 0; }

std::vector<fs::path> scan_source_folder(const fs::path& folder) {
  std::vector<fs::path> found;
  walk(folder, found);
  std::vector<Listed> listed;
  listed.reserve(found.size());
  for (fs::path& p : found) {
    std::vector<std::string> parts = order_parts(p);
    listed.push_back({std::move(p), std::move(parts)});
  }
  std::stable_sort(listed.begin(), listed.end(), listed_less);
  std::vector<fs::path> out;
  out.reserve(listed.size());
  for (Listed& l : listed) out.push_back(std::move(l.path));
  return out;
}

namespace detail {

std::string lower_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    // A byte that is not valid UTF-8 comes back as U+FFFD one byte long; it
    // is kept as it is (a real U+FFFD takes three bytes).
    if (cp == 0xFFFD && pos == start + 1) {
      out += text[start];
    } else {
      encode_utf8(lower_code_point(cp), out);
    }
  }
  return out;
}

bool path_less(const fs::path& a, const fs::path& b) {
  return listed_less({a, order_parts(a)}, {b, order_parts(b)});
}

}  // namespace detail
}  // namespace veltrano::media

/*
 * Resizes grey sources to requested template sizes and remembers the 8-bit results in one
 * process-wide store guarded by a mutex. A request looks up the key under the lock, resizes
 * without it on a miss, then locks again to insert. Callers receive a fresh float copy, so they
 * can change it, and the cache can be cleared, without affecting each other.
 */
#include "precise/template_cache.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "image/resample.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"

namespace veltrano::precise::detail {
namespace {

using Key = std::tuple<const image::Image*, int, int>;

struct Entry {
  image::ImagePtr source;                 // keeps the keyed object alive
  std::shared_ptr<const cv::Mat> templ;   // CV_8UC1, never changed once stored
};

struct Store {
  std::mutex mutex;
  std::map<Key, Entry> entries;
  std::size_t bytes = 0;
  std::size_t limit = TEMPLATE_CACHE_LIMIT;
};

Store& store() {
  static Store s;
  return s;
}

cv::Mat to_float(const cv::Mat& u8) {
  cv::Mat out;
  u8.convertTo(out, CV_32F);
  return out;
}

}  // namespace

cv::Mat template_(const image::ImagePtr& src_pil, int sw, int sh) {
  setup();
  if (!src_pil) throw image::ImageError("template of a null image");
  if (!src_pil->is_grey()) throw image::ImageError("template source is not a grey image");
  Store& s = store();
  const Key key{src_pil.get(), sw, sh};
  std::shared_ptr<const cv::Mat> found;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.entries.find(key);
    // The key holds only an address. Because the entry owns its source, that address cannot pass
    // to another image while the entry exists.
    if (it != s.entries.end() && it->second.source == src_pil) found = it->second.templ;
  }
  if (found) return to_float(*found);

  // Resizing runs outside the lock, so other threads can use the cache meanwhile.
  image::ImagePtr resized = image::resize(*src_pil, sw, sh, image::Filter::Lanczos);
  auto templ = std::make_shared<const cv::Mat>(resized->mat());
  const std::size_t size = static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Two threads can miss the same key at once; the second insertion replaces
    // the first, so its bytes must not be counted twice.
    const auto existing = s.entries.find(key);
    if (existing != s.entries.end()) {
      s.bytes -= existing->second.templ->total();
      s.entries.erase(existing);
    }
    // The whole cache is dropped rather than single entries: with a limit of 100 and 80 bytes
    // held, adding 30 clears everything and leaves 30. A template larger than the limit is still
    // stored, so the count can exceed it.
    if (s.bytes + size > s.limit) {
      s.entries.clear();
      s.bytes = 0;
    }
    s.entries.insert_or_assign(key, Entry{src_pil, templ});
    s.bytes += size;
  }
  return to_float(*templ);
}

int template_side(int source_side, double base, double scale) {
  const double side = (static_cast<double>(source_side) * base) * scale;
  // A side of 200 with base 0.5 and scale 0.75 gives 75; 100 with 0.5 and 0.1 gives 5, raised to
  // 8.
  return std::max(8, static_cast<int>(std::trunc(side)));
}

std::size_t template_cache_bytes() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.bytes;
}

std::size_t template_cache_entries() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.entries.size();
}

void set_template_cache_limit_for_testing(std::size_t limit) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A lower limit evicts nothing by itself; it is checked at the next insertion.
  s.limit = limit;
}

void clear_template_cache() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries.clear();
  s.bytes = 0;
}

}  // namespace veltrano::precise::detail

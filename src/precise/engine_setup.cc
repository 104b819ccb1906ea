#include "precise/engine_setup.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "media/ff.h"
#include "platform/platform.h"
#include "precise/constants.h"
#include "precise/template_cache.h"

namespace veltrano::precise::detail {
namespace {

std::once_flag g_once;
std::atomic<const Setup*> g_current{nullptr};
std::mutex g_retired_mutex;
// Every set-up ever made stays alive, so references handed out stay valid
// after a test re-runs the set-up.
std::vector<std::unique_ptr<Setup>> g_made;

std::unique_ptr<Setup> make_setup(const Capabilities& caps) {
  // Required facilities: the tool paths (resolved once by media).
  media::FFMPEG();
  media::FFPROBE();

  auto s = std::make_unique<Setup>();
  s->has_cv2 = caps.opencv;
  s->has_sift = false;
  if (s->has_cv2 && caps.sift) {
    try {
      s->sift_engine = cv::SIFT::create(500);
      s->has_sift = !s->sift_engine.empty();
    } catch (...) {
      s->sift_engine.reset();
      s->has_sift = false;
    }
  }
  s->cache_dir = platform::home_dir() / ".veltrano_cache";
  clear_template_cache();
  return s;
}

void install(std::unique_ptr<Setup> s) {
  std::lock_guard<std::mutex> lock(g_retired_mutex);
  g_current.store(s.get(), std::memory_order_release);
  g_made.push_back(std::move(s));
}

}  // namespace

const Setup& setup() {
  std::call_once(g_once, [] { install(make_setup(Capabilities{})); });
  return *g_current.load(std::memory_order_acquire);
}

bool HAS_CV2() { return setup().has_cv2; }
bool HAS_SIFT() { return setup().has_sift; }
const std::filesystem::path& CACHE_DIR() { return setup().cache_dir; }

void reset_setup_for_testing(Capabilities caps) {
  setup();  // the once-only set-up has run and will not run again
  set_template_cache_limit_for_testing(TEMPLATE_CACHE_LIMIT);
  install(make_setup(caps));
}

}  // namespace veltrano::precise::detail

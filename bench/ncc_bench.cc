// Times FrameCache::ncc over one 1280 x 720 frame at the seven coarse scales
// of a 640 x 480 source, against bare cv::matchTemplate calls on the same
// frame and templates in the same run, and counts operator-new calls that ncc
// makes beyond the bare calls (our own steady-state allocations).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "precise/engine.h"

namespace {

// Shared by all threads, hence atomic. Its constant initialisation makes it ready even for
// allocations made before main starts.
std::atomic<long> g_news{0};

}  // namespace

// Replaces the global operator new, and the default array form calls it too. Memory taken straight
// from malloc is not counted. A request for zero bytes asks for one, because malloc(0) may return
// null, which would be taken for a failure here.
void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms must hand the block to free, since the replaced operator new takes it from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using namespace veltrano;
using namespace veltrano::precise;

// The same seed gives the same picture, so runs stay comparable. The zero kernel size lets OpenCV
// derive it from the sigma of 3.0.
cv::Mat smooth_noise(int w, int h, int seed) {
  cv::Mat u8(h, w, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(u8, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(u8, u8, cv::Size(0, 0), 3.0);
  return u8;
}

// The two times are medians of one round over all templates, not of a single call; the count is an
// average per ncc call.
struct Figures {
  double bare_ms;
  double ncc_ms;
  long extra_news_per_call;
};

Figures measure(const cv::Mat& frame_f32, const std::vector<cv::Mat>& templates, int rounds) {
  detail::FrameCache fc(frame_f32);
  // One result matrix per template: the result size depends on the template size, so a shared
  // matrix would be reallocated between calls and spoil the bare figures.
  std::vector<cv::Mat> results(templates.size());
  double sink = 0.0;
  // Warm-up: fills OpenCV's and our per-thread buffers.
  for (std::size_t i = 0; i < templates.size(); ++i) {
    cv::matchTemplate(frame_f32, templates[i], results[i], cv::TM_CCOEFF_NORMED);
    sink += fc.ncc(templates[i]);
  }
  std::vector<double> bare, ours;
  long bare_news = 0, our_news = 0;
  for (int r = 0; r < rounds; ++r) {
    // Counter and clock are read at the same three points, so n1 and t1 close the bare part and
    // open the ncc part.
    long n0 = g_news.load();
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < templates.size(); ++i) {
      cv::matchTemplate(frame_f32, templates[i], results[i], cv::TM_CCOEFF_NORMED);
      sink += results[i].at<float>(0, 0);
    }
    auto t1 = Clock::now();
    long n1 = g_news.load();
    for (const cv::Mat& t : templates) sink += fc.ncc(t);
    auto t2 = Clock::now();
    long n2 = g_news.load();
    // The vectors grow only after n2 is read, so their own allocations fall outside both counts.
    bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ours.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    bare_news += n1 - n0;
    our_news += n2 - n1;
  }
  std::sort(bare.begin(), bare.end());
  std::sort(ours.begin(), ours.end());
  // Using `sink` in a condition keeps the compiler from discarding the results it sums.
  if (sink == 12345.678) std::puts("");
  const long calls = static_cast<long>(rounds) * static_cast<long>(templates.size());
  // Integer division drops fractions: 15 rounds of 7 templates make 105 calls, so 210 extra
  // allocations give 2, but 100 give 0.
  return {bare[bare.size() / 2], ours[ours.size() / 2], (our_news - bare_news) / calls};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  detail::setup();
  const cv::Mat frame_u8 = smooth_noise(1280, 720, 1);
  cv::Mat frame_f32;
  frame_u8.convertTo(frame_f32, CV_32F);
  image::ImagePtr source = image::make_image(smooth_noise(640, 480, 2));

  const double base = 1280.0 / NATIVE_VIDEO_W;
  std::vector<cv::Mat> templates;
  for (double s : detail::COARSE_SCALES) {
    const int sw = detail::template_side(640, base, s);
    const int sh = detail::template_side(480, base, s);
    templates.push_back(detail::template_(source, sw, sh));
    std::printf("scale %.2f: template %d x %d\n", s, sw, sh);
  }

  // Read before the loop changes the setting; read later, it would return the 1 set by the first
  // pass.
  const int default_threads = cv::getNumThreads();
  for (int threads : {1, default_threads}) {
    cv::setNumThreads(threads);
    const Figures f = measure(frame_f32, templates, rounds);
    std::printf(
        "OpenCV threads %d: bare matchTemplate x7 %.2f ms, ncc x7 %.2f ms, ratio %.3f, "
        "extra operator-new calls per ncc %ld\n",
        threads, f.bare_ms, f.ncc_ms, f.ncc_ms / f.bare_ms, f.extra_news_per_call);
  }
  return 0;
}

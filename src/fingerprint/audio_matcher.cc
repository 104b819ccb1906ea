#include "fingerprint/audio_matcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "media/ff.h"
#include "media/tool_run.h"
#include "util/files.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/temp_dir.h"

namespace veltrano::fingerprint {

namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr std::chrono::seconds kExtractTimeLimit{60};

// The symmetric Hann window of WINDOW_SIZE points (zero at both ends).
const std::vector<double>& hann_window() {
  static const std::vector<double> window = [] {
    std::vector<double> w(WINDOW_SIZE);
    for (int n = 0; n < WINDOW_SIZE; ++n) {
      w[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (WINDOW_SIZE - 1));
    }
    return w;
  }();
  return window;
}

std::vector<float> samples_from_bytes(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t word = 0;
    for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
    samples[i] = std::bit_cast<float>(word);
  }
  return samples;
}

AudioFingerprint window_fingerprint(const float* samples, const std::vector<double>& window) {
  if (std::all_of(samples, samples + WINDOW_SIZE, [](float s) { return s == 0.0f; })) return {};

  cv::Mat input(1, WINDOW_SIZE, CV_64F);
  auto* in = input.ptr<double>(0);
  for (int n = 0; n < WINDOW_SIZE; ++n) in[n] = static_cast<double>(samples[n]) * window[n];
  cv::Mat spectrum;
  cv::dft(input, spectrum, cv::DFT_COMPLEX_OUTPUT);
  const auto* bins = spectrum.ptr<cv::Vec2d>(0);

  constexpr int kBins = WINDOW_SIZE / 2 + 1;  // 0 Hz .. SAMPLE_RATE / 2, both included
  std::vector<double> magnitude(kBins);
  for (int k = 0; k < kBins; ++k) magnitude[k] = std::hypot(bins[k][0], bins[k][1]);

  // The strongest bins: the last of the bins in ascending order of magnitude,
  // equal magnitudes kept in ascending order of frequency (so among equals
  // the higher bin counts as the stronger), and a magnitude that is not a
  // number above every number. A strict order, so equal windows always give
  // equal fingerprints.
  std::vector<int> order(kBins);
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + N_PEAKS, order.end(), [&](int a, int b) {
    const bool nan_a = std::isnan(magnitude[a]);
    const bool nan_b = std::isnan(magnitude[b]);
    if (nan_a != nan_b) return nan_a;
    if (!nan_a && magnitude[a] != magnitude[b]) return magnitude[a] > magnitude[b];
    return a > b;
  });
  AudioFingerprint prints;
  for (int i = 0; i < N_PEAKS; ++i) {
    const double hz = static_cast<double>(order[i]) * SAMPLE_RATE / WINDOW_SIZE;
    prints.push_back(static_cast<int>(util::round_half_even(hz)));
  }
  std::sort(prints.begin(), prints.end());
  prints.erase(std::unique(prints.begin(), prints.end()), prints.end());
  return prints;
}

// Jaccard similarity of two ascending frequency sets; none when both are empty.
std::optional<double> similarity(const AudioFingerprint& a, const AudioFingerprint& b) {
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) {
      ++common;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  const std::size_t united = a.size() + b.size() - common;
  if (united == 0) return std::nullopt;
  return static_cast<double>(common) / static_cast<double>(united);
}

// The identity of a file's content as far as the audio store trusts it.
struct FileStamp {
  std::string path;
  long long size = 0;
  long long mtime_sec = 0;
  long long mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{absolute.string(), static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                   static_cast<long long>(st.st_mtim.tv_nsec)};
}

// The last final video's fingerprints, kept for the process (one video).
struct VideoPrintStore {
  std::mutex mutex;
  std::optional<FileStamp> stamp;
  std::vector<AudioFingerprint> prints;
};

VideoPrintStore& video_store() {
  static VideoPrintStore store;
  return store;
}

std::vector<AudioFingerprint> video_fingerprints(const fs::path& video_path) {
  VideoPrintStore& store = video_store();
  const std::optional<FileStamp> before = stamp_of(video_path);
  if (before) {
    std::lock_guard lock(store.mutex);
    if (store.stamp == before) return store.prints;
  }
  std::vector<AudioFingerprint> prints = fingerprints(extract_audio(video_path));
  // Only a successful extraction of a file that did not change meanwhile is kept.
  if (before && !prints.empty() && stamp_of(video_path) == before) {
    std::lock_guard lock(store.mutex);
    store.stamp = before;
    store.prints = prints;
  }
  return prints;
}

}  // namespace

std::vector<float> extract_audio(const fs::path& video_path) {
  util::TempFile raw(".raw");
  try {
    const std::vector<std::string> argv = {media::FFMPEG(), "-i", util::media_input_arg(video_path),
                                           "-vn",           "-ac", "1",
                                           "-ar",           std::to_string(SAMPLE_RATE),
                                           "-f",            "f32le",
                                           "-y",            raw.path().string()};
    util::ProcessOptions options;
    options.stdout_mode = util::Stream::Discard;
    options.stderr_mode = util::Stream::Discard;
    options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kExtractTimeLimit);
    const util::ProcessResult result = media::run_tool(argv, options);
    // Sound of a run that was stopped (a signal, or ffmpeg's status after
    // one) is not the whole track: no audio.
    if (result.timed_out || media::is_failure(result, media::FailureRule::Stopped)) return {};
    const std::string bytes = util::read_file(raw.path());
    if (bytes.size() % 4 != 0) return {};
    return samples_from_bytes(bytes);
  } catch (const media::ToolNotStarted&) {
    // An ffmpeg that never ran says nothing about the sound.
    throw;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<AudioFingerprint> fingerprints(const std::vector<float>& audio) {
  std::vector<AudioFingerprint> prints;
  if (audio.size() < static_cast<std::size_t>(WINDOW_SIZE)) return prints;
  const std::vector<double>& window = hann_window();
  for (std::size_t start = 0; start + WINDOW_SIZE <= audio.size(); start += HOP_SIZE) {
    prints.push_back(window_fingerprint(audio.data() + start, window));
  }
  return prints;
}

bool fingerprints_match(const std::vector<AudioFingerprint>& source, const std::vector<AudioFingerprint>& video) {
  if (source.empty() || video.empty()) return false;
  std::size_t hits = 0;
  for (const AudioFingerprint& s : source) {
    for (const AudioFingerprint& v : video) {
      const std::optional<double> sim = similarity(s, v);
      if (sim && *sim >= OVERLAP_THRESHOLD) {
        ++hits;
        break;
      }
    }
  }
  return static_cast<double>(hits) / static_cast<double>(source.size()) >= MATCH_RATIO;
}

}  // namespace detail

bool match_audio(const fs::path& source_path, const fs::path& video_path) {
  const std::vector<detail::AudioFingerprint> source = detail::fingerprints(detail::extract_audio(source_path));
  const std::vector<detail::AudioFingerprint> video = detail::video_fingerprints(video_path);
  return detail::fingerprints_match(source, video);
}

}  // namespace veltrano::fingerprint

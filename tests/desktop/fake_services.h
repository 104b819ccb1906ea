// Stand-in services for desktop check tests: a scripted source folder whose
// files match, miss, sound alike, fail or vanish as each test asks, with every
// service call recorded.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/check_services.h"
#include "fingerprint/hasher.h"

namespace veltrano::desktop::testing {

struct FakeFile {
  std::string name;                   // path relative to the source folder
  bool image = false;
  fingerprint::MatchVerdict verdict{};  // the frame matcher's answer
  bool audio = false;                 // match_audio's answer (videos)
  bool audio_not_started = false;     // match_audio's ffmpeg cannot be started
  bool audio_throws = false;          // match_audio fails otherwise (no temporary file)
  bool no_frames = false;             // extraction gives nothing
  bool extraction_throws = false;
  std::optional<precise::NccResult> ncc{};  // the precise pass's answer (images)
};

// A gate the worker waits at until the test opens it.
class Latch {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

struct FakeCheck {
  Path folder = "/fake/src";
  std::vector<FakeFile> files;
  bool video_throws = false;
  bool video_no_frames = false;  // the final video gives no frame
  bool ncc_throws = false;
  std::map<std::string, std::errc> report_errors;  // report file name -> error to raise
  std::set<std::string> cached;  // files whose hashes the cache holds
  Latch* latch_before_video = nullptr;

  // Recorded calls, in order ("scan", "video", "frames:<name>", "audio:<name>",
  // "ncc:<names>", "save", "report:<file>").
  std::vector<std::string> calls() {
    std::lock_guard lock(*mutex);
    return *log;
  }

  CheckServices services();

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

// Makes `lang` the current language without leaving a configuration file
// (the current APPDATA must point into a scratch folder).
void force_lang(const std::string& lang);

// An RGB image of the given size filled with one colour.
image::ImagePtr solid_image(int width, int height, int shade = 128);

// A frame-hash hit at `confidence` whose best frame is at the first of `times`.
fingerprint::MatchVerdict hit(double confidence, std::vector<double> times);

}  // namespace veltrano::desktop::testing

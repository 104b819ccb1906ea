/*
 * Answers the calls of a desktop check from a script of fake files, so a test needs no media, no
 * ffmpeg and no real cache. FakeCheck::services() copies the script into a set of callbacks, which
 * log what they are asked and then return or throw what the script says. A file's position in the
 * script travels as the width of its frame: extraction makes the frame, hashing turns the width
 * into a hash, and the matcher reads the position back to find the verdict. The log and its mutex
 * are shared with the FakeCheck, so a test can read the calls while the callbacks are still in
 * use.
 */
#include "fake_services.h"

#include "desktop/i18n.h"
#include "media/tool_run.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace veltrano::desktop::testing {

namespace {

// Every fake file is told apart by the width of its frames: file k has width k + 1.
fingerprint::DualHash hash_of_width(int width) {
  // Sixteen zero-padded hex digits, so width 3 becomes "0000000000000003" and the matcher can
  // parse the number back without loss.
  const auto value = fingerprint::HashValue::from_hex(fmt::format("{:016x}", width));
  return {value, value};
}

// A cache whose hits are fixed when it is built. Storing only leaves a log entry, so a path that
// missed before still misses after set().
class FakeStore final : public SourceHashStore {
 public:
  FakeStore(std::map<Path, std::vector<fingerprint::SourceHash>> hits, std::function<void(std::string)> log)
      : hits_(std::move(hits)), log_(std::move(log)) {}
  std::optional<std::vector<fingerprint::SourceHash>> get(const Path& path) const override {
    auto it = hits_.find(path);
    if (it == hits_.end()) return std::nullopt;
    return it->second;
  }
  void set(const Path& path, const std::vector<fingerprint::SourceHash>&) override {
    log_("set:" + path.filename().string());
  }
  void save() const override { log_("save"); }

 private:
  std::map<Path, std::vector<fingerprint::SourceHash>> hits_;
  std::function<void(std::string)> log_;
};

}  // namespace

// The stream is a temporary that closes at the end of its statement, so the whole text is on disk
// before load_config() reads it. The language then stays in memory when the file is removed.
void force_lang(const std::string& lang) {
  const Path file = detail::config_file();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "{\"lang\": \"" << lang << "\"}";
  load_config();
  std::filesystem::remove(file);
}

image::ImagePtr solid_image(int width, int height, int shade) {
  // cv::Mat takes rows before columns, hence height first. Shade 200 fills the channels with 200,
  // 55 and 60; a shade outside 0 to 255 would saturate.
  return image::make_image(cv::Mat(height, width, CV_8UC3, cv::Scalar(shade, 255 - shade, 60)));
}

// Needs at least one time, because front() is read.
fingerprint::MatchVerdict hit(double confidence, std::vector<double> times) {
  fingerprint::MatchVerdict v;
  v.matched = true;
  v.confidence = confidence;
  v.best_frame = solid_image(320, 180, 30);
  // Must come before the move below, which empties `times`.
  v.best_frame_ts = times.front();
  v.timestamps = std::move(times);
  return v;
}

// The callbacks hold copies, so they may outlive this object, and later changes to its fields do
// not reach them. The latch is the exception: it is a plain pointer and must live as long as the
// callbacks are used.
CheckServices FakeCheck::services() {
  auto record = [mutex = mutex, log = log](std::string entry) {
    std::lock_guard lock(*mutex);
    log->push_back(std::move(entry));
  };
  std::map<Path, std::size_t> index;
  for (std::size_t k = 0; k < files.size(); ++k) index[folder / files[k].name] = k;
  const auto files_copy = files;
  const Path folder_copy = folder;

  CheckServices s;
  s.scan_source_folder = [record, files_copy, folder_copy](const Path& f) {
    // Logs the folder the caller passed, but the listing is built from the scripted folder
    // whatever was asked.
    record("scan:" + f.string());
    std::vector<Path> out;
    for (const FakeFile& file : files_copy) out.push_back(folder_copy / file.name);
    return out;
  };
  // at() throws std::out_of_range for a path that is not in the script, so a wrongly built path
  // shows up at once.
  s.is_image = [index, files_copy](const Path& p) { return files_copy.at(index.at(p)).image; };
  std::map<Path, std::vector<fingerprint::SourceHash>> hits;
  for (const std::string& name : cached) {
    const std::size_t k = index.at(folder / name);
    // The same hash that extraction and hashing would give: the file at position 0 gets width 1. A
    // cached file therefore reaches its own verdict without a "frames:" entry.
    hits[folder / name] = {{hash_of_width(static_cast<int>(k) + 1), std::nullopt}};
  }
  s.open_hash_cache = [record, hits](const Path& file) -> std::unique_ptr<SourceHashStore> {
    record("cache:" + file.string());
    return std::make_unique<FakeStore>(hits, record);
  };
  s.extract_final_video_frames = [record, latch = latch_before_video, throws = video_throws,
                                  none = video_no_frames](const Path& v, double fps) {
    // Waits before logging, so while the gate is shut the log has no "video:" entry yet.
    if (latch != nullptr) latch->wait();
    // std::to_string prints six decimals, so a rate of 2 is logged as "@2.000000".
    record("video:" + v.string() + "@" + std::to_string(fps));
    if (throws) throw std::runtime_error("Could not read duration from " + v.string());
    if (none) return std::vector<media::FrameSample>{};
    return std::vector<media::FrameSample>{{solid_image(320, 180, 10), 0.0}, {solid_image(320, 180, 20), 1.0}};
  };
  s.extract_source_frames = [record, index, files_copy](const Path& p) {
    const std::size_t k = index.at(p);
    const FakeFile& file = files_copy.at(k);
    // Logged ahead of the scripted failures, so a failed extraction still counts as a call.
    record("frames:" + file.name);
    if (file.extraction_throws) throw std::runtime_error("cannot decode " + file.name);
    if (file.no_frames) return std::vector<media::FrameSample>{};
    return std::vector<media::FrameSample>{{solid_image(static_cast<int>(k) + 1, 8, 200), std::nullopt}};
  };
  s.compute_hash = [](const image::Image& img) { return hash_of_width(img.width()); };
  s.match_source_to_video = [files_copy](const std::vector<fingerprint::SourceHash>& src,
                                         const std::vector<fingerprint::VideoHash>& video, int) {
    // The fake video gives two frames, so any other number means the caller dropped or added
    // hashes on the way.
    if (video.size() != 2) throw std::logic_error("video hashes lost");
    const std::string hex = src.front().hash.phash.to_hex();
    // Undoes hash_of_width: position 15 has width 16, written as hex "10", which parses to 16 and
    // gives 15 again.
    const std::size_t k = std::stoul(hex, nullptr, 16) - 1;
    return files_copy.at(k).verdict;
  };
  s.match_audio = [record, index, files_copy](const Path& p, const Path&) {
    const FakeFile& file = files_copy.at(index.at(p));
    record("audio:" + file.name);
    // Tested first, so it wins when both audio failures are set.
    if (file.audio_not_started) {
      throw media::ToolNotStarted(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "cannot start ffmpeg");
    }
    if (file.audio_throws) {
      throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "cannot create a temporary file");
    }
    return file.audio;
  };
  s.match_images_ncc_batch = [record, index, files_copy, throws = ncc_throws](const std::vector<Path>& paths,
                                                                              const Path&) {
    std::string names;
    std::map<Path, precise::NccResult> out;
    for (const Path& p : paths) {
      const FakeFile& file = files_copy.at(index.at(p));
      names += (names.empty() ? "" : ",") + file.name;
      // A file without a scripted answer still gets an entry, a default NccResult.
      out[p] = file.ncc.value_or(precise::NccResult{});
    }
    record("ncc:" + names);
    if (throws) throw std::runtime_error("frame stream failed");
    return out;
  };
  // `kind` is kept as a bare pointer, which holds because the callers below pass string literals.
  auto writer = [record, errors = report_errors](const char* kind) {
    return [record, errors, kind](const Results& results, const Path& path) {
      record(std::string("report:") + path.filename().string() + ":" + std::to_string(results.size()));
      // Errors are looked up by file name alone, whatever the folder. Without one, the writer only
      // logs and creates no file.
      if (auto it = errors.find(path.filename().string()); it != errors.end()) {
        throw std::system_error(std::make_error_code(it->second), std::string(kind) + " failed for " + path.string());
      }
    };
  };
  s.write_txt_report = writer("txt");
  s.write_excel_report = writer("xlsx");
  s.write_pdf_report = writer("pdf");
  return s;
}

}  // namespace veltrano::desktop::testing

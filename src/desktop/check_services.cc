/*
 * Connects the check to the real subsystems: real_check_services fills a CheckServices record with
 * small forwarding lambdas, and HashCacheStore adapts fingerprint::HashCache to the
 * SourceHashStore interface the check works with. The lambdas capture nothing, so copies of the
 * record share no state; the only state is in the cache object that open_hash_cache makes on each
 * call.
 */
#include "desktop/check_services.h"

#include "fingerprint/audio_matcher.h"
#include "fingerprint/cache.h"
#include "fingerprint/hasher.h"
#include "media/extractor.h"
#include "precise/scan.h"
#include "report/reporter.h"

namespace veltrano::desktop {

namespace {

// Owns its cache by value, so the cache lives exactly as long as the store. Entries passed to
// `set` are not written by this class until `save` is called.
class HashCacheStore final : public SourceHashStore {
 public:
  explicit HashCacheStore(const Path& file) : cache_(file) {}
  std::optional<std::vector<fingerprint::SourceHash>> get(const Path& path) const override { return cache_.get(path); }
  void set(const Path& path, const std::vector<fingerprint::SourceHash>& hashes) override { cache_.set(path, hashes); }
  void save() const override { cache_.save(); }

 private:
  fingerprint::HashCache cache_;
};

}  // namespace

// Every member of the record must be assigned here: calling an empty std::function throws
// std::bad_function_call, which would surface only when a check reaches that step.
CheckServices real_check_services() {
  CheckServices s;
  s.scan_source_folder = [](const Path& folder) { return media::scan_source_folder(folder); };
  s.is_image = [](const Path& path) { return media::is_image(path); };
  // The caller becomes the owner of the new store and ends it by dropping the pointer.
  s.open_hash_cache = [](const Path& file) -> std::unique_ptr<SourceHashStore> {
    return std::make_unique<HashCacheStore>(file);
  };
  s.extract_final_video_frames = [](const Path& video, double fps) {
    return media::extract_final_video_frames(video, fps);
  };
  s.extract_source_frames = [](const Path& source) { return media::extract_source_frames(source); };
  s.compute_hash = [](const image::Image& image) { return fingerprint::compute_hash(image); };
  s.match_source_to_video = [](const std::vector<fingerprint::SourceHash>& source,
                               const std::vector<fingerprint::VideoHash>& video, int threshold) {
    return fingerprint::match_source_to_video(source, video, threshold);
  };
  s.match_audio = [](const Path& source, const Path& video) { return fingerprint::match_audio(source, video); };
  s.match_images_ncc_batch = [](const std::vector<Path>& images, const Path& video) {
    return precise::match_images_ncc_batch(images, video);
  };
  s.write_txt_report = [](const Results& results, const Path& path) { report::write_txt_report(results, path); };
  s.write_excel_report = [](const Results& results, const Path& path) { report::write_excel_report(results, path); };
  s.write_pdf_report = [](const Results& results, const Path& path) { report::write_pdf_report(results, path); };
  return s;
}

}  // namespace veltrano::desktop

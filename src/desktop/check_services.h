// CheckServices: the operations of the lower subsystems that a desktop check
// calls, gathered so that the window can run its check against stand-ins.
//
// The window's check run (check_run.h) calls every service through this
// record; `real_check_services` fills it with the real media, fingerprint,
// precise-matcher and report functions.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "fingerprint/match_result.h"
#include "fingerprint/matcher.h"
#include "media/frame_sample.h"
#include "precise/ncc_result.h"

namespace veltrano::desktop {

// The hash cache of one source folder, as the check uses it.
class SourceHashStore {
 public:
  virtual ~SourceHashStore() = default;
  virtual std::optional<std::vector<fingerprint::SourceHash>> get(const std::filesystem::path& path) const = 0;
  virtual void set(const std::filesystem::path& path, const std::vector<fingerprint::SourceHash>& hashes) = 0;
  virtual void save() const = 0;
};

using Path = std::filesystem::path;
using Results = std::vector<fingerprint::MatchResult>;

struct CheckServices {
  std::function<std::vector<Path>(const Path& folder)> scan_source_folder;
  std::function<bool(const Path& path)> is_image;
  std::function<std::unique_ptr<SourceHashStore>(const Path& cache_file)> open_hash_cache;
  std::function<std::vector<media::FrameSample>(const Path& video, double fps)> extract_final_video_frames;
  std::function<std::vector<media::FrameSample>(const Path& source)> extract_source_frames;
  std::function<fingerprint::DualHash(const image::Image& image)> compute_hash;
  std::function<fingerprint::MatchVerdict(const std::vector<fingerprint::SourceHash>&,
                                          const std::vector<fingerprint::VideoHash>&, int threshold)>
      match_source_to_video;
  std::function<bool(const Path& source, const Path& video)> match_audio;
  std::function<std::map<Path, precise::NccResult>(const std::vector<Path>& images, const Path& video)>
      match_images_ncc_batch;
  std::function<void(const Results&, const Path&)> write_txt_report;
  std::function<void(const Results&, const Path&)> write_excel_report;
  std::function<void(const Results&, const Path&)> write_pdf_report;
};

// The services of the real subsystems (the hash cache is fingerprint::HashCache).
CheckServices real_check_services();

}  // namespace veltrano::desktop

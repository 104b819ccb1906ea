// The audio fallback: whether a source video shares enough sound with the
// final video. Called by the desktop check for source videos that the frame
// hashes did not match.
#pragma once

#include <filesystem>

namespace veltrano::fingerprint {

// True when at least half of the source's 1 s windows find a final-video
// window with a Jaccard similarity of at least 0.6. False when either file
// gives no sound. Never fails for a file without sound.
bool match_audio(const std::filesystem::path& source_path, const std::filesystem::path& video_path);

}  // namespace veltrano::fingerprint

// The audio fallback: whether a source video shares enough sound with the
// final video. Called by the desktop check for source videos that the frame
// hashes did not match.
#pragma once

#include <filesystem>
#include <vector>

namespace veltrano::fingerprint {

inline constexpr int SAMPLE_RATE = 8000;             // samples per second of the decoded sound
inline constexpr int WINDOW_SIZE = SAMPLE_RATE;      // one-second analysis windows
inline constexpr int HOP_SIZE = SAMPLE_RATE / 2;     // windows start every half second
inline constexpr int N_PEAKS = 5;                    // frequencies kept per window
inline constexpr double OVERLAP_THRESHOLD = 0.6;     // least Jaccard similarity of a partner
inline constexpr double MATCH_RATIO = 0.5;           // least share of source windows found

// True when at least half of the source's 1 s windows find a final-video
// window with a Jaccard similarity of at least 0.6. False when either file
// gives no sound. Throws std::system_error when the temporary file of an
// extraction cannot be created, media::ToolNotStarted (a std::system_error)
// when its ffmpeg cannot be started. The final video's fingerprints are kept
// for the process while its path, size and modification time stay the same.
bool match_audio(const std::filesystem::path& source_path, const std::filesystem::path& video_path);

namespace detail {

// The N_PEAKS strongest frequencies (Hz) of one window, ascending; empty for
// a window of pure digital silence, which has no strongest frequencies.
using AudioFingerprint = std::vector<int>;

// Mono 32-bit float samples at SAMPLE_RATE decoded by ffmpeg (at most 60 s of
// run time); empty on any failure of a run that started, one stopped by a
// signal (or ending with ffmpeg's status after one) included. Throws
// std::system_error when the temporary ".raw" file cannot be created, and
// media::ToolNotStarted when ffmpeg cannot be started.
std::vector<float> extract_audio(const std::filesystem::path& video_path);

// One fingerprint per whole window (starts every HOP_SIZE samples); empty when
// `audio` holds fewer than WINDOW_SIZE samples.
std::vector<AudioFingerprint> fingerprints(const std::vector<float>& audio);

// Whether at least MATCH_RATIO of `source`'s fingerprints have a partner in
// `video` (Jaccard similarity >= OVERLAP_THRESHOLD); false when either is empty.
bool fingerprints_match(const std::vector<AudioFingerprint>& source, const std::vector<AudioFingerprint>& video);

}  // namespace detail

}  // namespace veltrano::fingerprint

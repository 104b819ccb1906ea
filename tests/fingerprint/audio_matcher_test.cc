#include "fingerprint/audio_matcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

#include "media/tool_run.h"
#include "testing/testing.h"

namespace veltrano::fingerprint {
namespace {

namespace fs = std::filesystem;
using detail::AudioFingerprint;

std::vector<float> tone(std::size_t samples, double hz, double amplitude = 0.5) {
  std::vector<float> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    out[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * n / SAMPLE_RATE));
  }
  return out;
}

TEST(AudioFingerprints, TakeOnlyWholeWindowsEveryHalfSecond) {
  const struct {
    std::size_t samples;
    std::size_t windows;
  } cases[] = {{0, 0}, {7999, 0}, {8000, 1}, {11999, 1}, {12000, 2}, {40000, 9}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::fingerprints(tone(c.samples, 440.0)).size(), c.windows) << c.samples << " samples";
  }
}

TEST(AudioFingerprints, HoldTheFiveStrongestFrequencies) {
  // Three tones on whole bins; the loudest one's Hann neighbours (half its
  // magnitude) outrank the two quieter tones' neighbours but not their centres.
  std::vector<float> signal = tone(12000, 1000.0, 0.5);
  for (const auto& [hz, amplitude] : {std::pair{2500.0, 0.35}, std::pair{3200.0, 0.3}}) {
    const std::vector<float> other = tone(12000, hz, amplitude);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] += other[i];
  }
  const auto prints = detail::fingerprints(signal);
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_EQ(prints[0], (AudioFingerprint{999, 1000, 1001, 2500, 3200}));
  EXPECT_EQ(prints[1], prints[0]);
}

TEST(AudioFingerprints, SilenceHasNoFrequenciesAndEqualMagnitudesRankByFrequency) {
  const auto silent = detail::fingerprints(std::vector<float>(12000, 0.0f));
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_TRUE(silent[0].empty());
  EXPECT_TRUE(silent[1].empty());

  // Samples only where the window is zero: every bin has magnitude 0, and the
  // ranking is decided by frequency alone, the same every time.
  std::vector<float> edges(8000, 0.0f);
  edges.front() = 0.7f;
  edges.back() = -0.3f;
  const auto tied = detail::fingerprints(edges);
  ASSERT_EQ(tied.size(), 1u);
  EXPECT_EQ(tied[0], (AudioFingerprint{3996, 3997, 3998, 3999, 4000}));

  // A sample that is not a number makes every magnitude NaN: the ranking must
  // still be a strict order, with the same answer every time.
  std::vector<float> broken = tone(8000, 440.0);
  broken[4000] = std::numeric_limits<float>::quiet_NaN();
  const auto nan_prints = detail::fingerprints(broken);
  ASSERT_EQ(nan_prints.size(), 1u);
  EXPECT_EQ(nan_prints[0], (AudioFingerprint{3996, 3997, 3998, 3999, 4000}));
}

TEST(AudioFingerprintsMatch, CountsSourceWindowsWithAPartner) {
  const AudioFingerprint a{1, 2, 3, 4, 5};
  const AudioFingerprint four_shared{1, 2, 3, 4, 9};   // 4/6 = 2/3: a partner
  const AudioFingerprint three_shared{1, 2, 3, 8, 9};  // 3/7: not a partner
  const AudioFingerprint other{100, 200, 300, 400, 500};
  const AudioFingerprint silent{};
  const struct {
    const char* name;
    std::vector<AudioFingerprint> source, video;
    bool expected;
  } cases[] = {
      {"2 of 4 found", {a, a, other, other}, {four_shared}, true},
      {"1 of 3 found", {a, other, other}, {four_shared}, false},
      {"2 of 3 found", {a, a, other}, {four_shared}, true},
      {"single window found", {a}, {other, four_shared}, true},
      {"three shared frequencies do not count", {a}, {three_shared}, false},
      {"a repeated partner counts once per source window", {a, other, other}, {a, a, a}, false},
      {"empty source", {}, {a}, false},
      {"empty video", {a}, {}, false},
      {"silent windows are never found", {silent, silent}, {silent, a}, false},
      {"silent windows still count in the source", {a, silent, silent}, {a, silent}, false},
      {"silent video windows are no partner", {a, a}, {silent}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::fingerprints_match(c.source, c.video), c.expected) << c.name;
  }
}

// Real ffmpeg fixtures: 8 kHz mono PCM in Matroska with a tiny video track.
class AudioMatchTest : public ::testing::Test {
 protected:
  // `audio` is a lavfi audio graph description producing 8 kHz mono sound.
  fs::path clip(const std::string& name, const std::string& audio, double seconds) {
    const fs::path out = scratch_ / name;
    testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=5:d=" + std::to_string(seconds), "-f", "lavfi",
                         "-i", audio, "-filter_complex", "[1:a]aformat=sample_rates=8000:channel_layouts=mono[a]",
                         "-map", "0:v", "-map", "[a]", "-c:v", "ffv1", "-c:a", "pcm_s16le", "-t",
                         std::to_string(seconds), out.string()});
    return out;
  }

  static std::string tones_with_noise(const std::string& tones, int seed, double seconds) {
    const std::string d = std::to_string(seconds);
    return "aevalsrc=" + tones + ":s=8000:d=" + d + "[t];anoisesrc=r=8000:a=0.05:c=pink:seed=" + std::to_string(seed) +
           ":d=" + d + "[n];[t][n]amix=inputs=2:normalize=0";
  }

  // The final video: 4 s of other sound, the tone-and-noise clip, 4 s of silence.
  fs::path final_video() {
    const fs::path out = scratch_ / "final.mkv";
    testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=5:d=14", "-f", "lavfi", "-i",
                         tones_with_noise("0.3*sin(2*PI*200*t)+0.2*sin(2*PI*700*t)", 3, 4.0), "-i",
                         source_clip().string(), "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono:d=4",
                         "-filter_complex",
                         "[1:a]aformat=sample_rates=8000:channel_layouts=mono[x];[x][2:a][3:a]concat=n=3:v=0:a=1[a]",
                         "-map", "0:v", "-map", "[a]", "-c:v", "ffv1", "-c:a", "pcm_s16le", out.string()});
    return out;
  }

  fs::path source_clip() {
    if (source_.empty()) {
      source_ = clip("source.mkv",
                     tones_with_noise("0.3*sin(2*PI*523*t)+0.2*sin(2*PI*1319*t)+0.15*sin(2*PI*2093*t)", 7, 6.0), 6.0);
    }
    return source_;
  }

  testing::Scratch scratch_;
  fs::path source_;
};

TEST_F(AudioMatchTest, FindsAToneAndNoiseClipInsideALongerVideo) {
  const fs::path final = final_video();
  EXPECT_TRUE(match_audio(source_clip(), final));
  const fs::path unrelated =
      clip("unrelated.mkv", tones_with_noise("0.3*sin(2*PI*330*t)+0.2*sin(2*PI*990*t)+0.1*sin(2*PI*1500*t)", 9, 6.0),
           6.0);
  EXPECT_FALSE(match_audio(unrelated, final));
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));  // no ".raw" file left behind
}

TEST_F(AudioMatchTest, SilenceAloneNeverMatches) {
  const fs::path final = final_video();
  const fs::path silent = clip("silent.mkv", "anullsrc=r=8000:cl=mono:d=6", 6.0);
  EXPECT_FALSE(match_audio(silent, final));
  // 12 windows, 6 of them wholly silent: exactly half.
  const fs::path half = clip("half.mkv",
                             "anullsrc=r=8000:cl=mono:d=3.5[s];" +
                                 tones_with_noise("0.3*sin(2*PI*330*t)+0.2*sin(2*PI*990*t)", 5, 3.0) +
                                 "[u];[s][u]concat=n=2:v=0:a=1",
                             6.5);
  EXPECT_FALSE(match_audio(half, final));
}

TEST_F(AudioMatchTest, AFileWithoutSoundNeverMatches) {
  const fs::path final = final_video();
  const fs::path mute = scratch_ / "mute.mkv";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=5:d=3", "-c:v", "ffv1", mute.string()});
  EXPECT_FALSE(match_audio(mute, final));
  EXPECT_FALSE(match_audio(source_clip(), mute));
  EXPECT_FALSE(match_audio(source_clip(), scratch_ / "missing.mkv"));
}

TEST_F(AudioMatchTest, KeepsTheFinalVideosFingerprintsWhileTheFileIsUnchanged) {
  const fs::path final = final_video();
  const fs::path source = source_clip();
  const fs::path stubs = scratch_ / "bin";
  fs::create_directory(stubs);
  testing::write_stub_tool(stubs, "ffmpeg", "exec /usr/bin/ffmpeg \"$@\"");
  testing::PathPrepend path(stubs);
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";

  EXPECT_TRUE(match_audio(source, final));
  EXPECT_TRUE(match_audio(source, final));
  auto calls = testing::read_stub_calls(stubs, "ffmpeg");
  ASSERT_EQ(calls.size(), 3u);  // the final video is decoded once
  EXPECT_EQ(calls[2][1], source.string());

  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, final.c_str(), times, 0), 0);
  EXPECT_TRUE(match_audio(source, final));
  calls = testing::read_stub_calls(stubs, "ffmpeg");
  ASSERT_EQ(calls.size(), 5u);  // a changed file is decoded again
  EXPECT_EQ(calls[4][1], final.string());
}

// The final video's sound from an ffmpeg that was stopped (a signal, or its
// status after one) is no sound, and nothing of it is kept: the next call
// decodes the video again. Other statuses keep their handling: the sound
// written counts, and is kept.
TEST_F(AudioMatchTest, SoundOfAStoppedExtractionIsNoneAndIsNotKept) {
  const fs::path final = final_video();
  const fs::path source = source_clip();
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  const fs::path stubs = scratch_ / "bin";
  fs::create_directory(stubs);
  // The whole sound is decoded and written; then the run ends as $ENDING says.
  testing::write_stub_tool(stubs, "ffmpeg",
                           "/usr/bin/ffmpeg \"$@\" || exit $?\n"
                           "if [ \"$2\" = '" + final.string() + "' ] && [ -n \"$ENDING\" ]; then eval \"$ENDING\"; fi");
  testing::PathPrepend path(stubs);
  struct Case {
    const char* ending;
    bool found_first;
  };
  const Case cases[] = {
      {"kill -KILL $$", false}, {"kill -HUP $$", false}, {"exit 255", false}, {"exit 123", false}, {"exit 1", true},
  };
  long long stamp = 1600000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    // A new modification time: nothing kept from an earlier case applies.
    const struct timespec times[2] = {{++stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, final.c_str(), times, 0), 0);
    fs::remove(stubs / "ffmpeg.args");
    {
      testing::ScopedEnv ending("ENDING", c.ending);
      EXPECT_EQ(match_audio(source, final), c.found_first);
    }
    EXPECT_TRUE(match_audio(source, final));
    // Decoded again on the second call only when nothing was kept.
    EXPECT_EQ(testing::read_stub_calls(stubs, "ffmpeg").size(), c.found_first ? 3u : 4u);
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
  }
}

// An ffmpeg that cannot be started (not there, not executable) read no sound:
// the extraction and the match fail with run_process's error instead of
// answering "no sound".
TEST_F(AudioMatchTest, AnFfmpegThatCannotBeStartedIsAnErrorNotSilence) {
  for (const testing::UnstartableTool& c : testing::unstartable_tool_cases("ffmpeg")) {
    SCOPED_TRACE(c.name);
    const fs::path stubs = scratch_ / c.name;
    testing::place_unstartable_tool(stubs, "ffmpeg", c);
    testing::ScopedEnv path("PATH", stubs.string());
    try {
      const std::vector<float> audio = detail::extract_audio("a.mkv");
      ADD_FAILURE() << audio.size() << " samples and no error";
    } catch (const media::ToolNotStarted& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_THROW(match_audio("a.mkv", "final.mkv"), media::ToolNotStarted);
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
  }
}

TEST_F(AudioMatchTest, RunsFfmpegWithTheFixedArgumentList) {
  const fs::path stubs = scratch_ / "bin";
  fs::create_directory(stubs);
  testing::write_stub_tool(stubs, "ffmpeg", "exit 1");
  testing::PathPrepend path(stubs);

  EXPECT_TRUE(detail::extract_audio("clip:1.mkv").empty());
  const auto calls = testing::read_stub_calls(stubs, "ffmpeg");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 11u);
  const std::vector<std::string> head(calls[0].begin(), calls[0].begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"-i", "./clip:1.mkv", "-vn", "-ac", "1", "-ar", "8000", "-f", "f32le",
                                            "-y"}));
  const fs::path raw = calls[0][10];
  EXPECT_EQ(raw.parent_path(), scratch_ / "tmp");
  EXPECT_EQ(raw.extension(), ".raw");
  EXPECT_FALSE(fs::exists(raw));
}

TEST_F(AudioMatchTest, ReadsLittleEndianFloatsAndRejectsAPartialSample) {
  const fs::path stubs = scratch_ / "bin";
  fs::create_directory(stubs);
  // 1.0f and -0.5f as little-endian IEEE 754, written to the last argument.
  testing::write_stub_tool(stubs, "ffmpeg",
                           "for a; do out=$a; done\n"
                           "printf '\\000\\000\\200\\077\\000\\000\\000\\277' > \"$out\"\n"
                           "if [ -n \"$EXTRA\" ]; then printf 'x' >> \"$out\"; fi");
  testing::PathPrepend path(stubs);
  EXPECT_EQ(detail::extract_audio("a.mkv"), (std::vector<float>{1.0f, -0.5f}));
  testing::ScopedEnv extra("EXTRA", "1");
  EXPECT_TRUE(detail::extract_audio("a.mkv").empty());
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

}  // namespace
}  // namespace veltrano::fingerprint

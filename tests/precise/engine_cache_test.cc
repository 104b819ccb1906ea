/*
 * Tests the on-disk caches for extracted frames and for match verdicts, both kept under a scratch
 * home folder. Keys are digests of a text naming the video by path, size and modification time, so
 * the fixture gives its video a fixed size and time. The tests save an entry, damage or block it
 * on disk, and load it again: whatever is wrong with an entry must read as a miss, and a failed
 * save must not disturb its caller. Order on disk is central, since the manifest or verdict is
 * written last and an old one is removed first, which keeps an interrupted save from being served.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "precise/engine.h"
#include "testing/testing.h"
#include "util/files.h"
#include "util/md5.h"
#include "util/number_text.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders and replaces any earlier content. The stream is a temporary
// that closes at the end of the statement, so the bytes can be read back on the next line.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) { return util::read_file(p); }

// Sets a file's modification time to `sec` + `nsec`.
void set_mtime(const fs::path& p, long sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // A failed ASSERT returns only from this helper, which is why the helper has to return void.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Builds the identity text independently of the engine, so that a change of its format shows up as
// a changed key. For the fixture's video it ends in "|1000|1700000000.123".
std::string expected_identity(const fs::path& video) {
  struct stat st {};
  ::stat(video.c_str(), &st);
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  return fs::canonical(video).string() + "|" + std::to_string(st.st_size) + "|" + util::fixed(mtime, 3);
}

// Makes a colour gradient that repeats every 64 pixels, since x * 4 reaches 256 there and the
// remainder keeps it within a byte.
image::ImagePtr colour_frame(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 4 % 256, y * 4 % 256, 128);
  return image::make_image(m);
}

// Runs `body` in a child that drops root (so permissions apply); its exit status.
template <typename F>
int in_unprivileged_child(F body) {
  // The child must leave through _exit; returning would let it carry on with the remaining tests
  // as a second copy of the runner.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because a process that has given up root may no longer change its
    // group. Status 90 reports that the drop failed, and a run that is not root skips it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 99 stands for a child that ended by a signal, so a crash cannot pass for one of the body's own
  // results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Fixture with a private home folder and one fake video whose size and time are known. The setup
// is reset before and after each test, so no state chosen for one home folder reaches the next
// test.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_setup_for_testing();  // CACHE_DIR follows the scratch HOME
    write(video_, std::string(1000, 'v'));
    set_mtime(video_, 1700000000, 123400000);
  }
  void TearDown() override { reset_setup_for_testing(); }

  // Frame files as an extraction leaves them.
  std::vector<FrameItem> extracted(int n) {
    // File numbers start at 1 while the values start at 0: item 0 is f_000001.jpg with the text
    // "frame 0". Plain text will do as content, because loading a frame entry does not decode its
    // files.
    std::vector<FrameItem> items;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f_%06d.jpg", i + 1);
      const fs::path p = scratch_ / "extract" / name;
      write(p, "frame " + std::to_string(i));
      items.push_back({static_cast<double>(i), p});
    }
    return items;
  }

  // Must stay above video_, whose initialiser uses it; members are initialised in the order of
  // their declaration.
  testing::Scratch scratch_;
  fs::path video_ = scratch_ / "videos" / "final.mp4";
};

TEST_F(CacheTest, FrameKeyIsTheDigestOfTheVideoIdentity) {
  EXPECT_EQ(CACHE_DIR(), scratch_ / "home" / ".veltrano_cache");
  const std::string text = expected_identity(video_) + "|1.0|720";
  // Checks the expected text itself, so that a mistake in the helper cannot hide behind a digest.
  EXPECT_NE(text.find("|1000|1700000000.123|1.0|720"), std::string::npos) << text;
  const std::string key = video_frame_key(video_, 1.0, 720);
  // The key is the first 20 of the digest's 32 hex digits.
  EXPECT_EQ(key, util::md5_hex(text).substr(0, 20));
  EXPECT_EQ(key.size(), 20u);

  EXPECT_NE(video_frame_key(video_, 5.0, 720), key);
  EXPECT_NE(video_frame_key(video_, 1.0, 480), key);
  // Relative and absolute paths to the same file give the same key.
  {
    const fs::path old = fs::current_path();
    fs::current_path(scratch_.path());
    // Holds because the identity uses the canonical path, which is the same whatever the current
    // folder is.
    EXPECT_EQ(video_frame_key("videos/final.mp4", 1.0, 720), key);
    fs::current_path(old);
  }
  // Links are resolved.
  fs::create_symlink(video_, scratch_ / "link.mp4");
  EXPECT_EQ(video_frame_key(scratch_ / "link.mp4", 1.0, 720), key);
  // Times agreeing to the millisecond give the same key; a touch gives another.
  set_mtime(video_, 1700000000, 123449000);
  // .123400 and .123449 both print as .123 with three decimals, so the digested text is unchanged.
  EXPECT_EQ(video_frame_key(video_, 1.0, 720), key);
  set_mtime(video_, 1700000001, 123400000);
  EXPECT_NE(video_frame_key(video_, 1.0, 720), key);
  // Making a key for a missing video throws, whereas loading an entry that is not there is only a
  // miss.
  EXPECT_THROW(video_frame_key(scratch_ / "missing.mp4", 1.0, 720), fs::filesystem_error);
}

TEST_F(CacheTest, FrameCacheSavesCopiesAndTheOneLineManifest) {
  const std::string key = video_frame_key(video_, 1.0, 720);
  const auto items = extracted(2);
  save_frame_cache(key, items);
  const fs::path entry = scratch_ / "home" / ".veltrano_cache" / "frames" / key;
  // The manifest is compared byte for byte, spaces and "0.0" included, and names files without
  // their folder.
  EXPECT_EQ(read(entry / "manifest.json"),
            R"([{"ts": 0.0, "f": "f_000001.jpg"}, {"ts": 1.0, "f": "f_000002.jpg"}])");
  EXPECT_EQ(read(entry / "f_000002.jpg"), "frame 1");
  // A copy takes over the modification time of its source.
  EXPECT_EQ(fs::last_write_time(entry / "f_000002.jpg"), fs::last_write_time(items[1].path));

  const auto loaded = load_frame_cache(key);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].ts, 1.0);
  // Loaded paths point into the cache entry, not at the extraction folder, which may be gone by
  // then.
  EXPECT_EQ((*loaded)[1].path, entry / "f_000002.jpg");

  // Deleting one listed frame makes the entry a miss.
  fs::remove(entry / "f_000001.jpg");
  EXPECT_FALSE(load_frame_cache(key).has_value());
  // No manifest at all is a miss too.
  EXPECT_FALSE(load_frame_cache("00000000000000000000").has_value());
}

// An entry that lists no frames must stay distinct from an entry that does not exist; a caller
// testing only for an empty list would confuse the two.
TEST_F(CacheTest, EmptyFrameListIsAHit) {
  save_frame_cache("k_empty", {});
  EXPECT_EQ(read(CACHE_DIR() / "frames" / "k_empty" / "manifest.json"), "[]");
  const auto loaded = load_frame_cache("k_empty");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
}

TEST_F(CacheTest, SaveReplacesDamagedFramesAndWritesTheManifestLast) {
  const std::string key = "k_replace";
  const fs::path entry = CACHE_DIR() / "frames" / key;
  auto items = extracted(2);
  save_frame_cache(key, items);
  ASSERT_TRUE(load_frame_cache(key).has_value());

  // A failing save (a source frame is missing) leaves no manifest behind: the
  // old one goes first, so the entry never lists a frame that was not written.
  write(entry / "f_000001.jpg", "damaged");
  // The missing source comes last, so the two good frames are copied before the save fails.
  items.push_back({2.0, scratch_ / "extract" / "missing.jpg"});
  // The failure is not thrown to the caller; it shows only in the absent manifest.
  save_frame_cache(key, items);
  EXPECT_FALSE(fs::exists(entry / "manifest.json"));
  EXPECT_FALSE(load_frame_cache(key).has_value());
  EXPECT_EQ(read(entry / "f_000001.jpg"), "frame 0");  // the damaged copy was replaced

  // The next complete save completes the entry.
  items.pop_back();
  save_frame_cache(key, items);
  EXPECT_TRUE(load_frame_cache(key).has_value());
  // No copy is left under a temporary name.
  for (const auto& e : fs::directory_iterator(entry)) {
    // Temporary copies would be recognised by a leading dot.
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
  drop_frame_cache(key);
  EXPECT_FALSE(load_frame_cache(key).has_value());
}

TEST_F(CacheTest, ManifestsThatMiss) {
  const fs::path entry = CACHE_DIR() / "frames" / "k_bad";
  // The listed frame exists throughout, so each outcome below depends on the manifest alone.
  write(entry / "f_000001.jpg", "x");
  struct Case {
    std::string manifest;
    bool hit;
    double ts;
  };
  // Member order is free and a number may be given as text, but the file name must be a plain
  // name: "../k_bad/f_000001.jpg" leads to the existing frame and is still refused. An object in
  // place of the list, a missing closing bracket, a byte order mark and an empty file miss as
  // well.
  const Case cases[] = {
      {R"([{"ts": 0.0, "f": "f_000001.jpg"}])", true, 0.0},
      {R"([{"ts": "1.5", "f": "f_000001.jpg"}])", true, 1.5},  // text holding a number
      {R"([{"f": "f_000001.jpg", "ts": 2}])", true, 2.0},
      {R"([{"ts": "soon", "f": "f_000001.jpg"}])", false, 0},
      {R"([{"ts": null, "f": "f_000001.jpg"}])", false, 0},
      {R"([{"ts": 0.0, "f": 7}])", false, 0},
      {R"([{"ts": 0.0}])", false, 0},
      {R"([{"ts": 0.0, "f": "../k_bad/f_000001.jpg"}])", false, 0},
      {R"({"ts": 0.0, "f": "f_000001.jpg"})", false, 0},
      {R"([{"ts": 0.0, "f": "f_000001.jpg"})", false, 0},
      {"\xEF\xBB\xBF[]", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    write(entry / "manifest.json", c.manifest);
    const auto loaded = load_frame_cache("k_bad");
    EXPECT_EQ(loaded.has_value(), c.hit) << c.manifest;
    // An unexpected hit has already been reported above, and its ts would have nothing to be
    // compared with.
    if (loaded && c.hit) {
      ASSERT_EQ(loaded->size(), 1u);
      EXPECT_EQ((*loaded)[0].ts, c.ts);
    }
  }
}

TEST_F(CacheTest, ResultKeyNamesTheVideoAndTheImageBytes) {
  write(scratch_ / "a" / "one.png", "same bytes");
  write(scratch_ / "b" / "two.jpg", "same bytes");
  // The image enters the text only through the first 12 digits of its content digest, so neither
  // its name nor its folder matters. The whole text is then digested and cut to 20 digits.
  const std::string text =
      "2|" + expected_identity(video_) + "|" + util::md5_hex("same bytes").substr(0, 12);
  const std::string key = result_key(video_, scratch_ / "a" / "one.png");
  EXPECT_EQ(key, util::md5_hex(text).substr(0, 20));
  EXPECT_EQ(result_key(video_, scratch_ / "b" / "two.jpg"), key);
  // Takes the full digest and shortens it itself; a caller that already has the digest gets the
  // same key without the image file.
  EXPECT_EQ(result_key_for_digest(video_, util::md5_hex("same bytes")), key);
  EXPECT_THROW(result_key_for_digest(scratch_ / "missing.mp4", util::md5_hex("same bytes")),
               fs::filesystem_error);
  write(scratch_ / "b" / "two.jpg", "other bytes");
  EXPECT_NE(result_key(video_, scratch_ / "b" / "two.jpg"), key);
  EXPECT_THROW(result_key(scratch_ / "missing.mp4", scratch_ / "a" / "one.png"), fs::filesystem_error);
  // A missing image is expected as the more general std::system_error, the base class of the
  // filesystem_error that a missing video gives.
  EXPECT_THROW(result_key(video_, scratch_ / "a" / "missing.png"), std::system_error);
}

TEST_F(CacheTest, VerdictTexts) {
  EXPECT_EQ(verdict_text(true, 87.3, 12.0), R"({"matched": true, "conf": 87.3, "ts": 12.0})");
  // An absent value is written as null, so the member is present in the text either way.
  EXPECT_EQ(verdict_text(false, 0.0, std::nullopt), R"({"matched": false, "conf": 0.0, "ts": null})");
}

TEST_F(CacheTest, VerdictRoundTripAndFrameRules) {
  const fs::path dir = scratch_ / "home" / ".veltrano_cache" / "results";
  save_result_cache("k1", true, 87.3, 12.0, colour_frame(64, 36));
  EXPECT_EQ(read(dir / "k1.json"), R"({"matched": true, "conf": 87.3, "ts": 12.0})");
  ASSERT_TRUE(fs::exists(dir / "k1_frame.jpg"));
  auto loaded = load_result_cache("k1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->matched);
  EXPECT_EQ(loaded->conf, 87.3);
  EXPECT_EQ(loaded->ts, 12.0);
  ASSERT_NE(loaded->frame, nullptr);
  // Only the size is compared, because JPEG does not keep exact pixel values.
  EXPECT_EQ(loaded->frame->width(), 64);
  EXPECT_EQ(loaded->frame->height(), 36);

  // A newer verdict without a frame never comes back with the older frame.
  save_result_cache("k1", false, 0.0, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "k1_frame.jpg"));
  loaded = load_result_cache("k1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->matched);
  EXPECT_FALSE(loaded->ts.has_value());
  EXPECT_EQ(loaded->frame, nullptr);

  // A damaged frame file makes its key miss until the next save.
  save_result_cache("k2", true, 90.0, 3.0, colour_frame(16, 16));
  // The verdict file is still intact here, so the miss comes from the frame alone. Serving the
  // verdict without its frame would hide the damage.
  write(dir / "k2_frame.jpg", "not a jpeg");
  EXPECT_FALSE(load_result_cache("k2").has_value());
  // Saving without a frame also removes the damaged file, which is what lets the key hit again.
  save_result_cache("k2", false, 0.0, std::nullopt);
  EXPECT_TRUE(load_result_cache("k2").has_value());

  EXPECT_FALSE(load_result_cache("never_saved").has_value());
}

TEST_F(CacheTest, VerdictFilesThatMiss) {
  const fs::path dir = CACHE_DIR() / "results";
  // "matched" and "conf" are required and "ts" is optional, while unknown members are ignored.
  // Text that is cut short misses even though each value in it is complete.
  struct Case {
    std::string text;
    bool hit;
    bool has_ts;
  };
  const Case cases[] = {
      {R"({"matched": true, "conf": 80.0})", true, false},  // missing "ts": no time
      {R"({"matched": true, "conf": 80.0, "ts": 4.5, "extra": 1})", true, true},
      {R"({"matched": true, "conf": 80.0, "ts": 4.5)", false, false},  // cut short
      {R"({"conf": 80.0, "ts": 4.5})", false, false},
      {R"({"matched": true, "ts": 4.5})", false, false},
      {R"([true, 80.0, 4.5])", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    write(dir / "kv.json", c.text);
    const auto loaded = load_result_cache("kv");
    EXPECT_EQ(loaded.has_value(), c.hit) << c.text;
    if (loaded) {
      EXPECT_EQ(loaded->ts.has_value(), c.has_ts) << c.text;
    }
  }
}

TEST_F(CacheTest, SavesNeverFailTheirCaller) {
  // The cache folder cannot be made: a file stands where it should be.
  write(scratch_ / "home" / ".veltrano_cache", "a file, not a folder");
  EXPECT_NO_THROW(save_result_cache("k", true, 50.0, 1.0, colour_frame(8, 8)));
  // Both savers take the failure on themselves: a lost cache entry costs a later recomputation,
  // not the current result.
  EXPECT_NO_THROW(save_frame_cache("k", extracted(1)));
  EXPECT_FALSE(load_result_cache("k").has_value());
}

// Locks the entry folder of one cache and the shared folder of the other, then loads from a child
// without root rights. The intact entries are loaded first to show that the locks alone cause the
// misses.
TEST_F(CacheTest, AccessErrorsWhileLookingForTheFilesAreMisses) {
  const std::string key = "k_locked";
  save_frame_cache(key, extracted(1));
  save_result_cache(key, true, 80.0, 1.0);
  ASSERT_TRUE(load_frame_cache(key).has_value());
  ASSERT_TRUE(load_result_cache(key).has_value());
  const fs::path frames_entry = CACHE_DIR() / "frames" / key;
  const fs::path results = CACHE_DIR() / "results";
  // The folders above must be open to the child; otherwise it would be stopped higher up and never
  // reach the locked ones.
  for (const fs::path& p : {scratch_.path(), scratch_ / "home", CACHE_DIR(), CACHE_DIR() / "frames"}) {
    fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
  }
  fs::permissions(frames_entry, fs::perms::none, fs::perm_options::replace);
  fs::permissions(results, fs::perms::none, fs::perm_options::replace);
  // 0: a miss; 1: access denied reached the caller; 2: another error; 3: a hit.
  const auto outcome = [](auto load) {
    // Wraps a load so that its outcome becomes an exit status, the only thing the parent sees of
    // the child. Exceptions are turned into numbers here because they cannot cross between
    // processes.
    return [load] {
      try {
        return load() ? 3 : 0;
      } catch (const fs::filesystem_error& e) {
        return e.code() == std::errc::permission_denied ? 1 : 2;
      } catch (...) {
        return 2;
      }
    };
  };
  // Expecting 0 also rules out 90 and 99, the helper's own statuses for a failed drop and a crash.
  EXPECT_EQ(in_unprivileged_child(outcome([&] { return load_frame_cache(key).has_value(); })), 0);
  EXPECT_EQ(in_unprivileged_child(outcome([&] { return load_result_cache(key).has_value(); })), 0);
  // Opened again so that a user who is not root can delete the contents afterwards.
  fs::permissions(frames_entry, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(results, fs::perms(0755), fs::perm_options::replace);
}

// A loop of links, or a file, where an entry's file or folder should be: a
// miss, never an error; a save over a looping file puts a real entry there.
TEST_F(CacheTest, LoopsOfLinksAndFilesInPlaceOfFoldersAreMisses) {
  const auto loop = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The link points at its own name in its own folder, so following it never reaches a file and
    // ends in an error rather than in "not found".
    fs::create_symlink(p.filename(), p);
  };
  const fs::path cache = CACHE_DIR();
  // What stands in the way, and which cache a save then repairs.
  struct Case {
    std::string name;
    std::function<void()> make;
    // A save can replace an obstacle that sits where a file belongs. One that sits where a folder
    // belongs stays, and blocks only the cache it is in, so the other cache is expected to work.
    bool frames_repaired;
    bool results_repaired;
  };
  const std::vector<Case> cases = {
      {"manifest", [&] { loop(cache / "frames" / "k" / "manifest.json"); }, true, true},
      {"frame entry folder", [&] { loop(cache / "frames" / "k"); }, false, true},
      {"frames folder is a file", [&] { write(cache / "frames", "file"); }, false, true},
      {"verdict", [&] { loop(cache / "results" / "k.json"); }, true, true},
      {"verdict's frame",
       [&] {
         // The verdict itself is valid here, so the miss has to come from the looping frame link.
         write(cache / "results" / "k.json", verdict_text(true, 80.0, 1.0));
         loop(cache / "results" / "k_frame.jpg");
       },
       true, true},
      {"results folder", [&] { loop(cache / "results"); }, true, false},
      {"results folder is a file", [&] { write(cache / "results", "file"); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous obstacle and whatever the saves wrote; links are deleted, not followed.
    fs::remove_all(cache);
    c.make();
    // Declared outside the checks because each EXPECT_NO_THROW encloses its statement in a block
    // of its own.
    std::optional<std::vector<FrameItem>> frames;
    std::optional<NccResult> verdict;
    EXPECT_NO_THROW(frames = load_frame_cache("k"));
    EXPECT_NO_THROW(verdict = load_result_cache("k"));
    EXPECT_FALSE(frames.has_value());
    EXPECT_FALSE(verdict.has_value());
    save_frame_cache("k", extracted(1));
    save_result_cache("k", true, 80.0, 1.0, colour_frame(16, 16));
    EXPECT_EQ(load_frame_cache("k").has_value(), c.frames_repaired);
    EXPECT_EQ(load_result_cache("k").has_value(), c.results_repaired);
  }
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  // Directory order is unspecified, so comparing against a fixed list needs the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CacheTest, FrameCutShortIsAMiss) {
  const fs::path frame = CACHE_DIR() / "results" / "kc_frame.jpg";
  for (const bool only_the_end_marker : {true, false}) {
    SCOPED_TRACE(only_the_end_marker);
    // Each round saves a whole frame again, since the round before left it cut.
    save_result_cache("kc", true, 90.0, 3.0, colour_frame(320, 180));
    ASSERT_TRUE(load_result_cache("kc").has_value());
    std::string bytes = read(frame);
    // A JPEG stream ends in a two-byte end marker. One round removes just that, leaving the
    // picture data complete, and the other drops half the file.
    bytes.resize(only_the_end_marker ? bytes.size() - 2 : bytes.size() / 2);
    write(frame, bytes);
    // The decoder itself still accepts such a file.
    EXPECT_NO_THROW(image::decode_image(frame));
    EXPECT_FALSE(load_result_cache("kc").has_value());
  }
}

// A save killed while it writes the frame (here by the file-size limit, whose
// signal ends the process) leaves no verdict for a later run to serve; what it
// left under temporary names is never read, and the next save completes.
TEST_F(CacheTest, SaveKilledWhileWritingTheFrameLeavesAMiss) {
  const fs::path dir = CACHE_DIR() / "results";
  // An older verdict has to exist first: the killed save must have removed it before starting on
  // the frame, or it would still be served below.
  save_result_cache("kk", false, 40.0, 2.0, colour_frame(32, 32));
  ASSERT_TRUE(load_result_cache("kk").has_value());

  // Random pixels compress badly, which takes the encoded frame far beyond the 8192 bytes allowed
  // in the child.
  cv::Mat noise(720, 1280, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  const image::ImagePtr big = image::make_image(noise);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the signal from leaving a core file behind.
    const struct rlimit no_core = {0, 0};
    const struct rlimit small = {8192, 8192};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit applies to each file separately, and the short verdict would fit, so it is the
    // frame that triggers the signal.
    save_result_cache("kk", true, 95.0, 7.0, big);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit would mean that the save was never interrupted and the checks below prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

  EXPECT_FALSE(load_result_cache("kk").has_value());
  bool temporary_left = false;
  for (const std::string& name : names_in(dir)) {
    if (name == "kk.json" || name == "kk_frame.jpg") continue;
    temporary_left = true;
    // A temporary name never reads as an entry's file.
    EXPECT_FALSE(name.ends_with(".json") || name.ends_with("_frame.jpg")) << name;
  }
  // Shows that the signal arrived in the middle of a write and not before the save had begun.
  EXPECT_TRUE(temporary_left);

  // The limits were set in the child only, so the same large frame can be saved here.
  save_result_cache("kk", true, 95.0, 7.0, big);
  const std::optional<NccResult> loaded = load_result_cache("kk");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->conf, 95.0);
  ASSERT_NE(loaded->frame, nullptr);
  EXPECT_EQ(loaded->frame->width(), 1280);
}

// The verdict is written last: a frame that cannot be written leaves no
// verdict, neither the new one nor an older one of the key.
TEST_F(CacheTest, FrameThatCannotBeWrittenLeavesNoVerdict) {
  const fs::path dir = CACHE_DIR() / "results";
  save_result_cache("kf", false, 0.0, std::nullopt);
  ASSERT_TRUE(load_result_cache("kf").has_value());
  // Writing a file inside it turns the frame's own path into a folder that is not empty, which a
  // file cannot be renamed over.
  write(dir / "kf_frame.jpg" / "blocker", "a folder where the frame goes");
  save_result_cache("kf", true, 88.0, 4.0, colour_frame(16, 16));
  EXPECT_FALSE(fs::exists(dir / "kf.json"));
  EXPECT_FALSE(load_result_cache("kf").has_value());
  // The full listing shows that the failed save also cleaned up its temporary files, unlike the
  // killed one above.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"kf_frame.jpg"}));
}

}  // namespace
}  // namespace veltrano::precise::detail

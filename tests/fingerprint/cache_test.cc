/*
 * Checks a cache that keeps lists of image hashes per source file in one JSON file, so that they
 * can be reused until the source changes. The key joins the resolved path, modification time and
 * size, which is why a helper fixes a file's size and time before a key is compared. Most tests
 * follow one path: set puts entries in memory, save writes them, and another HashCache on the same
 * path reads them back through get. Since set leaves the disk alone, the saved text is compared
 * after save. Damaged content has to count as a miss, not an error.
 */
#include "fingerprint/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/testing.h"
#include "util/files.h"
#include "util/write_guard.h"

namespace veltrano::fingerprint {
namespace {

namespace fs = std::filesystem;

// Writes `size` bytes (sparse) and sets the modification time.
void make_file(const fs::path& path, off_t size, time_t sec, long nsec) {
  { std::ofstream(path, std::ios::binary); }
  // Size comes before time, because changing the size also updates the modification time.
  // ASSERT_EQ leaves only this helper when it fails; the calling test goes on.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Replaces any earlier content. The stream closes on return, so a HashCache built on the next line
// reads the complete text.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Both texts must be valid hexadecimal, since from_hex throws std::invalid_argument on anything
// else.
DualHash hash_pair(const char* p, const char* d) { return DualHash{HashValue::from_hex(p), HashValue::from_hex(d)}; }

TEST(FileKey, IsResolvedPathModificationTimeAndSize) {
  testing::Scratch scratch;
  const fs::path file = scratch / "a.mp4";
  make_file(file, 1048576, 1718000000, 250000000);
  // 250000000 ns is a quarter of a second, hence ".250000" after the whole seconds.
  EXPECT_EQ(detail::file_key(file), file.string() + "|1718000000.250000|1048576");

  // Links are followed: a link and a relative path give the file's own key.
  fs::create_symlink(file, scratch / "link.mp4");
  EXPECT_EQ(detail::file_key(scratch / "link.mp4"), detail::file_key(file));
  // The folder has to exist, or the system could not walk through "sub/.." to reach the file.
  fs::create_directory(scratch / "sub");
  EXPECT_EQ(detail::file_key(scratch / "sub" / ".." / "a.mp4"), detail::file_key(file));

  // Six decimals, correctly rounded from the double.
  make_file(file, 7, 1600000000, 123456789);
  // 0.123456789 s rounds up to .123457; cutting off the digits would give .123456.
  EXPECT_EQ(detail::file_key(file), file.string() + "|1600000000.123457|7");

  // Without a file there is no time or size to add, so the key is the bare path with no "|" parts.
  EXPECT_EQ(detail::file_key(scratch / "missing.mp4"), (scratch / "missing.mp4").string());
}

TEST(HashCache, SavesTheGoldenTextAndReadsItBack) {
  testing::Scratch scratch;
  const fs::path video = scratch / "c\xe1\xba\xa3nh.mp4";  // "cảnh.mp4"
  const fs::path still = scratch / "still\xf0\x9f\x8e\xac.png";  // "still🎬.png": beyond the basic plane
  make_file(video, 1048576, 1718000000, 250000000);
  make_file(still, 42, 1700000000, 0);
  const fs::path cache_path = scratch / ".veltrano_cache.json";

  // The timestamps pin the number format: a whole number keeps its ".0", and 10/7 needs all 17
  // digits to come back as the same double.
  const std::vector<SourceHash> video_hashes = {
      {hash_pair("8000000000000000", "0000000000000001"), 0.5},
      {hash_pair("a1b2c3d4e5f60718", "ffffffffffffffff"), 3.0},
      {hash_pair("0000000000000000", "0123456789abcdef"), 1.4285714285714286},
  };
  // An entry without a timestamp is written as null and must come back as nullopt, not as 0.
  const std::vector<SourceHash> still_hashes = {{hash_pair("00ff00ff00ff00ff", "ff00ff00ff00ff00"), std::nullopt}};
  {
    HashCache cache(cache_path);
    EXPECT_FALSE(cache.get(video).has_value());
    cache.set(video, video_hashes);
    cache.set(still, still_hashes);
    EXPECT_FALSE(fs::exists(cache_path));  // memory only until save
    cache.save();
  }
  const std::string dir = scratch.path().string();
  // Pins the layout byte for byte: two-space indentation, entries in the order they were set, "p"
  // before "d", no newline at the end. Characters outside ASCII are escaped, and U+1F3AC, beyond
  // 16 bits, takes the surrogate pair d83c dfac.
  const std::string golden =
      "{\n"
      "  \"" + dir + "/c\\u1ea3nh.mp4|1718000000.250000|1048576\": [\n"
      "    [\n"
      "      {\n"
      "        \"p\": \"8000000000000000\",\n"
      "        \"d\": \"0000000000000001\"\n"
      "      },\n"
      "      0.5\n"
      "    ],\n"
      "    [\n"
      "      {\n"
      "        \"p\": \"a1b2c3d4e5f60718\",\n"
      "        \"d\": \"ffffffffffffffff\"\n"
      "      },\n"
      "      3.0\n"
      "    ],\n"
      "    [\n"
      "      {\n"
      "        \"p\": \"0000000000000000\",\n"
      "        \"d\": \"0123456789abcdef\"\n"
      "      },\n"
      "      1.4285714285714286\n"
      "    ]\n"
      "  ],\n"
      "  \"" + dir + "/still\\ud83c\\udfac.png|1700000000.000000|42\": [\n"
      "    [\n"
      "      {\n"
      "        \"p\": \"00ff00ff00ff00ff\",\n"
      "        \"d\": \"ff00ff00ff00ff00\"\n"
      "      },\n"
      "      null\n"
      "    ]\n"
      "  ]\n"
      "}";
  EXPECT_EQ(util::read_file(cache_path), golden);

  HashCache reread(cache_path);
  reread.set(still, video_hashes);  // memory only: the file stays as saved
  EXPECT_EQ(util::read_file(cache_path), golden);
  // Building the cache anew drops the unsaved entry set above. Otherwise the last checks would see
  // video_hashes under the still's key.
  reread = HashCache(cache_path);
  const auto got = reread.get(video);
  ASSERT_TRUE(got.has_value());
  // Stops the test on a wrong length, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(got->size(), video_hashes.size());
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].hash, video_hashes[i].hash);
    EXPECT_EQ((*got)[i].timestamp, video_hashes[i].timestamp);
  }
  const auto got_still = reread.get(still);
  ASSERT_TRUE(got_still.has_value());
  EXPECT_EQ((*got_still)[0].hash, still_hashes[0].hash);
  EXPECT_FALSE((*got_still)[0].timestamp.has_value());
}

TEST(HashCache, AChangedFileMissesAndBothKeysStayInOrder) {
  testing::Scratch scratch;
  const fs::path a = scratch / "a.mp4";
  const fs::path b = scratch / "b.mp4";
  make_file(a, 10, 1700000000, 0);
  make_file(b, 20, 1700000000, 0);
  const fs::path cache_path = scratch / "cache.json";
  const std::vector<SourceHash> old_hashes = {{hash_pair("1111111111111111", "2222222222222222"), 1.0}};
  const std::vector<SourceHash> new_hashes = {{hash_pair("3333333333333333", "4444444444444444"), 2.0}};
  {
    HashCache cache(cache_path);
    cache.set(a, old_hashes);
    cache.set(b, old_hashes);
    cache.save();
  }
  // Has to be taken before the file is resized: the key is computed from the file's current state,
  // and the old one could not be asked for afterwards.
  const std::string old_key = detail::file_key(a);
  // Only the size differs, 11 instead of 10; the same path and time are not enough for a hit.
  make_file(a, 11, 1700000000, 0);
  {
    HashCache cache(cache_path);
    EXPECT_FALSE(cache.get(a).has_value());
    EXPECT_TRUE(cache.get(b).has_value());
    cache.set(a, new_hashes);
    cache.set(b, new_hashes);  // replaced in place
    cache.save();
  }
  // ordered_json keeps the members in file order. Plain nlohmann::json would sort them by key and
  // hide the order under test.
  const auto data = nlohmann::ordered_json::parse(util::read_file(cache_path));
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // The outdated entry for a.mp4 is not removed. b.mp4 keeps second place although it was set
  // again, and the new key for a.mp4 goes to the end.
  EXPECT_EQ(keys, (std::vector<std::string>{old_key, detail::file_key(b), detail::file_key(a)}));
  EXPECT_EQ(HashCache(cache_path).get(a)->front().hash, new_hashes[0].hash);
}

TEST(HashCache, AnUnreadableFileGivesAnEmptyCacheThatSaveReplaces) {
  testing::Scratch scratch;
  const fs::path source = scratch / "a.mp4";
  make_file(source, 5, 1700000000, 0);
  const std::string key = detail::file_key(source);
  // The damaged texts are mostly built from this one. It is shown to give a hit at the end of the
  // test, so their misses come from the damage and not from the entry itself.
  const std::string good = "{\"" + key + "\": [[{\"p\": \"0000000000000000\", \"d\": \"0000000000000000\"}, 1.0]]}";
  // Cutting five characters leaves the text ending in "1" with its brackets open. nlohmann's
  // parser by itself skips a byte-order mark, so that case pins a refusal the library does not
  // make. The two top-level cases are valid JSON, but not an object.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "not json at all"},
      {"truncated", good.substr(0, good.size() - 5)},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"top-level array", "[[\"" + key + "\", 1]]"},
      {"top-level text", "\"" + key + "\""},
      {"invalid UTF-8", "{\"\xff\": []}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache_path = scratch / "cache.json";
    write_text(cache_path, c.text);
    HashCache cache(cache_path);
    EXPECT_FALSE(cache.get(source).has_value());
    cache.set(source, {{hash_pair("00000000000000ff", "0000000000000000"), 2.0}});
    cache.save();
    // Read through a fresh cache, so the hit proves that save replaced the damaged text on disk.
    EXPECT_TRUE(HashCache(cache_path).get(source).has_value());
  }
  write_text(scratch / "good.json", good);
  EXPECT_TRUE(HashCache(scratch / "good.json").get(source).has_value());
  EXPECT_TRUE(HashCache(scratch / "absent.json").get(source) == std::nullopt);
}

TEST(HashCache, ABadEntryMissesAndIsReplacedInItsPlace) {
  testing::Scratch scratch;
  const fs::path source = scratch / "a.mp4";
  make_file(source, 5, 1700000000, 0);
  const std::string key = detail::file_key(source);
  const std::string ok = "{\"p\": \"0000000000000000\", \"d\": \"0000000000000000\"}";
  // One bad item spoils the whole list: in "second entry bad" the first pair is fine, yet the
  // result is a miss. An empty list is a miss too. The last case shows what is tolerated: members
  // in another order, an unknown member, uppercase digits and an integer timestamp.
  const struct {
    const char* name;
    std::string value;
    bool hit;
  } cases[] = {
      {"empty list", "[]", false},
      {"null", "null", false},
      {"not a list", "{\"x\": 1}", false},
      {"p not hexadecimal", "[[{\"p\": \"zz00000000000000\", \"d\": \"0000000000000000\"}, 1.0]]", false},
      {"second entry bad", "[[" + ok + ", 1.0], [{\"p\": \"0000000000000000\"}, 2.0]]", false},
      {"entry of three items", "[[" + ok + ", 1.0, 2.0]]", false},
      {"hash not of 64 bits", "[[{\"p\": \"ff\", \"d\": \"0000000000000000\"}, 1.0]]", false},
      {"hash not text", "[[{\"p\": 12, \"d\": \"0000000000000000\"}, 1.0]]", false},
      {"uppercase and extra members", "[[{\"d\": \"00000000000000AA\", \"x\": 1, \"p\": \"FF00000000000000\"}, 3]]",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache_path = scratch / "cache.json";
    // The neighbours "first" and "last" hold values that would not pass as hash lists themselves.
    // They must not make the file unreadable, and save has to carry them over.
    write_text(cache_path, "{\"first\": [], \"" + key + "\": " + c.value + ", \"last\": null}");
    HashCache cache(cache_path);
    const auto got = cache.get(source);
    ASSERT_EQ(got.has_value(), c.hit);
    if (c.hit) {
      EXPECT_EQ(got->front().hash, hash_pair("ff00000000000000", "00000000000000aa"));
      EXPECT_EQ(got->front().timestamp, 3.0);
      continue;
    }
    cache.set(source, {{hash_pair("00000000000000ff", "0000000000000000"), 2.0}});
    cache.save();
    const auto data = nlohmann::ordered_json::parse(util::read_file(cache_path));
    std::vector<std::string> keys;
    for (const auto& [k, value] : data.items()) keys.push_back(k);
    // The repaired entry stays between its neighbours instead of moving to the end, and no second
    // member with the same key appears.
    EXPECT_EQ(keys, (std::vector<std::string>{"first", key, "last"}));
    EXPECT_TRUE(HashCache(cache_path).get(source).has_value());
  }
}

// Names whose bytes are not all valid UTF-8: each such byte becomes U+0000
// and two hexadecimal digits, everything else is kept, so no two names share
// a key and no such key equals the key of a valid name.
TEST(FileKey, EscapesOnlyTheBytesThatAreNotUtf8) {
  testing::Scratch scratch;
  const std::string dir = scratch.path().string();
  // Built with a count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // U+0000 cannot occur in a file name, so an escaped byte cannot be confused with a real name,
  // not even one that spells out a backslash and "u0000ff". Malformed sequences are escaped byte
  // by byte: c0 af, an overlong "/", gives two escapes, and in the cut sequence e1 and ba are
  // escaped while the "x" after them stays.
  const struct {
    const char* name;
    std::string file;
    std::string key_name;
  } cases[] = {
      {"Vietnamese", "\u0111\u1eb9p \u1ea3nh.mp4", "\u0111\u1eb9p \u1ea3nh.mp4"},
      {"valid U+FFFD", "bad\uFFFD.mp4", "bad\uFFFD.mp4"},
      {"text like an escape", "bad\\u0000ff.mp4", "bad\\u0000ff.mp4"},
      {"lone byte", "bad\xff.mp4", "bad" + nul + "ff.mp4"},
      {"another lone byte", "bad\xfe.mp4", "bad" + nul + "fe.mp4"},
      {"Latin-1", "caf\xe9.mp4", "caf" + nul + "e9.mp4"},
      {"overlong", "a\xc0\xaf.mp4", "a" + nul + "c0" + nul + "af.mp4"},
      {"cut sequence", "\xe1\xba" "x.mp4", nul + "e1" + nul + "bax.mp4"},
      {"encoded surrogate", "s\xed\xa0\x80.mp4", "s" + nul + "ed" + nul + "a0" + nul + "80.mp4"},
      {"valid between odd", "\xff\u1ea3\xff.mp4", nul + "ff\u1ea3" + nul + "ff.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch / c.file;
    // Runs before make_file creates the file, so the same name is checked both without and with
    // the time and size parts.
    EXPECT_EQ(detail::file_key(file), dir + "/" + c.key_name);  // not found: the path alone
    make_file(file, 9, 1700000000, 0);
    EXPECT_EQ(detail::file_key(file), dir + "/" + c.key_name + "|1700000000.000000|9");
  }
}

TEST(HashCache, NamesThatAreNotUtf8HitAfterTheSaveAndKeepTheirOwnEntries) {
  testing::Scratch scratch;
  // Same folder, size and time: the names differ only in their odd bytes,
  // or in a valid U+FFFD where the others have an odd byte.
  const fs::path names[] = {scratch / "bad\xff.mp4", scratch / "bad\xfe.mp4", scratch / "bad\uFFFD.mp4",
                            scratch / "good.mp4"};
  std::vector<std::vector<SourceHash>> hashes;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    make_file(names[i], 3, 1700000000, 0);
    // Sixteen equal digits, "1" for the first name up to "4" for the last, so a hit on another
    // name's entry shows up as a wrong hash.
    const std::string digit(16, static_cast<char>('1' + i));
    hashes.push_back({{hash_pair(digit.c_str(), digit.c_str()), static_cast<double>(i)}});
  }
  const fs::path cache_path = scratch / "cache.json";
  {
    HashCache cache(cache_path);
    for (std::size_t i = 0; i < std::size(names); ++i) cache.set(names[i], hashes[i]);
    cache.save();
  }
  const std::string saved = util::read_file(cache_path);
  // The saved file is plain ASCII, because even the valid U+FFFD is written as an escape.
  for (unsigned char ch : saved) ASSERT_LT(ch, 0x80);
  EXPECT_NE(saved.find("bad\\u0000ff.mp4|"), std::string::npos);
  EXPECT_NE(saved.find("bad\\ufffd.mp4|"), std::string::npos);

  // A later check finds every entry and, storing them again, adds no member.
  for (int round = 0; round < 2; ++round) {
    // The second round loads what the first one saved, so a key that changed on its way through
    // the JSON text would show up as a miss or an extra member.
    HashCache cache(cache_path);
    for (std::size_t i = 0; i < std::size(names); ++i) {
      SCOPED_TRACE(names[i].string());
      const auto got = cache.get(names[i]);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().hash, hashes[i].front().hash);
      EXPECT_EQ(got->front().timestamp, hashes[i].front().timestamp);
      cache.set(names[i], *got);
    }
    cache.save();
    EXPECT_EQ(util::read_file(cache_path), saved);
  }
}

TEST(HashCache, SaveRewritesTheFileInPlace) {
  testing::Scratch scratch;
  const fs::path source = scratch / "a.mp4";
  make_file(source, 5, 1700000000, 0);
  const fs::path real = scratch / "real.json";
  write_text(real, "{\"old\": []}");
  struct stat before {};
  // The inode number is taken before the save, to tell a rewrite from a replacement: writing a
  // temporary file and renaming it over the old one would give another inode.
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  const fs::path link = scratch / ".veltrano_cache.json";
  fs::create_symlink(real, link);

  HashCache cache(link);
  cache.set(source, {{hash_pair("00000000000000ff", "0000000000000000"), 2.0}});
  cache.save();

  // The same file, truncated and rewritten: the link stays a link.
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const auto data = nlohmann::ordered_json::parse(util::read_file(real));
  // Two members: "old", which was already in the file, and the new entry.
  EXPECT_EQ(data.size(), 2u);
  EXPECT_TRUE(HashCache(real).get(source).has_value());
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
}

TEST(HashCache, SaveWaitsForTheWriteGuard) {
  testing::Scratch scratch;
  const fs::path cache_path = scratch / "cache.json";
  HashCache cache(cache_path);
  cache.set(scratch / "x.mp4", {});
  // Taken before the thread starts; otherwise save could finish before the guard is held.
  auto guard = util::lock_writes();
  std::thread saver([&cache] { cache.save(); });
  // While the guard is held elsewhere the file is not touched, however long
  // the saver has been running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the whole program.
  EXPECT_FALSE(fs::exists(cache_path));
  // Must come before join, since the saver waits for this guard and join waits for the saver.
  guard.unlock();
  saver.join();
  EXPECT_TRUE(fs::exists(cache_path));
}

TEST(HashCache, SaveIgnoresAFolderThatCannotBeWritten) {
  testing::Scratch scratch;
  // None of the parent folders exist. save gives up quietly and does not create them, as the last
  // check shows.
  HashCache cache(scratch / "no" / "such" / "folder" / "cache.json");
  cache.set(scratch / "x.mp4", {});
  EXPECT_NO_THROW(cache.save());
  EXPECT_FALSE(fs::exists(scratch / "no"));
}

}  // namespace
}  // namespace veltrano::fingerprint

/*
 * Checks which files a source folder yields and in what order. The tests start with the parts,
 * is_image and is_video by suffix and then path_less with its lower-casing, and go on to
 * scan_source_folder, which shows both at work on real folder trees. Each tree is built with touch
 * inside a Scratch folder. Two tests change state beyond their files, the working directory and
 * folder permissions, and put it back before they check results.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/extractor.h"
#include "testing/testing.h"

namespace veltrano::media {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using veltrano::testing::Scratch;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(SuffixTests, ClassifyByLowerCasedLastSuffix) {
  struct Case {
    const char* path;
    bool image;
    bool video;
  };
  // Only the last suffix of the last path component counts, so "dir.jpg/clip.mkv" is a video and
  // "archive.jpg.zip" is neither. A name that is just ".jpg" has no suffix, and "photo.jpg." ends
  // in an empty one.
  const Case cases[] = {
      {"IMG_0001.JPEG", true, false}, {"scan.Tif", true, false},    {"a/b.webp", true, false},
      {"clip.TS", false, true},       {"holiday.Mp4", false, true}, {"dir.jpg/clip.mkv", false, true},
      {"notes.txt", false, false},    {"archive.jpg.zip", false, false},
      {".jpg", false, false},         {"photo.jpg.", false, false}, {"noext", false, false},
      {"._IMG_0001.JPG", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_image(c.path), c.image) << c.path;
    EXPECT_EQ(is_video(c.path), c.video) << c.path;
  }
}

TEST(PathOrder, TableOfPairs) {
  // Each pair: the first sorts strictly before the second.
  const std::pair<const char*, const char*> ordered[] = {
      {"src/a.jpg", "src/B.jpg"},
      {"src/img10.jpg", "src/img9.jpg"},       // character codes, no numeric order
      {"src/_intro.mp4", "src/abc.mp4"},       // "_" sorts before letters once lower-cased
      {"src/_intro.mp4", "src/Z.mp4"},
      {"src/a/x.jpg", "src/a b.jpg"},          // "a" begins "a b.jpg": the sub-folder first
      {"src/a/z/y.jpg", "src/a.jpg"},
      {"src/A.jpg", "src/a.jpg"},              // equal lower-cased: exact text decides
      {"src/Ảnh 1.jpg", "src/ảnh 2.jpg"},      // Vietnamese capitals lower-case by Unicode
      {"src/z.jpg", "src/Đà Lạt.jpg"},         // đ (U+0111) after every ASCII letter
      {"src/đa.jpg", "src/Đb.jpg"},             // Đ lower-cases to đ
      {"src/ÉTÉ.png", "src/été.png"},
      {"src/z.jpg", "src/\xff.jpg"},           // an invalid byte stays as it is
  };
  // Both directions are checked, as a comparison that returned true both ways would break the
  // strict ordering that sorting needs.
  for (const auto& [a, b] : ordered) {
    EXPECT_TRUE(detail::path_less(a, b)) << a << " < " << b;
    EXPECT_FALSE(detail::path_less(b, a)) << b << " !< " << a;
  }
  EXPECT_FALSE(detail::path_less("src/a.jpg", "src/a.jpg"));
}

TEST(PathOrder, LowerCasingFollowsUnicodeWhateverTheLocale) {
  EXPECT_EQ(detail::lower_utf8("ẢNH ĐẸP Ở HÀ NỘI.JPG"), "ảnh đẹp ở hà nội.jpg");
  // C3 opens a two-byte sequence, but 28, an opening bracket, cannot continue it. C3 is kept alone
  // and reading resumes at the bracket, so the Z after it is still lower-cased.
  EXPECT_EQ(detail::lower_utf8("AB\xC3\x28Z"), "ab\xC3(z");  // broken sequence kept byte for byte
}

TEST(ScanSourceFolder, ListsImagesAndVideosInPathOrder) {
  Scratch scratch;
  const fs::path src = scratch / "src";
  for (const char* name : {"b.jpg", "A.PNG", "a b.jpg", "a/x.jpg", "a/deep/clip.MOV", "img10.jpg", "img9.jpg",
                           ".hidden.jpg", "notes.txt", "archive.jpg.zip", ".jpg", "photo.jpg.", "_intro.mp4"}) {
    touch(src / name);
  }
  fs::create_directories(src / "empty.jpg");  // a folder with an image name is no file
  EXPECT_THAT(scan_source_folder(src),
              ElementsAre(src / ".hidden.jpg", src / "_intro.mp4", src / "a/deep/clip.MOV", src / "a/x.jpg",
                          src / "a b.jpg", src / "A.PNG", src / "b.jpg", src / "img10.jpg", src / "img9.jpg"));
}

TEST(ScanSourceFolder, KeepsTheFolderAsGiven) {
  Scratch scratch;
  touch(scratch / "src/sub/p.gif");
  // The working directory belongs to the whole process, so it is restored before the checks. The
  // results keep the prefix as passed in, "./" included, and a trailing slash adds nothing.
  const fs::path cwd = fs::current_path();
  fs::current_path(scratch.path());
  const std::vector<fs::path> relative = scan_source_folder("src");
  const std::vector<fs::path> dotted = scan_source_folder("./src/");
  fs::current_path(cwd);
  EXPECT_THAT(relative, ElementsAre(fs::path("src/sub/p.gif")));
  EXPECT_THAT(dotted, ElementsAre(fs::path("./src/sub/p.gif")));
  EXPECT_THAT(scan_source_folder(scratch / "src"), ElementsAre(scratch / "src/sub/p.gif"));
}

TEST(ScanSourceFolder, FollowsFileLinksButNotFolderLinks) {
  Scratch scratch;
  touch(scratch / "outside/o.jpg");
  touch(scratch / "src/real.jpg");
  fs::create_directory_symlink(scratch / "outside", scratch / "src/linked_dir");
  fs::create_symlink(scratch / "outside/o.jpg", scratch / "src/link.jpg");
  fs::create_symlink(scratch / "missing.jpg", scratch / "src/dangling.jpg");
  // A link to a file is listed under the link's own path. The linked folder is not entered, and a
  // link whose target is missing is left out.
  EXPECT_THAT(scan_source_folder(scratch / "src"), ElementsAre(scratch / "src/link.jpg", scratch / "src/real.jpg"));
}

TEST(ScanSourceFolder, MissingOrEmptyFolderGivesNothing) {
  Scratch scratch;
  touch(scratch / "only/notes.txt");
  touch(scratch / "file.jpg");
  EXPECT_TRUE(scan_source_folder(scratch / "nope").empty());
  EXPECT_TRUE(scan_source_folder(scratch / "only").empty());
  // A path that names a file instead of a folder gives an empty list, even when that file is an
  // image.
  EXPECT_TRUE(scan_source_folder(scratch / "file.jpg").empty());
}

TEST(ScanSourceFolder, UnreadableSubFolderIsPassedOver) {
  Scratch scratch;
  const fs::path src = scratch / "src";
  touch(src / "a.jpg");
  touch(src / "locked/b.jpg");
  touch(src / "z/c.jpg");
  // Opened up so that the unprivileged user of the child can walk down to src and read the tree.
  fs::permissions(scratch.path(), fs::perms(0755), fs::perm_options::replace);
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644), fs::perm_options::replace);
  }
  fs::permissions(src, fs::perms(0755), fs::perm_options::replace);
  // Locked last: the loop above could not enter a locked folder unless run by root.
  fs::permissions(src / "locked", fs::perms(0000), fs::perm_options::replace);

  // Root reads every folder: the listing runs in a child that drops root.
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The group is dropped before the user, since a process that has given up root may no longer
    // change its group.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::access(src.c_str(), R_OK | X_OK) != 0) ::_exit(4);  // the scratch folder lies out of reach
    const std::vector<fs::path> found = scan_source_folder(src);
    ::_exit(found == std::vector<fs::path>{src / "a.jpg", src / "z/c.jpg"} ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Unlocked before the first ASSERT, which may leave the test, so that the scratch folder can be
  // deleted either way.
  fs::permissions(src / "locked", fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 4 means the child could not test anything, so the test is skipped. Status 3, root not
  // dropped, and 1, a wrong list, fail below.
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the unprivileged user cannot reach the scratch folder";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veltrano::media

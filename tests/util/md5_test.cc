/*
 * Checks MD5 against known digests and checks the ways in against each other: a whole string,
 * pieces fed one by one (an empty one included) and a file must agree.
 */
#include "util/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "testing/testing.h"
#include "util/files.h"

namespace veltrano::util {
namespace {

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  Md5 pieces;
  for (const char* piece : {"a", "", "bc"}) pieces.update(piece);
  EXPECT_EQ(pieces.hex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FileDigestMatchesBytesAcrossChunks) {
  testing::Scratch scratch;
  std::string bytes;
  // The pattern repeats every 251 bytes, which is prime, so chunks of a power-of-two size differ
  // and swapping two would change the digest.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 31 % 251);
  write_file_atomic(scratch / "f.bin", bytes);
  EXPECT_EQ(md5_file_hex(scratch / "f.bin"), md5_hex(bytes));
  try {
    md5_file_hex(scratch / "missing");
    FAIL() << "no error for a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace veltrano::util

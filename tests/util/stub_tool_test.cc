// The shared test support itself: stub tools and environment guards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/testing.h"
#include "util/process.h"

namespace veltrano::testing {
namespace {

TEST(StubTool, RecordsEachRunsArgumentsAndRunsItsBody) {
  Scratch scratch;
  const auto bin = scratch / "bin";
  std::filesystem::create_directory(bin);
  write_stub_tool(bin, "ffprobe", "echo 12.5\nexit 4");
  PathPrepend path(bin);
  // An argument with a space and an empty one show that recording keeps argument boundaries; the
  // program name is not part of the record.
  const auto first = util::run_process({"ffprobe", "-v", "a b", ""});
  EXPECT_EQ(first.exit_code, 4);
  EXPECT_EQ(first.stdout_text, "12.5\n");
  util::run_process({"ffprobe"});
  const auto calls = read_stub_calls(bin, "ffprobe");
  // A fatal check, because indexing calls[0] and calls[1] on a shorter vector would be undefined.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-v", "a b", ""}));
  EXPECT_TRUE(calls[1].empty());
  EXPECT_TRUE(read_stub_calls(bin, "ffmpeg").empty());
}

TEST(ScopedEnvTest, RestoresSetAndUnsetValues) {
  ::setenv("VELTRANO_T1", "old", 1);
  ::unsetenv("VELTRANO_T2");
  {
    // nullopt unsets the variable for the scope, so the two guards cover both directions: set to
    // unset, and unset to set.
    ScopedEnv a("VELTRANO_T1", std::nullopt);
    ScopedEnv b("VELTRANO_T2", "new");
    EXPECT_EQ(std::getenv("VELTRANO_T1"), nullptr);
    EXPECT_STREQ(std::getenv("VELTRANO_T2"), "new");
  }
  EXPECT_STREQ(std::getenv("VELTRANO_T1"), "old");
  EXPECT_EQ(std::getenv("VELTRANO_T2"), nullptr);
}

TEST(RunFfmpeg, FailureCarriesItsMessages) {
  Scratch scratch;
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16:d=0.1", "-frames:v", "1", (scratch / "a.png").string()});
  EXPECT_TRUE(std::filesystem::exists(scratch / "a.png"));
  try {
    run_ffmpeg({"-i", (scratch / "missing.mp4").string(), (scratch / "b.png").string()});
    // Reached only if run_ffmpeg() returned despite the missing input; FAIL() records that and
    // leaves the test.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing.mp4"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace veltrano::testing

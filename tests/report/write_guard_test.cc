#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "report/reporter.h"
#include "report_fixtures.h"
#include "testing/testing.h"
#include "util/write_guard.h"

namespace veltrano::report {
namespace {

using testing::make_result;

// Pixels that no encoder can squeeze, so every picture adds its full size.
image::ImagePtr noise_image(int width, int height, int seed) {
  cv::Mat pixels(height, width, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(pixels, cv::RNG::UNIFORM, 0, 256);
  return image::make_image(pixels);
}

std::vector<fingerprint::MatchResult> many_plain_results() {
  std::vector<fingerprint::MatchResult> results;
  for (int i = 0; i < 3000; ++i) {
    results.push_back(make_result("a_fairly_long_source_file_name_" + std::to_string(i) + ".mp4", "video",
                                  i % 2 == 0, 88.5, {1.0, 2.0, 3.0}));
  }
  return results;
}

std::vector<fingerprint::MatchResult> results_with_pictures() {
  std::vector<fingerprint::MatchResult> results;
  for (int i = 0; i < 80; ++i) {
    results.push_back(make_result("clip_" + std::to_string(i) + ".mp4", "video", true, 91.0, {4.0},
                                  noise_image(320, 180, 2 * i), noise_image(320, 180, 2 * i + 1)));
  }
  return results;
}

// The report is written into a pipe that holds less than the whole report,
// so once its first byte has arrived the writer is still inside the file:
// the write guard must be taken until the reader has drained the pipe.
TEST(ReportWriteGuard, HeldFromOpeningToClosingTheOutputFile) {
  veltrano::testing::Scratch scratch;
  std::mutex* guard = [] { return util::lock_writes().mutex(); }();
  std::tm moment{};
  moment.tm_year = 126;
  moment.tm_mday = 1;

  const auto plain = many_plain_results();
  const auto pictures = results_with_pictures();
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    std::string magic;
  };
  const Case cases[] = {
      {"report.txt", [&](const auto& path) { write_txt_report(plain, path, moment); }, "Veltrano Report"},
      {"report.xlsx", [&](const auto& path) { write_excel_report(pictures, path); }, "PK"},
      {"report.pdf", [&](const auto& path) { write_pdf_report(pictures, path); }, "%PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = scratch / c.name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opened without waiting for the writer; a failing writer then leaves
    // the poll below to report a hang-up rather than block the test.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);

    std::exception_ptr error;
    std::jthread writer([&] {
      try {
        c.write(path);
      } catch (...) {
        error = std::current_exception();
      }
    });
    std::string bytes(1, '\0');
    pollfd ready{fd, POLLIN, 0};
    const bool started = poll(&ready, 1, 120000) == 1 && fcntl(fd, F_SETFL, 0) == 0 &&
                         read(fd, bytes.data(), 1) == 1;
    EXPECT_TRUE(started);
    if (started) {
      const bool free_mid_write = guard->try_lock();
      if (free_mid_write) guard->unlock();
      EXPECT_FALSE(free_mid_write) << "the output file is written without the write guard";
    }
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    writer.join();
    if (error) std::rethrow_exception(error);

    // Larger than the pipe: the writer could not have finished before the
    // guard was probed.
    EXPECT_GT(bytes.size(), static_cast<std::size_t>(capacity) + 1);
    EXPECT_EQ(bytes.rfind(c.magic, 0), 0u);
    const bool free_after = guard->try_lock();
    if (free_after) guard->unlock();
    EXPECT_TRUE(free_after) << "the write guard is kept after the report";
  }
}

}  // namespace
}  // namespace veltrano::report

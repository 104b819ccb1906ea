/*
 * Checks prepare_std_streams in forked children, because it changes descriptors and signal
 * handling for the whole process. Each check returns 0 for success or a small number naming the
 * step that failed.
 */
#include "app/std_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

namespace veltrano::app {
namespace {

// Runs `check` in a child process and returns its exit status.
template <typename Check>
int in_child(Check check) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal shows as 100 plus its number, apart from the checks' own codes: SIGPIPE (13) gives
  // 113.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool is_dev_null(int fd) {
  struct stat fd_st {}, null_st {};
  return ::fstat(fd, &fd_st) == 0 && ::stat("/dev/null", &null_st) == 0 && fd_st.st_rdev == null_st.st_rdev &&
         S_ISCHR(fd_st.st_mode);
}

TEST(PrepareStdStreams, ClosedStreamsGetTheNullDeviceSoNoFileTakesTheirNumber) {
  const int status = in_child([] {
    ::close(0);
    ::close(2);
    prepare_std_streams();
    if (!is_dev_null(0) || !is_dev_null(2)) return 1;
    if (is_dev_null(1)) return 2;  // an open stream stays as it was
    // open takes the lowest free number, so a result above 2 proves that 0, 1 and 2 are all
    // occupied.
    const int fd = ::open("/proc/self/exe", O_RDONLY);
    return fd > 2 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(PrepareStdStreams, WritingToAPipeWithoutReaderFailsInsteadOfKillingTheProcess) {
  const int status = in_child([] {
    prepare_std_streams();
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    ::close(fds[0]);
    const ssize_t n = ::write(fds[1], "x", 1);
    return n < 0 && errno == EPIPE ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace veltrano::app

#include "program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltrano::app::testing {
namespace {

std::string read_back(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  return text;
}

}  // namespace

ProgramRun run_veltrano(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        StreamMode stream_mode) {
  std::FILE* out_file = std::tmpfile();
  std::FILE* err_file = std::tmpfile();
  if (out_file == nullptr || err_file == nullptr) throw std::runtime_error("cannot make capture files");
  int pipe_fds[2] = {-1, -1};
  if (stream_mode == StreamMode::OutBrokenPipe) {
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("cannot make a pipe");
    ::close(pipe_fds[0]);
  }
  std::vector<std::string> argv_text = {VELTRANO_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(stream_mode == StreamMode::OutBrokenPipe ? pipe_fds[1] : ::fileno(out_file), 1);
    ::dup2(stream_mode == StreamMode::Merged ? ::fileno(out_file) : ::fileno(err_file), 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = read_back(out_file);
  run.err = read_back(err_file);
  std::fclose(out_file);
  std::fclose(err_file);
  return run;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace veltrano::app::testing

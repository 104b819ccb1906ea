// The program started through the dynamic loader ("ld-linux-x86-64.so.2
// veltrano ...") behaves as when started directly: its own help and usage
// errors, the check with the image decoders' pixel limit in force and its
// tools found beside it, the window.
#include <elf.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "testing/pictures.h"
#include "testing/testing.h"
#include "util/process.h"

namespace fs = std::filesystem;

namespace veltrano::app {
namespace {

using testing::run_command;
using testing::run_veltrano;
using testing::StreamMode;
using veltrano::testing::Scratch;

// The program interpreter named by the ELF file at `exe` (its PT_INTERP);
// none when the file names none.
std::optional<fs::path> interpreter_of(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<std::uint64_t>(i) * header.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return std::nullopt;
    if (segment.p_type != PT_INTERP) continue;
    std::string name(segment.p_filesz, '\0');
    in.seekg(static_cast<std::streamoff>(segment.p_offset));
    if (!in.read(name.data(), static_cast<std::streamsize>(name.size()))) return std::nullopt;
    return fs::path(name.c_str());
  }
  return std::nullopt;
}

// The dynamic loader that starts the program; none when there is none here.
std::optional<fs::path> program_loader() {
  std::optional<fs::path> loader = interpreter_of(VELTRANO_EXE);
  if (!loader) loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(*loader)) return std::nullopt;
  return loader;
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class LoaderStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<Scratch>(false);
    const fs::path fx = media_->path();
    fs::create_directories(fx / "plain");
    veltrano::testing::draw_shapes(fx / "plain" / "still.png", 320, 240, 4);
    fs::create_directories(fx / "src");
    fs::copy_file(fx / "plain" / "still.png", fx / "src" / "still.png");
    // 16400 x 16400 pixels is above the program's limit of 2^28 and below
    // every bound of OpenCV's own: its refusal shows the limit in force. A
    // claim of 20000 x 20000 is refused too.
    veltrano::testing::write_flat_rle_bmp(fx / "src" / "bomb.bmp", 16400, 16400);
    veltrano::testing::write_flat_rle_bmp(fx / "src" / "bomb_20k.bmp", 20000, 20000);
    veltrano::testing::run_ffmpeg({"-loop", "1", "-framerate", "25", "-t", "2", "-i", (fx / "plain" / "still.png").string(),
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", (fx / "final.mp4").string()});
  }
  static void TearDownTestSuite() { media_.reset(); }

  void SetUp() override {
    const std::optional<fs::path> loader = program_loader();
    if (!loader) GTEST_SKIP() << "no dynamic loader to start the program through";
    loader_ = loader->string();
  }

  static fs::path fx() { return media_->path(); }

  // The check of the source folder against the final video, through the
  // loader, with the program's file `exe`; both streams merged.
  testing::ProgramRun check_through_loader(const std::string& exe) {
    return run_command(joined({loader_, exe}, check_args()), scratch_.path(), StreamMode::Merged);
  }

  // The arguments of that check.
  std::vector<std::string> check_args() const {
    return {"--source", (fx() / "src").string(), "--video", (fx() / "final.mp4").string(),
            "--output", (scratch_ / "out").string()};
  }

  // The check's outcome: each bomb refused on its line, the still found.
  void expect_checked_with_the_limit(const testing::ProgramRun& run) {
    EXPECT_EQ(run.status, 0) << run.out;
    for (const char* bomb : {"bomb.bmp", "bomb_20k.bmp"}) {
      EXPECT_NE(run.out.find("\nL\xE1\xBB\x97i " + std::string(bomb) + ": Cannot decode image file " +
                             (fx() / "src" / bomb).string() + "\n"),
                std::string::npos)
          << run.out;
    }
    EXPECT_NE(run.out.find("\nUsed: 1  Unused: 0\n"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(scratch_ / "out" / "final_report.txt"));
  }

  Scratch scratch_;
  std::string loader_;
  static std::unique_ptr<Scratch> media_;
};

std::unique_ptr<Scratch> LoaderStart::media_;

TEST_F(LoaderStart, HelpAndUsageErrorsAreTheProgramsOwn) {
  const std::vector<std::string> cases[] = {{"--help"}, {"-h"}, {"--source"}, {"--source", "s", "--bogus"}, {""}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front());
    const testing::ProgramRun direct = run_veltrano(args, scratch_.path());
    const testing::ProgramRun through = run_command(joined({loader_, VELTRANO_EXE}, args), scratch_.path());
    EXPECT_EQ(through.status, direct.status);
    EXPECT_EQ(through.out, direct.out);
    EXPECT_EQ(through.err, direct.err);
  }
  const testing::ProgramRun help = run_command({loader_, VELTRANO_EXE, "--help"}, scratch_.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: veltrano [-h] --source SOURCE --video VIDEO", 0), 0u) << help.out;
}

// The limit holds whatever the environment says.
TEST_F(LoaderStart, CheckRunsWithThePixelLimitInForce) {
  const std::optional<std::string> limits[] = {std::nullopt, "4294967296"};
  for (const std::optional<std::string>& limit : limits) {
    SCOPED_TRACE(limit.value_or("unset"));
    const veltrano::testing::ScopedEnv env("OPENCV_IO_MAX_IMAGE_PIXELS", limit);
    expect_checked_with_the_limit(check_through_loader(VELTRANO_EXE));
  }
}

// The loader's own options hold when the program starts again: a library it
// preloads is loaded once before the restart and once after it, with the
// limit in force.
TEST_F(LoaderStart, LoaderOptionsHoldAfterTheRestart) {
  const fs::path note = scratch_ / "loads.txt";
  const veltrano::testing::ScopedEnv note_env("VELTRANO_PRELOAD_NOTE", note.string());
  const veltrano::testing::ScopedEnv limit_env("OPENCV_IO_MAX_IMAGE_PIXELS", std::nullopt);
  const testing::ProgramRun help =
      run_command({loader_, "--preload", PRELOAD_PROBE, VELTRANO_EXE, "--help"}, scratch_.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: veltrano [-h] --source SOURCE --video VIDEO", 0), 0u) << help.out;
  EXPECT_EQ(testing::slurp(note), "unset\n268435456\n");
}

// A copy of the program finds its tools beside its own file (not beside the
// loader), and keeps the limit, whatever its folder is named and however it
// is started. /proc/self/maps writes a newline in a file's name as the four
// characters "\012", as a name may hold them itself. The loader needs the
// program's file readable, not executable.
TEST_F(LoaderStart, CopyFindsItsToolsBesideItAndKeepsTheLimit) {
  const struct {
    const char* folder;
    bool through_loader;
    fs::perms mode;
  } cases[] = {
      {"bin", true, fs::perms(0644)},
      {"bin", false, fs::perms(0755)},
      {"new\nline", false, fs::perms(0755)},
      {"new\nline", true, fs::perms(0644)},
      {"back\\012slash", false, fs::perms(0755)},
      {"back\\012slash", true, fs::perms(0644)},
      {"both\n\\012", false, fs::perms(0755)},
      {"both\n\\012", true, fs::perms(0644)},
  };
  const veltrano::testing::ScopedEnv limit_env("OPENCV_IO_MAX_IMAGE_PIXELS", std::nullopt);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.through_loader ? "through the loader, " : "directly, ") + c.folder);
    const fs::path bin = scratch_ / std::to_string(++n) / c.folder;
    fs::create_directories(bin);
    fs::copy_file(VELTRANO_EXE, bin / "veltrano");
    fs::permissions(bin / "veltrano", c.mode, fs::perm_options::replace);
    // Tools that note their call and run the real ones.
    veltrano::testing::write_stub_tool(bin, "ffmpeg", "exec ffmpeg \"$@\"");
    veltrano::testing::write_stub_tool(bin, "ffprobe", "exec ffprobe \"$@\"");
    fs::remove_all(scratch_ / "out");
    const std::string exe = (bin / "veltrano").string();
    expect_checked_with_the_limit(c.through_loader
                                      ? check_through_loader(exe)
                                      : run_command(joined({exe}, check_args()), scratch_.path(), StreamMode::Merged));
    EXPECT_FALSE(veltrano::testing::read_stub_calls(bin, "ffmpeg").empty());
  }
}

// Where the limit cannot be put in place (no /proc), the program runs on
// without it, started either way: the check ends with its report.
TEST_F(LoaderStart, WithoutProcTheProgramRunsOnWithoutTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a mount namespace: run as root";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no /usr/bin/unshare to hide /proc with";
  const std::vector<std::string> check = {"--source", (fx() / "plain").string(), "--video",
                                          (fx() / "final.mp4").string(), "--output", (scratch_ / "out").string()};
  const std::vector<std::string> hide_proc = {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
                                              "mount -t tmpfs none /proc && exec \"$@\"", "sh"};
  const std::vector<std::string> starts[] = {{VELTRANO_EXE}, {loader_, VELTRANO_EXE}};
  for (const std::vector<std::string>& start : starts) {
    SCOPED_TRACE(start.front());
    fs::remove_all(scratch_ / "out");
    const testing::ProgramRun run =
        run_command(joined(joined(hide_proc, start), check), scratch_.path(), StreamMode::Merged);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\nUsed: 1  Unused: 0\n"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(scratch_ / "out" / "final_report.txt"));
  }
}

// A virtual X server of this test's own; its display name, or none.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    struct pollfd ready = {fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&ready, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty() && c == '\n') name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testing::wait_for_veltrano(pid_);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Without arguments the window opens, titled as the program's own.
TEST_F(LoaderStart, WithoutArgumentsTheWindowOpens) {
  const VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no virtual X server (Xvfb) could be started";
  const veltrano::testing::ScopedEnv env("DISPLAY", display.name());
  const int pid = testing::start_command({loader_, VELTRANO_EXE}, scratch_.path(), scratch_ / "output.txt");
  bool shown = false;
  bool ended = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!shown && std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    shown = !util::run_process({"xdotool", "search", "--name", "^Veltrano$"}, {}).stdout_text.empty();
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << testing::slurp(scratch_ / "output.txt");
  if (!ended) {
    ::kill(pid, SIGTERM);
    testing::wait_for_veltrano(pid);
  }
}

}  // namespace
}  // namespace veltrano::app

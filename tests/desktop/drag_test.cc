// A real drag and drop onto each drop zone: the drag source is a second Tk
// interpreter (wish with tkdnd's drag source), the pointer is moved by xdotool.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui_fixture.h"
#include "util/process.h"

namespace veltrano::desktop {
namespace {

namespace fs = std::filesystem;
using namespace widgets;
using testing::GuiTest;

// The file URI of `path` as file managers put it on a drag: every byte but
// letters, digits, "/", "-", "_", ".", "~" percent-encoded. (tkdnd 2.6's own
// drag source would send the path unencoded, which no receiver can split.)
std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

// A wish script: one label at +700+400 that drags the URI given as its
// argument as a file list.
std::string drag_source_script(const fs::path& ready) {
  return "package require tkdnd\n"
         "wm geometry . 200x120+700+400\n"
         "label .l -text {drag me} -bg yellow\n"
         "pack .l -fill both -expand 1\n"
         "tkdnd::drag_source register .l DND_Files\n"
         "bind .l <<DragInitCmd>> {list copy DND_Files [list [lindex $argv 0]]}\n"
         "bind .l <<DragEndCmd>> {after 1000 exit}\n"
         "after 60000 exit\n"
         "update\n"
         "set f [open " + ready.string() + " w]; close $f\n";
}

TEST_F(GuiTest, RealDragOntoEachDropZone) {
  make_app("en");
  ASSERT_TRUE(w().has_dnd());
  tcl("wm geometry . +0+0; update");
  const fs::path script = scratch_ / "drag_source.tcl";
  struct Case {
    const char* label;
    const char* var;
    fs::path dropped;
  };
  const Case cases[] = {
      {SRC_LABEL, "::veltrano::source", scratch_ / "My Clips {2}"},
      {VID_LABEL, "::veltrano::video", scratch_ / "Phim cuối" / "final cut.mp4"},
  };
  for (const Case& c : cases) {
    const fs::path ready = scratch_ / "ready";
    fs::remove(ready);
    std::ofstream(script) << drag_source_script(ready);
    // The source ends itself when its drag ends (or after a minute at most).
    std::thread source([&] { util::run_process({"wish8.6", script.string(), file_uri(c.dropped)}); });
    pump_until([&] { return fs::exists(ready); }, "the drag source window");
    // Let the source window be mapped before the pointer goes down on it.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    pump_until([&] { return std::chrono::steady_clock::now() > settle; }, "the windows to settle");
    const int x = std::stoi(call({"winfo", "rootx", c.label})) + std::stoi(call({"winfo", "width", c.label})) / 2;
    const int y = std::stoi(call({"winfo", "rooty", c.label})) + std::stoi(call({"winfo", "height", c.label})) / 2;
    std::thread pointer([x, y] {
      util::run_process({"xdotool", "mousemove", "--sync", "800", "460", "mousedown", "1", "sleep", "0.2", "mousemove",
                         "--sync", "780", "450", "sleep", "0.2", "mousemove", "--sync", "500", "300", "sleep", "0.2",
                         "mousemove", "--sync", std::to_string(x + 5), std::to_string(y), "sleep", "0.2", "mousemove",
                         "--sync", std::to_string(x), std::to_string(y), "sleep", "0.3", "mouseup", "1"});
    });
    pump_until([&] { return w().get_var(c.var) == c.dropped.string(); }, "the drop", std::chrono::seconds(20));
    pointer.join();
    EXPECT_EQ(text(c.label), c.dropped.filename().string());
    source.join();
  }
}

}  // namespace
}  // namespace veltrano::desktop

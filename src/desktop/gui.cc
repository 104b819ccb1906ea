/*
 * Builds the Tk window, answers its events and shows the progress and results of a check. Widgets
 * call C++ through Tcl commands made by register_command, whose exceptions are printed instead of
 * passed on to Tcl. start_check runs the check on a detached thread; its PostingSink queues each
 * change as a Tcl event, which run_posted_change carries out on the window's own thread. The
 * shared MainThreadLink outlives the window if need be, and its null window pointer makes late
 * changes vanish. populate_tree keeps the results that the preview, the project dialogs and the
 * language switch read.
 */
#include "desktop/gui.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <X11/Xproto.h>
#include <tk.h>

#include "desktop/app_window.h"
#include "desktop/check_run.h"
#include "desktop/i18n.h"
#include "desktop/project.h"
#include "desktop/ui_font.h"
#include "image/resample.h"
#include "platform/platform.h"
#include "report/reporter.h"
#include "util/early_exit.h"
#include "util/error_report.h"
#include "util/number_text.h"

namespace veltrano::desktop {

namespace {

constexpr const char* BROWSE_TEXT = "Browse…";
constexpr const char* HINT_GREY = "#888";
constexpr const char* PREVIEW_PREFIX = "Preview: ";
constexpr const char* EM_DASH = "—";

// The drop-zone hints of both languages: a zone whose text is one of them
// still shows its hint.
struct ZoneHints {
  const char* src;
  const char* vid;
};
// apply_lang compares these with the label text byte for byte. They must equal what t returns for
// src_drop_hint and vid_drop_hint in each language, otherwise an untouched zone is taken for a
// chosen file and keeps its old language.
const ZoneHints STRINGS_HINTS[] = {
    {"Kéo thả thư mục vào đây\nhoặc nhấn Browse", "Kéo thả file video vào đây\nhoặc nhấn Browse"},
    {"Drag & drop folder here\nor click Browse", "Drag & drop video here\nor click Browse"},
};

// A font in the interface family, as a Tcl font list.
std::vector<std::string> font(int size, bool bold = false) {
  // The size is in points because it is positive. font(11, true) gives three words: the family,
  // "11" and "bold"; keeping them apart lets a family name contain spaces.
  std::vector<std::string> words{ui_font_family(), std::to_string(size)};
  if (bold) words.push_back("bold");
  return words;
}

// A Tcl list of the given words' objects.
TclWord list_of(std::initializer_list<TclWord> items) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  // Appending makes the list hold its own reference to each object, so the temporary words may end
  // before the list does.
  for (const TclWord& item : items) Tcl_ListObjAppendElement(nullptr, list, item.obj());
  return TclWord(list);
}

// The last component of a path, trailing separators ignored; empty when it
// has none (the root).
std::string last_component(const std::string& path) {
  // "/media/clips/" is trimmed to "/media/clips" and gives "clips"; "clips" has no separator and
  // is returned whole; "/" is trimmed to nothing.
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The first path of tkdnd's drop data (a Tcl list); the whole text when it is
// not a list.
std::optional<std::string> first_dropped_path(Tcl_Interp* interp, const std::string& data) {
  // The data "{/media/My Clips} /media/b" parses into two elements, and the first, with its space
  // and without the braces, is used. An empty list gives no path, which leaves the zone as it was.
  TclWord word(data);
  try {
    const std::vector<std::string> items = tcl_list_elements(interp, word.obj());
    if (items.empty()) return std::nullopt;
    return items.front();
  } catch (const TclError&) {
    // The failed parse may have left its message in the interpreter; it is cleared because the raw
    // text is a valid answer here.
    Tcl_ResetResult(interp);
    return data;
  }
}

// Tcl handles this block as a plain Tcl_Event, so the header must stay the first member. Tcl later
// frees the block as raw memory without running destructors, which is why the link and the change
// are held by pointer and deleted by run_posted_change.
struct PostedEvent {
  Tcl_Event header;
  std::shared_ptr<MainThreadLink>* link;
  std::function<void(AppWindow&)>* change;
};

int run_posted_change(Tcl_Event* event, int /*flags*/) {
  auto* posted = reinterpret_cast<PostedEvent*>(event);
  // Both objects are taken over at once, so they are freed on every way out, also when the window
  // is gone and the change is dropped.
  std::unique_ptr<std::shared_ptr<MainThreadLink>> link(posted->link);
  std::unique_ptr<std::function<void(AppWindow&)>> change(posted->change);
  // Read only when the event runs, on the thread the window lives on. The destructor sets it to
  // null, so a change queued earlier does not touch a destroyed window.
  AppWindow* window = (*link)->window;
  if (window != nullptr) {
    try {
      (*change)(*window);
    } catch (...) {
      // An exception must not travel up through Tcl's C event loop, so it ends here as a printed
      // report.
      report_callback_error("posted change", std::current_exception());
    }
  }
  // 1 tells Tcl that the event is done and can be removed and freed. 0 would keep it queued, to
  // run again with pointers already deleted.
  return 1;
}

// The sink of a running check: every call becomes a change posted to the window.
class PostingSink final : public CheckSink {
 public:
  // The sink holds a share of the link, not a pointer to the window, so a check may go on after
  // the window is destroyed.
  explicit PostingSink(std::shared_ptr<MainThreadLink> link) : link_(std::move(link)) {}

  void update_ui(double progress, const std::string& message) override {
    // Arguments are captured by value, here and in the methods below: post returns at once, and
    // the caller's strings and results may be gone before the change runs.
    AppWindow::post(link_, [progress, message](AppWindow& w) { w.update_ui(progress, message); });
  }
  void error_box(const std::string& title, const std::string& message) override {
    AppWindow::post(link_, [title, message](AppWindow& w) { w.show_error(title, message); });
  }
  void set_pdf_path(const Path& path) override {
    AppWindow::post(link_, [path](AppWindow& w) { w.set_pdf_path(path); });
  }
  void set_summary(const std::string& text) override {
    AppWindow::post(link_, [text](AppWindow& w) { w.call({widgets::RESULT_LABEL, "configure", "-text", text}); });
  }
  void set_xlsx_path(const Path& path) override {
    AppWindow::post(link_, [path](AppWindow& w) { w.set_xlsx_path(path); });
  }
  void enable_open_button() override {
    AppWindow::post(link_, [](AppWindow& w) { w.call({widgets::OPEN_BTN, "configure", "-state", "normal"}); });
  }
  void populate_tree(const Results& results) override {
    // The change owns a full copy of the records, so the worker and the window never read the same
    // vector.
    AppWindow::post(link_, [results](AppWindow& w) { w.populate_tree(results); });
  }
  void enable_open_pdf_button() override {
    AppWindow::post(link_, [](AppWindow& w) { w.call({widgets::OPEN_PDF_BTN, "configure", "-state", "normal"}); });
  }
  void enable_check_button() override {
    AppWindow::post(link_, [](AppWindow& w) { w.call({widgets::CHECK_BTN, "configure", "-state", "normal"}); });
  }

 private:
  std::shared_ptr<MainThreadLink> link_;
};

std::once_flag tcl_set_up;

// Returning 0 tells Tk that the error is dealt with, which keeps it from reaching Xlib's default
// handler.
int ignore_x_error(ClientData, XErrorEvent*) { return 0; }

}  // namespace

void report_callback_error(const std::string& where, const std::exception_ptr& error) {
  std::cerr << "Exception in Tk callback (" << where << ")\n" << util::error_report(error) << std::flush;
}

// The client data behind one Tcl command. Tcl keeps only a raw pointer to it; `commands_` owns it,
// so it must stay there for as long as the interpreter can call the command.
struct AppWindow::Command {
  AppWindow* window;
  std::string name;
  std::function<std::string(int, Tcl_Obj* const*)> fn;

  // Tcl's entry into C++. An exception is reported on standard error and the command still returns
  // TCL_OK with an empty result, so a throwing handler neither unwinds through C code nor raises a
  // Tcl error.
  static int invoke(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* command = static_cast<Command*>(data);
    std::string result;
    try {
      // objv[0] is the command's own name; real arguments begin at objv[1].
      result = command->fn(objc, objv);
    } catch (...) {
      report_callback_error(command->name, std::current_exception());
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(result.data(), static_cast<int>(result.size())));
    return TCL_OK;
  }
};

// ---- construction ---------------------------------------------------------

AppWindow::AppWindow(WindowOptions options)
    : services_(std::move(options.services)), try_dnd_(options.drag_and_drop),
      link_(std::make_shared<MainThreadLink>()) {
  // The order matters: build_ui needs the interpreter that start_tk creates. The link remembers
  // the constructing thread, which is therefore the one whose event loop has to run the posted
  // changes.
  start_tk();
  link_->thread = Tcl_GetCurrentThread();
  link_->window = this;
  build_ui();
}

AppWindow::~AppWindow() {
  // Cleared before anything is torn down, so changes still in the queue find no window.
  link_->window = nullptr;
  if (interp_ != nullptr) {
    // When the user has closed the window there is no main window left to destroy. Otherwise it
    // goes while the interpreter still works, so that <Destroy> bindings, such as those deleting
    // preview photos, can run.
    if (Tk_MainWindow(interp_) != nullptr) Tcl_EvalEx(interp_, "destroy .", -1, TCL_EVAL_GLOBAL);
    // The interpreter goes here in the body, ahead of the members, so its commands are gone before
    // `commands_` frees the data they point to.
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
  }
}

void AppWindow::start_tk() {
  // These settings belong to the whole process, not to one interpreter, so further windows must
  // not repeat them.
  std::call_once(tcl_set_up, [] {
    Tcl_FindExecutable(nullptr);
    // File names are UTF-8 bytes whatever the locale says: under "C" or an
    // unset locale Tcl would take iso8859-1, and the dialogs, the file
    // commands and the environment would hand back names encoded twice. Set
    // before any interpreter exists, so that its environment converts alike.
    Tcl_SetSystemEncoding(nullptr, "utf-8");
  });
  interp_ = Tcl_CreateInterp();
  // The application's name gives the window class "Veltrano".
  Tcl_SetVar2(interp_, "argv0", nullptr, "veltrano", TCL_GLOBAL_ONLY);
  // With an empty argument list Tk_Init finds no options to parse; the program's own command line
  // does not reach it.
  Tcl_SetVar2(interp_, "argv", nullptr, "", TCL_GLOBAL_ONLY);
  Tcl_SetVar2(interp_, "argc", nullptr, "0", TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    // The message is copied first because deleting the interpreter destroys its result.
    const std::string message = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw std::runtime_error("Cannot start the window toolkit: " + message);
  }
  // Errors of Tcl-level callbacks go to standard error, never to a dialog.
  tcl_script(interp_,
             "namespace eval ::veltrano {}\n"
             "proc ::veltrano::bgerror {message options} {\n"
             "  puts stderr \"Error in Tk callback\\n[dict get $options -errorinfo]\"\n"
             "}\n"
             "interp bgerror {} ::veltrano::bgerror\n"
             // The default texts at the size of the desktop's usual 9-point UI
             // font, headings plain: at X11's bold 10 points the fixed column
             // widths of the results table cut their headings short.
             "font configure TkDefaultFont -size 9\n"
             "font configure TkTextFont -size 9\n"
             "font configure TkHeadingFont -size 9 -weight normal\n");
  if (try_dnd_) {
    // Drag and drop is optional. If the package is absent, `has_dnd_` stays false, build_ui
    // registers no drop targets and the Browse buttons remain; the error text is cleared from the
    // interpreter.
    has_dnd_ = Tcl_EvalEx(interp_, "package require tkdnd", -1, TCL_EVAL_GLOBAL) == TCL_OK;
    Tcl_ResetResult(interp_);
    // tkdnd 2.6 on X11 takes the toplevel's child under the pointer as the
    // drop target, not the innermost widget, so a label inside a frame would
    // never see a drop: name the widget under the pointer instead.
    if (has_dnd_) {
      tcl_script(interp_,
                 "if {[tk windowingsystem] eq \"x11\" &&\n"
                 "    [info commands ::tkdnd::xdnd::_HandleXdndPosition] ne \"\"} {\n"
                 "  rename ::tkdnd::xdnd::_HandleXdndPosition ::tkdnd::xdnd::_HandleXdndPositionAtChild\n"
                 "  proc ::tkdnd::xdnd::_HandleXdndPosition {drop_target rootX rootY args} {\n"
                 "    set inner [winfo containing $rootX $rootY]\n"
                 "    if {$inner ne \"\"} {set drop_target $inner}\n"
                 "    return [_HandleXdndPositionAtChild $drop_target $rootX $rootY {*}$args]\n"
                 "  }\n"
                 "}\n"
                 // Its URI decoding reads every %XX as one character, so a
                 // dropped path with non-ASCII letters (percent-encoded UTF-8)
                 // would arrive garbled: decode the bytes as UTF-8.
                 "proc ::tkdnd::urn_unquote {url} {\n"
                 "  set bytes [string map {\\\\ \\\\\\\\} [encoding convertto utf-8 $url]]\n"
                 "  set bytes [regsub -all {%([0-9a-fA-F]{2})} $bytes {\\\\u00\\1}]\n"
                 "  return [encoding convertfrom utf-8 [subst -nocommands -novariables $bytes]]\n"
                 "}\n");
      // A drag source that is gone before the drop is acknowledged must not
      // end the program through Xlib's default error handler.
      Tk_CreateErrorHandler(Tk_Display(Tk_MainWindow(interp_)), BadWindow, X_SendEvent, -1, &ignore_x_error,
                            nullptr);
    }
  }
}

// Each Command has its own heap block, so its address stays valid while the vector grows. Tcl gets
// no delete procedure because it does not own the block. Widgets refer to the command by its full
// name with the prefix added here.
void AppWindow::register_command(const std::string& name, std::function<std::string(int, Tcl_Obj* const*)> fn) {
  auto command = std::make_unique<Command>(Command{this, name, std::move(fn)});
  const std::string full = "::veltrano::cmd::" + name;
  Tcl_CreateObjCommand(interp_, full.c_str(), &Command::invoke, command.get(), nullptr);
  commands_.push_back(std::move(command));
}

std::string AppWindow::call(std::initializer_list<TclWord> words) { return tcl_call(interp_, words); }

std::string AppWindow::cget(const std::string& widget, const std::string& option) {
  return call({widget, "cget", option});
}

std::string AppWindow::get_var(const char* name) const {
  // A variable that is not set reads as an empty string, which start_check treats like a folder or
  // video not chosen.
  const char* value = Tcl_GetVar2(interp_, name, nullptr, TCL_GLOBAL_ONLY);
  return value != nullptr ? value : "";
}

void AppWindow::set_var(const char* name, const std::string& value) {
  Tcl_Obj* obj = Tcl_NewStringObj(value.data(), static_cast<int>(value.size()));
  // The extra reference keeps the object alive through the call whether or not it succeeds.
  // Afterwards it is dropped, and on success the variable holds its own.
  Tcl_IncrRefCount(obj);
  Tcl_Obj* set = Tcl_SetVar2Ex(interp_, name, nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(obj);
  // TCL_LEAVE_ERR_MSG in the call is what puts the reason into the interpreter's result.
  if (set == nullptr) throw TclError(Tcl_GetStringResult(interp_));
}

// Whole numbers are taken directly; the variable may also hold a real number, which is cut towards
// zero, so "12.7" gives 12. The integer attempt passes no interpreter and so leaves no message
// behind; the second attempt does, to explain text that is no number.
int AppWindow::threshold_value() const {
  Tcl_Obj* value = Tcl_GetVar2Ex(interp_, tkvars::THRESHOLD, nullptr, TCL_GLOBAL_ONLY);
  if (value == nullptr) throw TclError("threshold variable is not set");
  int number = 0;
  if (Tcl_GetIntFromObj(nullptr, value, &number) == TCL_OK) return number;
  double real = 0.0;
  if (Tcl_GetDoubleFromObj(interp_, value, &real) != TCL_OK) throw TclError(Tcl_GetStringResult(interp_));
  return static_cast<int>(real);
}

void AppWindow::build_ui() {
  using namespace widgets;
  // Widgets name these commands as text that Tcl looks up when the event happens. A misspelt name
  // therefore fails only at the click, not while the window is built.
  register_command("browse_source", [this](int, Tcl_Obj* const*) { browse_source(); return std::string(); });
  register_command("browse_video", [this](int, Tcl_Obj* const*) { browse_video(); return std::string(); });
  // The binding puts tkdnd's %D in as the single argument. The returned "copy" tells tkdnd which
  // action the drop performed.
  register_command("on_drop_source", [this](int objc, Tcl_Obj* const* objv) {
    on_drop_source(objc > 1 ? Tcl_GetString(objv[1]) : "");
    return std::string("copy");
  });
  register_command("on_drop_video", [this](int objc, Tcl_Obj* const* objv) {
    on_drop_video(objc > 1 ? Tcl_GetString(objv[1]) : "");
    return std::string("copy");
  });
  register_command("on_lang_change", [this](int, Tcl_Obj* const*) { on_lang_change(); return std::string(); });
  register_command("start_check", [this](int, Tcl_Obj* const*) { start_check(); return std::string(); });
  register_command("open_excel", [this](int, Tcl_Obj* const*) { open_excel(); return std::string(); });
  register_command("open_pdf", [this](int, Tcl_Obj* const*) { open_pdf(); return std::string(); });
  register_command("save_project", [this](int, Tcl_Obj* const*) { save_project_dialog(); return std::string(); });
  register_command("load_project", [this](int, Tcl_Obj* const*) { load_project_dialog(); return std::string(); });
  register_command("on_tree_double_click", [this](int, Tcl_Obj* const*) {
    on_tree_double_click();
    return std::string();
  });

  call({"wm", "title", ".", "Veltrano"});
  call({"wm", "geometry", ".", "580x680"});
  // The width is fixed and the height is free; the results table is the part packed to expand into
  // added height.
  call({"wm", "resizable", ".", 0, 1});
  // The variables exist before the widgets tied to them, so threshold_value and get_var find
  // values from the start. The threshold's 10 lies inside the slider's range of 1 to 30.
  set_var(tkvars::SOURCE, "");
  set_var(tkvars::VIDEO, "");
  set_var(tkvars::THRESHOLD, "10");

  call({"frame", LANG_BAR, "-bg", "#f0f0f0"});
  call({"pack", LANG_BAR, "-fill", "x", "-padx", 16, "-pady", std::vector<std::string>{"8", "0"}});
  call({"label", LANG_LABEL, "-text", t("lang_label"), "-bg", "#f0f0f0", "-fg", "#555", "-font", font(9)});
  call({"pack", LANG_LABEL, "-side", "right", "-padx", std::vector<std::string>{"4", "0"}});
  // apply_lang fetches this path with `at`, which throws for a missing key, so the entry must be
  // made before the first language switch.
  tw_["lang_label"] = LANG_LABEL;
  // Set before the combobox is created so that it opens on the current language. As it is
  // read-only, the user can pick only "vi" or "en".
  set_var(tkvars::LANG, get_lang());
  call({"ttk::combobox", LANG_MENU, "-textvariable", tkvars::LANG, "-values", std::vector<std::string>{"vi", "en"},
        "-width", 5, "-state", "readonly", "-font", font(9)});
  call({"pack", LANG_MENU, "-side", "right"});
  call({"bind", LANG_MENU, "<<ComboboxSelected>>", "::veltrano::cmd::on_lang_change"});

  call({"frame", ZONES});
  call({"pack", ZONES, "-fill", "x", "-padx", 16, "-pady", 8});
  // The two drop zones: a titled frame, its hint label and a Browse button.
  const auto build_zone = [this](const char* frame, const char* title_key, const char* label, const char* hint_key,
                                 const char* browse, const char* command, const char* padx_left,
                                 const char* padx_right) {
    // Keys are passed in, not texts, so both zones are titled in the language current at this
    // moment. apply_lang later sets the texts again from the same keys.
    call({"labelframe", frame, "-text", t(title_key), "-padx", 10, "-pady", 10});
    call({"pack", frame, "-side", "left", "-fill", "both", "-expand", 1, "-padx",
          std::vector<std::string>{padx_left, padx_right}});
    call({"label", label, "-text", t(hint_key), "-fg", HINT_GREY, "-wraplength", 200, "-justify", "center",
          "-height", 4});
    call({"pack", label});
    call({"button", browse, "-text", BROWSE_TEXT, "-command", command});
    call({"pack", browse, "-pady", 4});
  };
  // The left zone is padded only on its right and the second only on its left: the outer edges
  // stay flush with the row and 6 + 6 pixels separate the zones.
  build_zone(SRC_FRAME, "src_frame_title", SRC_LABEL, "src_drop_hint", SRC_BROWSE, "::veltrano::cmd::browse_source",
             "0", "6");
  tw_["btn_browse_src"] = SRC_BROWSE;
  build_zone(VID_FRAME, "vid_frame_title", VID_LABEL, "vid_drop_hint", VID_BROWSE, "::veltrano::cmd::browse_video",
             "6", "0");
  tw_["btn_browse_vid"] = VID_BROWSE;

  if (has_dnd_) {
    // The hint labels are the drop targets, not their frames, so a drop has to land on the text
    // area of a zone.
    call({"tkdnd::drop_target", "register", SRC_LABEL, "DND_Files"});
    call({"bind", SRC_LABEL, "<<Drop>>", "::veltrano::cmd::on_drop_source %D"});
    call({"tkdnd::drop_target", "register", VID_LABEL, "DND_Files"});
    call({"bind", VID_LABEL, "<<Drop>>", "::veltrano::cmd::on_drop_video %D"});
  }

  call({"frame", THRESH_FRAME});
  call({"pack", THRESH_FRAME, "-fill", "x", "-padx", 16, "-pady", 4});
  call({"label", THRESH_LABEL, "-text", t("threshold_label")});
  call({"pack", THRESH_LABEL, "-side", "left"});
  tw_["threshold_label"] = THRESH_LABEL;
  // The slider and the label beside it share one variable, so the label follows every move without
  // a callback; the slider's own number display is turned off.
  call({"scale", THRESH_SCALE, "-from", 1, "-to", 30, "-variable", tkvars::THRESHOLD, "-orient", "horizontal",
        "-length", 220, "-resolution", 1, "-showvalue", 0});
  call({"pack", THRESH_SCALE, "-side", "left", "-padx", 6});
  call({"label", THRESH_VALUE, "-textvariable", tkvars::THRESHOLD, "-width", 3});
  call({"pack", THRESH_VALUE, "-side", "left"});

  call({"button", CHECK_BTN, "-text", t("btn_check"), "-font", font(11, true), "-bg", "#2F5597", "-fg", "white",
        "-padx", 20, "-pady", 6, "-activebackground", "#1E3A6E", "-activeforeground", "white", "-command",
        "::veltrano::cmd::start_check"});
  call({"pack", CHECK_BTN, "-pady", 10});
  set_var(tkvars::PROGRESS, "0");
  call({"ttk::progressbar", PROGRESS, "-variable", tkvars::PROGRESS, "-maximum", 100, "-length", 540});
  call({"pack", PROGRESS, "-padx", 16});
  call({"label", STATUS_LABEL, "-text", "", "-fg", "#555"});
  call({"pack", STATUS_LABEL, "-pady", 2});
  call({"label", RESULT_LABEL, "-text", "", "-font", font(11)});
  call({"pack", RESULT_LABEL, "-pady", 4});

  call({"frame", BTN_FRAME});
  call({"pack", BTN_FRAME, "-pady", 2});
  // Disabled until a check has handed over its report path and enables it through the sink.
  call({"button", OPEN_BTN, "-text", t("btn_open_excel"), "-state", "disabled", "-command",
        "::veltrano::cmd::open_excel"});
  call({"pack", OPEN_BTN, "-side", "left", "-padx", 4});
  call({"button", OPEN_PDF_BTN, "-text", t("btn_open_pdf"), "-state", "disabled", "-command",
        "::veltrano::cmd::open_pdf"});
  call({"pack", OPEN_PDF_BTN, "-side", "left", "-padx", 4});

  call({"frame", PROJ_FRAME});
  call({"pack", PROJ_FRAME, "-pady", 2});
  call({"button", SAVE_PROJ_BTN, "-text", t("btn_save_project"), "-command", "::veltrano::cmd::save_project"});
  call({"pack", SAVE_PROJ_BTN, "-side", "left", "-padx", 4});
  call({"button", LOAD_PROJ_BTN, "-text", t("btn_load_project"), "-command", "::veltrano::cmd::load_project"});
  call({"pack", LOAD_PROJ_BTN, "-side", "left", "-padx", 4});

  call({"frame", TREE_FRAME});
  call({"pack", TREE_FRAME, "-fill", "both", "-expand", 1, "-padx", 16, "-pady", 4});
  // File names go in the tree column "#0", the rest in these four. populate_tree passes its values
  // by position, so a change of order here must be made there too.
  call({"ttk::treeview", TREE, "-columns", std::vector<std::string>{"type", "status", "conf", "ts"}, "-show",
        std::vector<std::string>{"tree", "headings"}, "-height", 6});
  call({TREE, "heading", "#0", "-text", t("col_filename"), "-anchor", "w"});
  call({TREE, "heading", "type", "-text", t("col_type")});
  call({TREE, "heading", "status", "-text", t("col_status")});
  call({TREE, "heading", "conf", "-text", t("col_confidence")});
  call({TREE, "heading", "ts", "-text", t("col_timestamp")});
  call({TREE, "column", "#0", "-width", 200, "-stretch", 1});
  call({TREE, "column", "type", "-width", 55, "-anchor", "center"});
  call({TREE, "column", "status", "-width", 100, "-anchor", "center"});
  call({TREE, "column", "conf", "-width", 80, "-anchor", "center"});
  call({TREE, "column", "ts", "-width", 120, "-anchor", "center"});
  // Table and scrollbar are tied both ways: the bar scrolls the table through yview, and the table
  // reports its position back through the set command.
  call({"ttk::scrollbar", SCROLLBAR, "-orient", "vertical", "-command", std::vector<std::string>{TREE, "yview"}});
  call({TREE, "configure", "-yscrollcommand", std::vector<std::string>{SCROLLBAR, "set"}});
  call({"pack", TREE, "-side", "left", "-fill", "both", "-expand", 1});
  // The scrollbar takes its place ahead of the table: the table asks for the
  // sum of its column widths, more than the frame holds, and packed after it
  // the scrollbar would get no room at all.
  call({"pack", SCROLLBAR, "-side", "right", "-fill", "y", "-before", TREE});
  call({"bind", TREE, "<Double-1>", "::veltrano::cmd::on_tree_double_click"});
}

// ---- input selection ------------------------------------------------------

void AppWindow::browse_source() {
  // A cancelled dialog returns an empty string, which leaves the earlier choice in place.
  const std::string path = call({"tk_chooseDirectory", "-title", t("browse_source"), "-parent", "."});
  if (!path.empty()) set_source(path);
}

void AppWindow::browse_video() {
  // Patterns are matched by letter case on X11, so each extension is listed twice: "mp4" gives
  // "*.mp4" and "*.MP4". A mixed-case ending shows up only under the second entry, which lists
  // everything.
  std::vector<std::string> patterns;
  for (const char* ext : {"mp4", "mov", "avi", "mkv", "wmv", "flv", "m4v"}) {
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    patterns.push_back(std::string("*.") + ext);
    patterns.push_back("*." + upper);
  }
  // -filetypes expects a list of pairs, each a label with its patterns, hence the nested lists.
  const TclWord types = list_of({list_of({"Video", patterns}), list_of({t("filedlg_all"), "*"})});
  const std::string path =
      call({"tk_getOpenFile", "-title", t("browse_video"), "-filetypes", types, "-parent", "."});
  if (!path.empty()) set_video(path);
}

void AppWindow::on_drop_source(const std::string& data) {
  if (const auto path = first_dropped_path(interp_, data)) set_source(*path);
}

void AppWindow::on_drop_video(const std::string& data) {
  if (const auto path = first_dropped_path(interp_, data)) set_video(*path);
}

void AppWindow::set_source(const std::string& path) {
  // The variable keeps the full path for the check and the project file; the label shows only the
  // short name. Black text replaces the grey of the hint.
  set_var(tkvars::SOURCE, path);
  // A root has no last component: the source zone shows the whole path.
  const std::string name = last_component(path);
  call({widgets::SRC_LABEL, "configure", "-text", name.empty() ? path : name, "-fg", "black"});
}

void AppWindow::set_video(const std::string& path) {
  set_var(tkvars::VIDEO, path);
  call({widgets::VID_LABEL, "configure", "-text", last_component(path), "-fg", "black"});
}

// ---- language switch ------------------------------------------------------

void AppWindow::on_lang_change() {
  // The language changes first because apply_lang takes each text from t, which answers in the
  // language now set.
  set_lang(get_var(tkvars::LANG));
  apply_lang();
}

void AppWindow::apply_lang() {
  using namespace widgets;
  const std::pair<const char*, const char*> texted[] = {
      {SRC_FRAME, "src_frame_title"},       {VID_FRAME, "vid_frame_title"},   {CHECK_BTN, "btn_check"},
      {OPEN_BTN, "btn_open_excel"},         {OPEN_PDF_BTN, "btn_open_pdf"},   {SAVE_PROJ_BTN, "btn_save_project"},
      {LOAD_PROJ_BTN, "btn_load_project"},
  };
  for (const auto& [widget, key] : texted) call({widget, "configure", "-text", t(key)});
  call({tw_.at("threshold_label"), "configure", "-text", t("threshold_label")});
  call({tw_.at("lang_label"), "configure", "-text", t("lang_label")});
  call({TREE, "heading", "#0", "-text", t("col_filename")});
  call({TREE, "heading", "type", "-text", t("col_type")});
  call({TREE, "heading", "status", "-text", t("col_status")});
  call({TREE, "heading", "conf", "-text", t("col_confidence")});
  call({TREE, "heading", "ts", "-text", t("col_timestamp")});
  // The zone is translated only while it still shows a hint in one of the languages; a chosen
  // folder's name must not be overwritten. The video zone below follows the same rule.
  const std::string src_text = cget(SRC_LABEL, "-text");
  for (const ZoneHints& hints : STRINGS_HINTS) {
    if (src_text == hints.src) {
      call({SRC_LABEL, "configure", "-text", t("src_drop_hint")});
      break;
    }
  }
  const std::string vid_text = cget(VID_LABEL, "-text");
  for (const ZoneHints& hints : STRINGS_HINTS) {
    if (vid_text == hints.vid) {
      call({VID_LABEL, "configure", "-text", t("vid_drop_hint")});
      break;
    }
  }
  // Type and status cells hold translated words, so the rows are built again. populate_tree takes
  // its argument by value, so passing the member hands it a copy and it can assign to that member
  // without harm.
  if (!results_list_.empty()) populate_tree(results_list_);
}

// ---- check run ------------------------------------------------------------

void AppWindow::start_check() {
  const std::string source = get_var(tkvars::SOURCE);
  const std::string video = get_var(tkvars::VIDEO);
  if (source.empty() || video.empty()) {
    show_error("", t("err_select_both"));
    return;
  }
  // Read before any widget changes: if it throws, the check button is still enabled and no check
  // has been counted.
  const int threshold = threshold_value();
  // The disabled button keeps a second check from starting. It comes back with the sink's last
  // call, or in the catch below if the check could not be run.
  call({widgets::CHECK_BTN, "configure", "-state", "disabled"});
  call({widgets::OPEN_BTN, "configure", "-state", "disabled"});
  set_var(tkvars::PROGRESS, "0");
  call({widgets::RESULT_LABEL, "configure", "-text", ""});
  std::shared_ptr<MainThreadLink> link = link_;
  // Counted before the thread exists, so there is no moment at which a started check is missing
  // from check_running.
  link->live_checks.fetch_add(1);
  // All that the check needs is copied in, and `this` is not: the detached thread may outlive the
  // window. The services are copied too, so nothing it reads belongs to the window.
  const auto check = [services = services_, link, source_folder = Path(source), video_path = Path(video),
                      threshold] {
    PostingSink sink(link);
    run_check(services, sink, source_folder, video_path, threshold);
    // Comes after the last post, so the check counts as running until all its changes are queued.
    link->live_checks.fetch_sub(1);
  };
  try {
    try {
      // std::thread receives a copy of `check`, so the original is still whole for the direct call
      // below if the thread cannot be made.
      std::thread(check).detach();
    } catch (const std::system_error&) {
      // No thread for it (a process-count limit, no memory for a stack): the
      // check runs here. The window answers nothing until it ends, then
      // shows its changes as the event loop takes them.
      check();
    }
  } catch (...) {
    // Undoes the count and the disabled button; otherwise check_running would stay true and no new
    // check could be started.
    link->live_checks.fetch_sub(1);
    call({widgets::CHECK_BTN, "configure", "-state", "normal"});
    throw;
  }
}

void AppWindow::update_ui(double progress, const std::string& message) {
  set_var(tkvars::PROGRESS, util::shortest(progress));
  call({widgets::STATUS_LABEL, "configure", "-text", message});
  // Redraws now but takes no queued events, so no other posted change can start in the middle of
  // this one.
  call({"update", "idletasks"});
}

// May be called from any thread: it touches no widget and no interpreter, only the queue of the
// thread named in the link. Ownership of the event passes to Tcl, and that of the two inner
// objects to run_posted_change.
void AppWindow::post(const std::shared_ptr<MainThreadLink>& link, std::function<void(AppWindow&)> change) {
  // Allocated with ckalloc because Tcl releases a handled event with its own matching call.
  auto* event = static_cast<PostedEvent*>(static_cast<void*>(ckalloc(sizeof(PostedEvent))));
  event->header.proc = &run_posted_change;
  event->header.nextPtr = nullptr;
  event->link = new std::shared_ptr<MainThreadLink>(link);
  event->change = new std::function<void(AppWindow&)>(std::move(change));
  // Adding at the tail keeps the changes in the order in which the sink was called.
  Tcl_ThreadQueueEvent(link->thread, &event->header, TCL_QUEUE_TAIL);
  // Queuing alone does not wake a thread that sleeps waiting for events; without the alert the
  // change could sit there until something else happens.
  Tcl_ThreadAlert(link->thread);
}

void AppWindow::show_error(const std::string& title, const std::string& message) {
  // The box waits in an event loop of its own, so changes posted meanwhile, such as enabling the
  // check button, still take effect while it is open.
  call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", title, "-message", message, "-parent", "."});
}

void AppWindow::show_info(const std::string& title, const std::string& message) {
  call({"tk_messageBox", "-icon", "info", "-type", "ok", "-title", title, "-message", message, "-parent", "."});
}

// ---- results table, preview, reports ---------------------------------------

void AppWindow::populate_tree(Results results) {
  using namespace widgets;
  // Stored in the order in which the rows are added below: row i must remain results_list_[i], as
  // a double-click looks its record up by row number.
  results_list_ = std::move(results);
  TclWord children = tcl_call_obj(interp_, {TREE, "children", ""});
  // All row ids go to delete as one list argument; an empty table gives an empty list, which
  // deletes nothing.
  call({TREE, "delete", children});
  for (const fingerprint::MatchResult& r : results_list_) {
    // Any file type other than "image" is shown as a video.
    const std::string type = r.file_type == "image" ? t("type_image") : t("type_video");
    const std::string status = r.matched ? t("matched_yes") : t("matched_no");
    // An unmatched row shows a dash, whatever number its record carries.
    const std::string conf = r.matched ? util::shortest(r.confidence) + "%" : std::string(EM_DASH);
    const std::string times = report::format_timestamps(r.timestamps);
    call({TREE, "insert", "", "end", "-text", r.source_path.filename().string(), "-values",
          std::vector<std::string>{type, status, conf, times}, "-tags",
          std::vector<std::string>{r.matched ? "matched" : "unmatched"}});
  }
  call({TREE, "tag", "configure", "matched", "-background", "#E2EFDA"});
  call({TREE, "tag", "configure", "unmatched", "-background", "#FCE4D6"});
}

void AppWindow::on_tree_double_click() {
  // The selection is read instead of the click position, so a double-click with no row selected,
  // for instance on a heading, ends at the empty list.
  TclWord selection = tcl_call_obj(interp_, {widgets::TREE, "selection"});
  const std::vector<std::string> items = tcl_list_elements(interp_, selection.obj());
  if (items.empty()) return;
  const std::size_t index = std::stoul(call({widgets::TREE, "index", items.front()}));
  // Guards the lookup in case the table and the stored list differ in length.
  if (index < results_list_.size()) {
    // The preview works on its own copy, so it does not depend on the stored list staying as it
    // is.
    const fingerprint::MatchResult result = results_list_[index];
    open_preview(result);
  }
}

// Scales the picture to fit 280 by 210 and copies it into a new Tk photo, whose name is returned.
// The photo lives in the interpreter until "image delete", so the caller has to arrange for that.
std::string AppWindow::make_photo(const image::ImagePtr& img) {
  const image::ImagePtr fitted = image::fit_within(img, 280, 210);
  const cv::Mat& pixels = fitted->mat();
  const std::string name = call({"image", "create", "photo"});
  Tk_PhotoHandle photo = Tk_FindPhoto(interp_, name.c_str());
  if (photo == nullptr) throw TclError("photo image " + name + " not found");
  Tk_PhotoImageBlock block{};
  // Tk only reads through this pointer and copies the pixels during the call below, so the scaled
  // image may be released on return.
  block.pixelPtr = const_cast<unsigned char*>(pixels.ptr<unsigned char>(0));
  block.width = pixels.cols;
  block.height = pixels.rows;
  // The distance between row starts in bytes. It is taken from the matrix because rows may be
  // padded beyond width times channels.
  block.pitch = static_cast<int>(pixels.step[0]);
  block.pixelSize = pixels.channels();
  if (pixels.channels() == 3) {
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    // An offset not below the pixel size means no alpha to Tk: 3 with 3-byte pixels here, 1 with
    // 1-byte pixels below.
    block.offset[3] = 3;  // no alpha
  } else {
    // Red, green and blue all read the same single byte, so a value of 128 becomes the grey 128,
    // 128, 128.
    block.offset[0] = block.offset[1] = block.offset[2] = 0;
    block.offset[3] = 1;  // no alpha
  }
  if (Tk_PhotoPutBlock(interp_, photo, &block, 0, 0, block.width, block.height, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
  return name;
}

void AppWindow::open_preview(const fingerprint::MatchResult& result) {
  const std::string name = result.source_path.filename().string();
  // The counter never goes back, so each preview gets a widget path of its own and several can be
  // open at once.
  const std::string top = ".preview" + std::to_string(++preview_count_);
  call({"toplevel", top});
  call({"wm", "title", top, std::string(PREVIEW_PREFIX) + name});
  call({"wm", "geometry", top, "660x340"});
  call({"wm", "resizable", top, 0, 0});

  const std::string src_pane = top + ".src";
  call({"labelframe", src_pane, "-text", t("preview_src"), "-padx", 6, "-pady", 6});
  call({"pack", src_pane, "-side", "left", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8});
  // A record may lack a thumbnail; the pane then shows just the file name.
  if (result.source_thumbnail) {
    const std::string photo = make_photo(result.source_thumbnail);
    const std::string label = src_pane + ".image";
    call({"label", label, "-image", photo});
    // Ties the photo's life to its label. Without this each closed preview would leave its picture
    // in the interpreter's memory.
    call({"bind", label, "<Destroy>", std::vector<std::string>{"image", "delete", photo}});
    call({"pack", label});
  }
  call({"label", src_pane + ".name", "-text", name, "-wraplength", 270, "-justify", "center"});
  call({"pack", src_pane + ".name"});

  const std::string frame_pane = top + ".frame";
  call({"labelframe", frame_pane, "-text", t("preview_frame"), "-padx", 6, "-pady", 6});
  call({"pack", frame_pane, "-side", "left", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8});
  if (result.matched && result.best_frame) {
    const std::string photo = make_photo(result.best_frame);
    const std::string label = frame_pane + ".image";
    call({"label", label, "-image", photo});
    call({"bind", label, "<Destroy>", std::vector<std::string>{"image", "delete", photo}});
    call({"pack", label});
    // A best frame can come without a time, which is then shown as "?".
    const std::string time = result.best_frame_ts ? report::format_timestamp(*result.best_frame_ts) : "?";
    call({"label", frame_pane + ".at", "-text", t("preview_at", {{"ts", time}, {"conf", result.confidence}})});
    call({"pack", frame_pane + ".at"});
    call({"label", frame_pane + ".all", "-text",
          t("preview_all_ts", {{"ts", report::format_timestamps(result.timestamps)}}), "-wraplength", 270});
    call({"pack", frame_pane + ".all"});
  } else {
    call({"label", frame_pane + ".none", "-text", t("preview_no_match"), "-fg", "#C00", "-font", font(13, true)});
    call({"pack", frame_pane + ".none", "-expand", 1});
  }
}

void AppWindow::open_excel() {
  // No path means that no check has delivered a workbook yet, so there is nothing to do.
  if (!xlsx_path_) return;
  if (!std::filesystem::exists(*xlsx_path_)) {
    // Reached when the report was removed or moved after the check. Called from the button, the
    // exception ends in Command::invoke and appears on standard error.
    throw std::runtime_error("Cannot open " + xlsx_path_->string() + ": the file does not exist");
  }
  platform::open_document(*xlsx_path_);
}

void AppWindow::open_pdf() {
  // Unlike open_excel, a missing file is passed over without a message.
  if (pdf_path_ && std::filesystem::exists(*pdf_path_)) platform::open_document(*pdf_path_);
}

// ---- project dialogs -------------------------------------------------------

namespace {

// The outer list is needed even for one entry, because the dialog expects a list of types.
TclWord project_file_types() { return list_of({list_of({"Veltrano project", "*.veltrano"})}); }

}  // namespace

void AppWindow::save_project_dialog() {
  if (results_list_.empty()) {
    show_info("", t("project_no_results"));
    return;
  }
  // A name typed without an ending gets the default one: "job" becomes "job.veltrano".
  const std::string path = call({"tk_getSaveFile", "-title", t("project_save_title"), "-filetypes",
                                 project_file_types(), "-defaultextension", ".veltrano", "-parent", "."});
  if (path.empty()) return;
  // Paths and threshold are taken from the window as it stands now, the results from the last
  // table filled. If saving throws, the confirmation below is not shown.
  save_project(get_var(tkvars::SOURCE), get_var(tkvars::VIDEO), threshold_value(), results_list_, path);
  show_info(t("project_saved_title"), t("project_saved_msg", {{"path", path}}));
}

void AppWindow::load_project_dialog() {
  const std::string path = call(
      {"tk_getOpenFile", "-title", t("project_load_title"), "-filetypes", project_file_types(), "-parent", "."});
  if (path.empty()) return;
  std::optional<ProjectData> data;
  // An unreadable file and unusable contents both leave `data` empty and give the same message.
  // The window is changed only after this test, so a rejected project leaves the current state
  // alone.
  if (const auto project = load_project(path)) data = read_project_data(*project);
  if (!data) {
    show_error(t("project_err"), t("project_invalid"));
    return;
  }
  set_source(data->source_folder);
  set_video(data->video_path);
  set_var(tkvars::THRESHOLD, std::to_string(data->threshold));
  // Counted before populate_tree, which takes the vector by move and leaves nothing dependable to
  // count: 3 matches among 8 records give 3 used and 5 unused.
  std::size_t used = 0;
  for (const fingerprint::MatchResult& r : data->results) used += r.matched ? 1 : 0;
  const std::size_t total = data->results.size();
  populate_tree(std::move(data->results));
  call({widgets::RESULT_LABEL, "configure", "-text",
        t("project_summary", {{"used", used}, {"unused", total - used}})});
}

// ---- VeltranoApp ------------------------------------------------------------

VeltranoApp::VeltranoApp() : VeltranoApp(WindowOptions{}) {}

VeltranoApp::VeltranoApp(WindowOptions options) : window_(std::make_unique<AppWindow>(std::move(options))) {}

VeltranoApp::~VeltranoApp() = default;

Tcl_Interp* VeltranoApp::interp() const { return window_->interp(); }

AppWindow& VeltranoApp::window() { return *window_; }

void VeltranoApp::run() {
  // Returns once the main window has been destroyed, which can happen while a worker is still
  // busy.
  Tk_MainLoop();
  if (window_->check_running()) {
    // A check is still running: let its write in progress finish, end what it
    // started and leave without running destructors under the live worker.
    util::end_live_work();
    // _exit skips the usual flushing of C streams, so buffered output has to be written out here.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
}

}  // namespace veltrano::desktop

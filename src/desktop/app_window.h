// AppWindow: the state and operations of the desktop main window behind
// VeltranoApp: widget construction, input selection, language switch, the
// check run with its posted changes, results table, preview, reports and
// project dialogs. Every operation runs on the thread that created the
// window (the toolkit's thread); the check's worker only posts to it.
//
// Owned by VeltranoApp; tests reach it through VeltranoApp::window().
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tcl.h>

#include "desktop/check_services.h"
#include "desktop/gui.h"
#include "desktop/tcl_call.h"

namespace veltrano::desktop {

// Widget paths of the main window.
namespace widgets {
inline constexpr const char* LANG_BAR = ".lang_bar";
inline constexpr const char* LANG_LABEL = ".lang_bar.lang_label";
inline constexpr const char* LANG_MENU = ".lang_bar.lang_menu";
inline constexpr const char* ZONES = ".zones";
inline constexpr const char* SRC_FRAME = ".zones.src";
inline constexpr const char* SRC_LABEL = ".zones.src.label";
inline constexpr const char* SRC_BROWSE = ".zones.src.browse";
inline constexpr const char* VID_FRAME = ".zones.vid";
inline constexpr const char* VID_LABEL = ".zones.vid.label";
inline constexpr const char* VID_BROWSE = ".zones.vid.browse";
inline constexpr const char* THRESH_FRAME = ".thresh";
inline constexpr const char* THRESH_LABEL = ".thresh.label";
inline constexpr const char* THRESH_SCALE = ".thresh.scale";
inline constexpr const char* THRESH_VALUE = ".thresh.value";
inline constexpr const char* CHECK_BTN = ".check";
inline constexpr const char* PROGRESS = ".progress";
inline constexpr const char* STATUS_LABEL = ".status";
inline constexpr const char* RESULT_LABEL = ".result";
inline constexpr const char* BTN_FRAME = ".btns";
inline constexpr const char* OPEN_BTN = ".btns.open";
inline constexpr const char* OPEN_PDF_BTN = ".btns.open_pdf";
inline constexpr const char* PROJ_FRAME = ".proj";
inline constexpr const char* SAVE_PROJ_BTN = ".proj.save";
inline constexpr const char* LOAD_PROJ_BTN = ".proj.load";
inline constexpr const char* TREE_FRAME = ".tree_frame";
inline constexpr const char* TREE = ".tree_frame.tree";
inline constexpr const char* SCROLLBAR = ".tree_frame.scroll";
}  // namespace widgets

// Tk variables of the main window.
namespace tkvars {
inline constexpr const char* SOURCE = "::veltrano::source";
inline constexpr const char* VIDEO = "::veltrano::video";
inline constexpr const char* THRESHOLD = "::veltrano::threshold";
inline constexpr const char* LANG = "::veltrano::lang";
inline constexpr const char* PROGRESS = "::veltrano::progress";
}  // namespace tkvars

// The link from worker threads to a window: the toolkit thread to post to and
// the window, cleared when the window goes away so that late changes are dropped.
struct MainThreadLink {
  Tcl_ThreadId thread{};
  AppWindow* window = nullptr;     // read and cleared on the toolkit thread only
  std::atomic<int> live_checks{0};  // worker threads still running
};

class AppWindow {
 public:
  // Starts Tcl and Tk and builds the window; see VeltranoApp.
  explicit AppWindow(WindowOptions options);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  Tcl_Interp* interp() const { return interp_; }
  bool has_dnd() const { return has_dnd_; }
  const std::map<std::string, std::string>& tw() const { return tw_; }
  const Results& results_list() const { return results_list_; }
  const std::optional<Path>& xlsx_path() const { return xlsx_path_; }
  const std::optional<Path>& pdf_path() const { return pdf_path_; }
  // True while a check's worker thread is running.
  bool check_running() const { return link_->live_checks.load() > 0; }

  // Input selection.
  void browse_source();
  void browse_video();
  void on_drop_source(const std::string& data);
  void on_drop_video(const std::string& data);
  void set_source(const std::string& path);
  void set_video(const std::string& path);

  // Language switch.
  void on_lang_change();
  void apply_lang();

  // Check run.
  void start_check();
  void update_ui(double progress, const std::string& message);
  void set_xlsx_path(const Path& path) { xlsx_path_ = path; }
  void set_pdf_path(const Path& path) { pdf_path_ = path; }

  // Results table, preview and reports.
  void populate_tree(Results results);
  void on_tree_double_click();
  void open_preview(const fingerprint::MatchResult& result);
  void open_excel();
  void open_pdf();

  // Project dialogs.
  void save_project_dialog();
  void load_project_dialog();

  // Posts `change` to run on the toolkit thread after every change posted
  // before it. Safe on any thread; dropped when the window is gone.
  static void post(const std::shared_ptr<MainThreadLink>& link, std::function<void(AppWindow&)> change);
  const std::shared_ptr<MainThreadLink>& link() const { return link_; }

  // Message boxes through tk_messageBox (error or information icon).
  void show_error(const std::string& title, const std::string& message);
  void show_info(const std::string& title, const std::string& message);

  // A widget option's value, a widget call, a variable (for the window's own
  // code and for tests).
  std::string call(std::initializer_list<TclWord> words);
  std::string cget(const std::string& widget, const std::string& option);
  std::string get_var(const char* name) const;
  void set_var(const char* name, const std::string& value);

 private:
  void start_tk();
  void build_ui();
  void register_command(const std::string& name, std::function<std::string(int, Tcl_Obj* const*)> fn);
  int threshold_value() const;
  std::string make_photo(const image::ImagePtr& img);

  Tcl_Interp* interp_ = nullptr;
  CheckServices services_;
  bool try_dnd_ = true;
  bool has_dnd_ = false;
  std::shared_ptr<MainThreadLink> link_;
  std::optional<Path> xlsx_path_;
  std::optional<Path> pdf_path_;
  Results results_list_;
  std::map<std::string, std::string> tw_;
  int preview_count_ = 0;
  struct Command;
  std::vector<std::unique_ptr<Command>> commands_;
};

// Writes the report of an error that left a window callback to standard error.
void report_callback_error(const std::string& where, const std::exception_ptr& error);

}  // namespace veltrano::desktop

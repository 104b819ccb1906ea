// A fixture that builds the desktop window in a scratch home, replaces the
// toolkit's dialogs and message boxes by recording procedures and pumps the
// event loop for posted changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tcl.h>

#include "desktop/app_window.h"
#include "desktop/gui.h"
#include "desktop/tcl_call.h"
#include "fake_services.h"
#include "testing/testing.h"

namespace veltrano::desktop::testing {

class GuiTest : public ::testing::Test {
 protected:
  void TearDown() override { app_.reset(); }

  // Builds a window in `lang` with the given services (a fake check by default).
  void make_app(const std::string& lang, CheckServices services = FakeCheck().services(), bool dnd = true) {
    force_lang(lang);
    app_.reset();
    WindowOptions options;
    options.services = std::move(services);
    options.drag_and_drop = dnd;
    app_ = std::make_unique<VeltranoApp>(std::move(options));
    tcl("namespace eval ::test { variable boxes {}; variable dialogs {}; variable answers {} }\n"
        "proc tk_messageBox args { lappend ::test::boxes $args; return ok }\n"
        "foreach d {tk_chooseDirectory tk_getOpenFile tk_getSaveFile} {\n"
        "  proc $d args [format {\n"
        "    lappend ::test::dialogs [list %s {*}$args]\n"
        "    set a [lindex $::test::answers 0]\n"
        "    set ::test::answers [lrange $::test::answers 1 end]\n"
        "    return $a\n"
        "  } $d]\n"
        "}\n");
  }

  AppWindow& w() { return app_->window(); }
  Tcl_Interp* interp() { return app_->interp(); }

  // Runs a test script; fails the test when it raises.
  std::string tcl(const std::string& script) {
    if (Tcl_EvalEx(interp(), script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
      ADD_FAILURE() << "Tcl error: " << Tcl_GetStringResult(interp()) << "\nin: " << script;
    }
    return Tcl_GetStringResult(interp());
  }
  std::string call(std::initializer_list<TclWord> words) { return tcl_call(interp(), words); }
  std::vector<std::string> list(const std::string& script) {
    TclWord value(tcl(script));
    return tcl_list_elements(interp(), value.obj());
  }
  std::string text(const std::string& widget) { return w().cget(widget, "-text"); }

  // The answers that the next dialogs return, in order ("" = cancel).
  void answer_dialogs(const std::vector<std::string>& answers) {
    TclWord words(answers);
    w().set_var("::test::answers", Tcl_GetString(words.obj()));
  }
  // One option of the k-th recorded message box or dialog.
  std::string box(std::size_t k, const std::string& option) {
    return tcl("dict get [lindex $::test::boxes " + std::to_string(k) + "] " + option);
  }
  std::size_t box_count() { return std::stoul(tcl("llength $::test::boxes")); }
  std::size_t dialog_count() { return std::stoul(tcl("llength $::test::dialogs")); }
  std::string dialog(std::size_t k, const std::string& option) {
    return tcl("dict get [lrange [lindex $::test::dialogs " + std::to_string(k) + "] 1 end] " + option);
  }

  // Services the event loop until `done` holds (a generous limit guards
  // against a hang; it is not a measure of speed).
  void pump_until(const std::function<bool()>& done, const char* what,
                  std::chrono::seconds patience = std::chrono::seconds(120)) {
    const auto limit = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) {
        FAIL() << "gave up waiting for " << what;
      }
      if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  // Services every event that is pending now.
  void pump() {
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
  }
  // Runs a check through the Check button and waits for its end.
  void run_check_to_end() {
    call({widgets::CHECK_BTN, "invoke"});
    pump_until([&] { return !w().check_running() && w().cget(widgets::CHECK_BTN, "-state") == "normal"; },
               "the end of the check");
    pump();
  }

  veltrano::testing::Scratch scratch_;
  std::unique_ptr<VeltranoApp> app_;
};

}  // namespace veltrano::desktop::testing

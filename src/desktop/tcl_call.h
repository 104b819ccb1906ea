// Calling Tcl from C++ without pasting text into scripts: every command is an
// object vector of whole words (texts, numbers or lists), evaluated with
// Tcl_EvalObjv, so paths and translated texts arrive exactly as given.
//
// Used by the window code (gui.cc) for every widget, variable and dialog call.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <tcl.h>

namespace veltrano::desktop {

// A failed Tcl command: its result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One word of a command.
class TclWord {
 public:
  TclWord(const char* text);
  TclWord(const std::string& text);
  TclWord(int value);
  TclWord(double value);
  TclWord(const std::vector<std::string>& list);
  TclWord(Tcl_Obj* obj);  // takes a reference
  TclWord(const TclWord& other);
  TclWord& operator=(const TclWord&) = delete;
  ~TclWord();

  Tcl_Obj* obj() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

// Runs the command made of `words` at global level; returns its result text.
// Throws TclError with the interpreter's message when it fails.
std::string tcl_call(Tcl_Interp* interp, std::initializer_list<TclWord> words);
std::string tcl_call(Tcl_Interp* interp, const std::vector<TclWord>& words);

// The same, returning the result object (with a reference for the caller's
// TclWord).
TclWord tcl_call_obj(Tcl_Interp* interp, std::initializer_list<TclWord> words);

// Runs a fixed script (no user text in it). Throws TclError on failure.
std::string tcl_script(Tcl_Interp* interp, const char* script);

// The elements of a Tcl list. Throws TclError when `list` is not one.
std::vector<std::string> tcl_list_elements(Tcl_Interp* interp, Tcl_Obj* list);

}  // namespace veltrano::desktop

/*
 * Wraps C++ values as reference-counted Tcl objects and runs them as commands. The tcl_call
 * overloads meet in the vector one, which evaluates at global level and turns a failed status into
 * a TclError with the interpreter's result text; tcl_call_obj builds on it.
 */
#include "desktop/tcl_call.h"

namespace veltrano::desktop {

namespace {

Tcl_Obj* string_obj(const std::string& text) {
  return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

// A new Tcl object starts with a count of zero; this takes the reference that ~TclWord gives back.
Tcl_Obj* held(Tcl_Obj* obj) {
  Tcl_IncrRefCount(obj);
  return obj;
}

}  // namespace

TclWord::TclWord(const char* text) : obj_(held(Tcl_NewStringObj(text, -1))) {}
TclWord::TclWord(const std::string& text) : obj_(held(string_obj(text))) {}
TclWord::TclWord(int value) : obj_(held(Tcl_NewIntObj(value))) {}
TclWord::TclWord(double value) : obj_(held(Tcl_NewDoubleObj(value))) {}
TclWord::TclWord(const std::vector<std::string>& list) : obj_(held(Tcl_NewListObj(0, nullptr))) {
  // The list takes its own reference to each item, so the items need no held().
  for (const std::string& item : list) Tcl_ListObjAppendElement(nullptr, obj_, string_obj(item));
}
TclWord::TclWord(Tcl_Obj* obj) : obj_(held(obj)) {}
TclWord::TclWord(const TclWord& other) : obj_(held(other.obj_)) {}
TclWord::~TclWord() { Tcl_DecrRefCount(obj_); }

std::string tcl_call(Tcl_Interp* interp, const std::vector<TclWord>& words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  // Only pointers are copied here; the words keep the objects alive during the call.
  for (const TclWord& word : words) objv.push_back(word.obj());
  const int code = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  std::string result = Tcl_GetStringResult(interp);
  if (code != TCL_OK) throw TclError(result);
  return result;
}

std::string tcl_call(Tcl_Interp* interp, std::initializer_list<TclWord> words) {
  return tcl_call(interp, std::vector<TclWord>(words));
}

TclWord tcl_call_obj(Tcl_Interp* interp, std::initializer_list<TclWord> words) {
  tcl_call(interp, std::vector<TclWord>(words));
  // The reference must be taken before another command replaces the interpreter's result.
  return TclWord(Tcl_GetObjResult(interp));
}

std::string tcl_script(Tcl_Interp* interp, const char* script) {
  const int code = Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL);
  std::string result = Tcl_GetStringResult(interp);
  if (code != TCL_OK) throw TclError(result);
  return result;
}

std::vector<std::string> tcl_list_elements(Tcl_Interp* interp, Tcl_Obj* list) {
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(interp, list, &count, &items) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(interp));
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char* bytes = Tcl_GetStringFromObj(items[i], &length);
    // The item array belongs to the list, so each text is copied out.
    out.emplace_back(bytes, static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace veltrano::desktop

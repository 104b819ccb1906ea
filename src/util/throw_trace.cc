/*
 * Takes the place of the C++ runtime's throw entry point, stores the raw return addresses of each
 * throw in a fixed ring, and turns them into text only when a trace is asked for. A throwing
 * thread fills one slot under the ring's mutex and then goes on to the runtime's own throw. A
 * lookup picks the newest matching slot, copies it out under the same mutex and symbolises the
 * copy.
 */
#include "util/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace veltrano::util {
namespace {

constexpr int MAX_FRAMES = 48;
constexpr int RING_SIZE = 64;

struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  // 0 marks a slot not yet filled, which is why real throws count from 1.
  unsigned long sequence = 0;
  int frame_count = 0;
  void* frames[MAX_FRAMES] = {};
};

// The most recent throws of the whole process, oldest overwritten first. A
// fixed ring: recording a throw never allocates.
ThrowRecord g_ring[RING_SIZE];
unsigned long g_next_sequence = 1;
std::mutex g_ring_mutex;

using CxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrowFn runtime_throw() {
  // RTLD_NEXT searches the objects after this one, so it skips the definition below, which would
  // otherwise call itself.
  static const CxaThrowFn fn = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

void record_throw(const void* object, const std::type_info* type, void** frames, int count) noexcept {
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  // Throw 65 lands in slot 65 % 64 = 1 and replaces throw 1.
  ThrowRecord& slot = g_ring[g_next_sequence % RING_SIZE];
  slot.object = object;
  slot.type = type;
  slot.sequence = g_next_sequence++;
  slot.frame_count = count;
  std::memcpy(slot.frames, frames, sizeof(void*) * static_cast<std::size_t>(count));
}

// "module(symbol+0x1f) [0xaddr]" as backtrace_symbols writes it, made into
// "function+0x1f (module)" with the function demangled.
std::string readable_frame(const char* raw) {
  const std::string text = raw;
  const auto open = text.find('(');
  const auto close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return text;
  const std::string module = text.substr(0, open);
  const std::string inside = text.substr(open + 1, close - open - 1);
  const auto plus = inside.rfind('+');
  const std::string symbol = plus == std::string::npos ? inside : inside.substr(0, plus);
  const std::string offset = plus == std::string::npos ? "" : inside.substr(plus);
  if (symbol.empty()) return "?? (" + module + offset + ")";
  return demangle(symbol.c_str()) + offset + " (" + module + ")";
}

std::vector<std::string> symbolise(void* const* frames, int count) {
  std::vector<std::string> out;
  if (count <= 0) return out;
  char** names = backtrace_symbols(frames, count);
  if (names == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    out.push_back(readable_frame(names[i]));
    // Nothing above main belongs to the program.
    if (std::strncmp(out.back().c_str(), "main+", 5) == 0) break;
  }
  // The strings lie inside the one block that backtrace_symbols allocated, so a single free
  // releases them all.
  std::free(names);
  return out;
}

std::vector<std::string> find_trace(const void* object, const std::type_info& type) noexcept {
  try {
    void* frames[MAX_FRAMES];
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(g_ring_mutex);
      const ThrowRecord* best = nullptr;
      for (const auto& record : g_ring) {
        if (record.sequence == 0 || record.type == nullptr || *record.type != type) continue;
        if (object != nullptr && record.object != object) continue;
        // A later exception can reuse a freed object's address, so among equal matches the highest
        // sequence wins.
        if (best == nullptr || record.sequence > best->sequence) best = &record;
      }
      if (best == nullptr) return {};
      count = best->frame_count;
      std::memcpy(frames, best->frames, sizeof(void*) * static_cast<std::size_t>(count));
    }
    // Runs after the lock is released: symbolising allocates, and an allocation failure thrown
    // here would come back through record_throw and wait on the same mutex.
    return symbolise(frames, count);
  } catch (...) {
    return {};
  }
}

}  // namespace

std::vector<std::string> throw_trace(const void* object, const std::type_info& type) noexcept {
  if (object == nullptr) return {};
  return find_trace(object, type);
}

std::vector<std::string> last_throw_trace(const std::type_info& type) noexcept {
  return find_trace(nullptr, type);
}

std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string out = readable;
  std::free(readable);
  return out;
}

}  // namespace veltrano::util

// Every throw of the process comes through here (the executable's definition
// takes precedence over the C++ runtime's, for the libraries' throws too):
// note where it happened, then throw as usual.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  void* frames[veltrano::util::MAX_FRAMES + 1];
  // Frame 0 is this function itself.
  const int count = backtrace(frames, veltrano::util::MAX_FRAMES + 1);
  // Dropping frame 0 leaves at most 48 addresses, exactly what a slot holds.
  if (count > 1) veltrano::util::record_throw(object, type, frames + 1, count - 1);
  veltrano::util::runtime_throw()(object, type, destructor);
  std::abort();
}
}  // namespace __cxxabiv1

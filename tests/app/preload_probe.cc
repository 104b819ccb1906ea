// A library that the loader's --preload option loads into the program: each
// time it is loaded it appends one line to the file named by
// VELTRANO_PRELOAD_NOTE: the value of OPENCV_IO_MAX_IMAGE_PIXELS, or "unset".
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void note_load() {
  const char* note = std::getenv("VELTRANO_PRELOAD_NOTE");
  if (note == nullptr) return;
  std::FILE* out = std::fopen(note, "a");
  if (out == nullptr) return;
  const char* limit = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
  std::fprintf(out, "%s\n", limit != nullptr ? limit : "unset");
  std::fclose(out);
}

}  // namespace

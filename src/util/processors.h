// How many logical processors there are to size thread pools by.
//
// Thread counts follow the processors this process may run on (its CPU
// affinity mask, e.g. under taskset or a container's CPU set), so that a
// restricted process does not start more busy threads than it has processors.
// Counts that decide results (the precise scan's chunks) use the machine's
// count instead, whatever the mask.
#pragma once

namespace veltrano::util {

// The machine's logical processors that are online, at least 1.
int machine_processors();

// The logical processors the calling thread may run on (threads it starts
// inherit that mask), at least 1; the machine's count when the mask cannot
// be read.
int usable_processors();

}  // namespace veltrano::util

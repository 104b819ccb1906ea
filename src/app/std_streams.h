// Standard streams that can always be written: the start-up connects a closed
// standard input, output or error to /dev/null (so no file opened later takes
// its number) and ignores SIGPIPE (so output to a reader that went away is
// dropped instead of ending the process). Called first thing by main.
#pragma once

namespace veltrano::app {

// Does the above; never fails (a stream that cannot be reopened stays closed).
void prepare_std_streams() noexcept;

}  // namespace veltrano::app

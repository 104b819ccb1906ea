// Runs of the FFmpeg programs and how they ended. Every ffmpeg and ffprobe run
// of the system goes through run_tool (the media steps, the audio extraction,
// the precise matcher's frame streams); each step then asks run_failure
// whether the ending cut its reading short, by the rule that fits the step.
//
// ffmpeg 5.1 exits 0 on damaged but readable input with the frames it could
// decode, 69 when most frames failed to decode (still with frames), 1 when it
// cannot open its input or write its output, 255 after SIGINT or SIGTERM
// (which it catches even when started ignoring them) and 123 after repeated
// signals; SIGHUP and SIGKILL end it by the signal.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/process.h"

namespace veltrano::media {

// Which endings of a run a step takes as a failure of its reading.
enum class FailureRule {
  // The final video's frames: a death by a signal, or any status other than
  // 0 and 69.
  AnyFault,
  // Every other step (a source's probe and grabs, the audio extraction, the
  // precise matcher's frame taken again): a death by a signal, or ffmpeg's
  // 255 or 123 after one. Other statuses keep the step's own handling.
  Stopped,
};

// A run of ffmpeg or ffprobe that ended in a way its step takes as a failure;
// the message is run_failure's.
class ToolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ffmpeg or ffprobe could not be run at all (util::ProcessNotStarted: not
// there, not executable, a process limit, no memory). No ending of the tool
// tells anything about its input, so no step takes it for an unreadable file:
// it is the step's error ("cannot start ffprobe: No such file or directory").
using ToolNotStarted = util::ProcessNotStarted;

// Runs `argv` (argv[0] is FFMPEG() or FFPROBE()) like util::run_process and
// returns how it ended; throws what run_process throws (ToolNotStarted for a
// tool that cannot be started). When
// the program's own ending has begun (util::children_refused: a signal, the
// window's close), a refused start or a run that ended after that point holds
// the calling thread for good (util::wait_for_ending), so that no step
// reports the stopped child.
util::ProcessResult run_tool(const std::vector<std::string>& argv, const util::ProcessOptions& options = {});

// True when `result` is a failure under `rule`. A run stopped at its time
// limit (timed_out) is never one: its step stopped it on purpose.
bool is_failure(const util::ProcessResult& result, FailureRule rule);

// The message of a failure: "<tool> ended with status N while reading <input>"
// or "<tool> was ended by signal N (<name>) while reading <input>", the input
// in its normal form (util::display_path).
std::string failure_message(const util::ProcessResult& result, std::string_view tool,
                            const std::filesystem::path& input);

// failure_message when `result` is a failure under `rule`, else none.
std::optional<std::string> run_failure(const util::ProcessResult& result, FailureRule rule, std::string_view tool,
                                       const std::filesystem::path& input);

// How a run ended by signal `sig` is told: "was ended by signal 9 (SIGKILL)".
std::string signal_ending(int sig);

// The conventional name of a signal: "SIGKILL", "SIGTERM", "SIGRTMIN+2";
// "SIG" followed by the number for one without a name.
std::string signal_name(int sig);

}  // namespace veltrano::media

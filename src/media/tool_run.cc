/*
 * Runs a tool through util::run_process, then judges and words how it ended. run_tool checks for
 * the program's own ending after both a refused start and a finished run, so such a result does
 * not reach a step. A step passes the returned result to run_failure, which joins the test in
 * is_failure with the text of failure_message.
 */
#include "media/tool_run.h"

#include <signal.h>
#include <string.h>

#include <cerrno>
#include <system_error>

#include "util/early_exit.h"
#include "util/files.h"

namespace veltrano::media {

namespace {

// ffmpeg's status after it caught SIGINT or SIGTERM, and after repeated ones.
constexpr int STATUS_AFTER_SIGNAL = 255;
constexpr int STATUS_AFTER_SIGNALS = 123;
// ffmpeg's status when most frames failed to decode; the others were written.
constexpr int STATUS_DECODE_ERRORS = 69;

}  // namespace

util::ProcessResult run_tool(const std::vector<std::string>& argv, const util::ProcessOptions& options) {
  util::ProcessResult result;
  try {
    result = util::run_process(argv, options);
  } catch (const ToolNotStarted& e) {
    // Both conditions must hold: a start that failed for another reason, such as a missing tool,
    // still reaches the caller as an error.
    if (e.code() == std::errc::operation_canceled && util::children_refused()) util::wait_for_ending();
    throw;
  }
  if (util::children_refused()) util::wait_for_ending();
  return result;
}

bool is_failure(const util::ProcessResult& result, FailureRule rule) {
  // Tested before the signal, because a run stopped at its limit may also carry a term_signal,
  // which the next line would count as a failure.
  if (result.timed_out) return false;
  if (result.term_signal != 0) return true;
  switch (rule) {
    case FailureRule::AnyFault:
      // Status 1 is a failure here but not under Stopped; 69 is one under neither rule.
      return result.exit_code != 0 && result.exit_code != STATUS_DECODE_ERRORS;
    case FailureRule::Stopped:
      return result.exit_code == STATUS_AFTER_SIGNAL || result.exit_code == STATUS_AFTER_SIGNALS;
  }
  return false;
}

std::string failure_message(const util::ProcessResult& result, std::string_view tool,
                            const std::filesystem::path& input) {
  std::string text(tool);
  if (result.term_signal != 0) {
    text += " " + signal_ending(result.term_signal);
  } else {
    text += " ended with status " + std::to_string(result.exit_code);
  }
  return text + " while reading " + util::display_path(input);
}

std::optional<std::string> run_failure(const util::ProcessResult& result, FailureRule rule, std::string_view tool,
                                       const std::filesystem::path& input) {
  if (!is_failure(result, rule)) return std::nullopt;
  return failure_message(result, tool, input);
}

std::string signal_ending(int sig) {
  return "was ended by signal " + std::to_string(sig) + " (" + signal_name(sig) + ")";
}

std::string signal_name(int sig) {
  // Real-time signals have no abbreviation in the C library, so they are named by their offset:
  // with SIGRTMIN at 34, signal 36 gives "SIGRTMIN+2".
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  }
  // sigabbrev_np leaves out the prefix ("KILL" for 9) and returns null for an unknown number.
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(sig);
}

}  // namespace veltrano::media

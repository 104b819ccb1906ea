#include "util/early_exit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "util/process.h"
#include "util/temp_dir.h"
#include "util/write_guard.h"

namespace veltrano::util {
namespace {

// The three signals, less those the process was started ignoring (nohup, a
// background job of a non-interactive shell): a blocked signal is queued even
// when ignored, so those must stay unblocked to stay ignored.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

// Runs on its own thread, with the signals blocked like everywhere else.
[[noreturn]] void end_on_signal(sigset_t signals) {
  int sig = 0;
  while (::sigwait(&signals, &sig) != 0) {
  }
  end_live_work();
  // Die by the signal itself: its default action, delivered to this thread
  // alone now that only this thread lets it through.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::pthread_kill(::pthread_self(), sig);
  ::_exit(128 + sig);
}

}  // namespace

void end_live_work() {
  // Children are refused first: a child that ends while a write finishes is
  // the ending's, not a failure of its step. No writer waits for a child.
  refuse_new_children();
  close_writes();
  refuse_new_temp_paths();
  terminate_live_children();
  remove_live_temp_paths();
}

void wait_for_ending() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void install_signal_thread() {
  const sigset_t signals = ending_signals();
  if (sigisemptyset(&signals)) return;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  try {
    std::thread(end_on_signal, signals).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals keep their usual effect.
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

}  // namespace veltrano::util

// Holding the ending signals, through the host seam.
#include "ending_signals.h"

#include <cstddef>

#include "host_calls.h"

namespace {

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : ending_signals) sigaddset(&set, signal_number);
  return set;
}

// The handler can interrupt the code at any point, so the shared value is a volatile sig_atomic_t.
// Signal numbers start at 1, which leaves 0 free to mean that none was noted.
volatile sig_atomic_t noted_signal = 0;

void note_ending_signal(int signal_number) {
  // The first signal wins: SIGINT followed by SIGTERM leaves SIGINT here, and the process is later
  // raised with that one.
  if (noted_signal == 0) noted_signal = signal_number;
}

}  // namespace

ending_signals_held::ending_signals_held() {
  sigset_t held = ending_signal_set();
  sigemptyset(&previous_);
  held_ = host().sigprocmask(SIG_BLOCK, &held, &previous_) == 0;
}

ending_signals_held::~ending_signals_held() {
  if (held_) (void)host().sigprocmask(SIG_SETMASK, &previous_, nullptr);  // only restores
}

ending_signals_noted::ending_signals_noted() {
  noted_signal = 0;
  for (std::size_t i = 0; i < ending_signal_count; ++i) {
    installed_[i] = false;
    // A null action only queries, so a signal found ignored is skipped before anything about it
    // changes.
    if (host().sigaction(ending_signals[i], nullptr, &previous_[i]) != 0 ||
        previous_[i].sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = note_ending_signal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, restartable calls resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    installed_[i] = host().sigaction(ending_signals[i], &action, nullptr) == 0;
  }
}

ending_signals_noted::~ending_signals_noted() {
  // The old actions must be back before the raise below, or the handler would just note the signal
  // again.
  for (std::size_t i = 0; i < ending_signal_count; ++i)
    if (installed_[i]) (void)host().sigaction(ending_signals[i], &previous_[i], nullptr);
  int signal_number = noted_signal;
  noted_signal = 0;
  if (signal_number == 0) return;
  // By default now, unless the process put another action in place before.
  sigset_t just_this;
  // If the mask blocks the signal, raise only leaves it pending; unblocking it afterwards is what
  // delivers it.
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  (void)host().raise(signal_number);
  (void)host().sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

int ending_signal_noted() { return noted_signal; }

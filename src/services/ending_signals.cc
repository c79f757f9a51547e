// Holding the ending signals, through the host seam.
#include "ending_signals.h"

#include "host_calls.h"

namespace {

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : ending_signals) sigaddset(&set, signal_number);
  return set;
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

bool ending_signal_pending() {
  sigset_t pending;
  if (host().sigpending(&pending) != 0) return false;
  for (int signal_number : ending_signals)
    if (sigismember(&pending, signal_number) == 1) return true;
  return false;
}

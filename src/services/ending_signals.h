// The signals that end a run from the keyboard or the system (Ctrl-C,
// Ctrl-\, kill, a terminal hang-up), and the one way to hold them back while
// a step must not be cut in half: they stay pending and take their course
// once the hold ends.
#pragma once

#include <signal.h>

constexpr int ending_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Holds the ending signals back for its lifetime and puts the signal mask
// that was before back at its end. When the host refuses the hold, nothing
// is held, held() says so, and the mask is left alone at the end.
class ending_signals_held {
 public:
  ending_signals_held();
  ~ending_signals_held();
  ending_signals_held(const ending_signals_held&) = delete;
  ending_signals_held& operator=(const ending_signals_held&) = delete;

  bool held() const { return held_; }

 private:
  sigset_t previous_;
  bool held_;
};

// True when an ending signal is pending (held back and not yet taken); false
// also when the host cannot say.
bool ending_signal_pending();

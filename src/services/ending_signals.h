// The signals that end a run from the keyboard or the system (Ctrl-C,
// Ctrl-\, kill, a terminal hang-up, a timer, a CPU or file-size limit), and
// the one way to hold them back while a step must not be cut in half: they
// stay pending and take their course once the hold ends.
#pragma once

#include <signal.h>

#include <cstddef>
#include <iterator>

constexpr int ending_signals[] = {SIGINT,  SIGQUIT,   SIGTERM, SIGHUP,  SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
constexpr std::size_t ending_signal_count = std::size(ending_signals);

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

// Notes the ending signals instead of taking them, for its lifetime: the
// first one that arrives is recorded by a handler, so that work that must
// not be cut in half can look between its steps, clean up and stop. At the
// end the actions that were before are put back, and a noted signal then
// ends the process by that signal, as it would have at once. A signal that
// the process was started with ignored stays ignored.
class ending_signals_noted {
 public:
  ending_signals_noted();
  ~ending_signals_noted();
  ending_signals_noted(const ending_signals_noted&) = delete;
  ending_signals_noted& operator=(const ending_signals_noted&) = delete;

 private:
  struct sigaction previous_[ending_signal_count];
  bool installed_[ending_signal_count];
};

// The ending signal noted since an ending_signals_noted began, 0 when none.
int ending_signal_noted();

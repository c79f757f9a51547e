// The signal actions of a run. A write to a pipe whose reader has gone fails
// instead of ending the run. The signals that end or stop a run keep their
// default effect, but a terminal that a pause put into its keyboard mode is
// first given back its saved mode, so the user's shell is not left without
// echo. Handlers do only async-signal-safe work.
#include "signals.h"

#include <signal.h>

#include <cerrno>

#include "console.h"
#include "ending_signals.h"
#include "host_calls.h"
#include "replacement_file.h"

namespace {

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = handler == SIG_DFL || handler == SIG_IGN ? 0 : SA_RESTART;
  (void)host().sigaction(signal_number, &action, nullptr);
}

// The signal's default action, taken at once: the handler blocks the signal,
// so it is raised and then let through.
void take_default_action(int signal_number) {
  set_action(signal_number, SIG_DFL);
  (void)host().raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  (void)host().sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

// Ctrl-C and the other ending signals: the run ends as by default, with no
// count line and no banner, and the exit is death by that signal. The
// output being written is dropped, so the file it replaces stays as it was.
void end_by_signal(int signal_number) {
  int saved_errno = errno;
  discard_unfinished_output();
  write_held_display_at_signal();
  reset_screen();
  restore_terminal();
  take_default_action(signal_number);
  errno = saved_errno;
}

// Ctrl-Z: the terminal gets its saved mode back and the run stops.
void stop_by_signal(int signal_number) {
  int saved_errno = errno;
  reset_screen();
  suspend_keyboard_mode();
  take_default_action(signal_number);
  errno = saved_errno;
}

// Continuing after a stop: the keyboard mode goes back on, and the next stop
// is caught again.
void continue_after_stop(int) {
  int saved_errno = errno;
  resume_keyboard_mode();
  set_action(SIGTSTP, stop_by_signal);
  errno = saved_errno;
}

// A signal that the run was started with ignored (nohup, a background job of
// a script) stays ignored.
bool started_ignored(int signal_number) {
  struct sigaction current {};
  return host().sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void install_signal_actions() {
  set_action(SIGPIPE, SIG_IGN);
  for (int signal_number : ending_signals)
    if (!started_ignored(signal_number)) set_action(signal_number, end_by_signal);
  if (!started_ignored(SIGTSTP)) {
    set_action(SIGTSTP, stop_by_signal);
    set_action(SIGCONT, continue_after_stop);
  }
}

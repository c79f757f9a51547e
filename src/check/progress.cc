#include "progress.h"

#include <signal.h>
#include <time.h>

#include <cstring>

#include "ending_signals.h"
#include "host_calls.h"

namespace {

constexpr long long rewrite_interval_ns = 250'000'000;
constexpr char erase_line[] = "\r\033[K";

// The descriptor the line stands on, -1 while none does; read by the
// signal handler.
volatile sig_atomic_t shown_fd = -1;

long long now_ns() {
  struct timespec now {};
  if (host().clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// An ending signal with its default action: the line is erased, then the
// signal ends the run as it would have.
void erase_and_end(int signal_number) {
  if (shown_fd >= 0) (void)host().write(shown_fd, erase_line, sizeof erase_line - 1);
  shown_fd = -1;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)host().sigaction(signal_number, &action, nullptr);
  (void)host().raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  (void)host().sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

// While the line shows, an ending signal left to its default action erases
// it first; a handler the run has put in place is left alone (the run then
// ends through a message, which erases the line).
void catch_ending_signals(bool catching) {
  for (int signal_number : ending_signals) {
    struct sigaction current {};
    if (host().sigaction(signal_number, nullptr, &current) != 0) continue;
    void (*wanted_now)(int) = catching ? SIG_DFL : erase_and_end;
    if (current.sa_handler != wanted_now) continue;
    struct sigaction action {};
    action.sa_handler = catching ? erase_and_end : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)host().sigaction(signal_number, &action, nullptr);
  }
}

std::string with_thousands(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total) {
  return with_thousands(done) + " of " + with_thousands(total) + " tickets";
}

bool progress_wanted(std::size_t total, int fd) {
  return total > progress_threshold && host().isatty(fd) == 1;
}

progress_line::progress_line(std::size_t total, int fd) : total_(total), fd_(fd) {
  shown_ = progress_wanted(total, fd);
  if (shown_) catch_ending_signals(true);
}

progress_line::~progress_line() {
  if (!shown_) return;
  erase_progress();
  catch_ending_signals(false);
}

void progress_line::advance(std::size_t done) {
  // The clock is asked every few hundred tickets only.
  if (!shown_ || done % 256 != 0) return;
  long long now = now_ns();
  if (now < next_ns_) return;
  next_ns_ = now + rewrite_interval_ns;
  std::string line = erase_line;
  line += "kestrel-check: " + progress_text(done, total_);
  shown_fd = fd_;
  (void)write_all(fd_, line.data(), line.size());
}

void erase_progress() {
  int fd = shown_fd;
  shown_fd = -1;
  if (fd >= 0) (void)write_all(fd, erase_line, sizeof erase_line - 1);
}

// How far a long run of kestrel-check has come, on a terminal: one line on
// standard error, "kestrel-check: 412,000 of 1,000,000 tickets", rewritten in
// place a few times a second and erased at the end, by a message, or by an
// ending signal. Nothing is written where standard error is no terminal, or
// for a run of a few thousand tickets.
#pragma once

#include <cstddef>
#include <string>

// Runs of more tickets than this show the line.
constexpr std::size_t progress_threshold = 5000;

// "412,000 of 1,000,000 tickets".
std::string progress_text(std::size_t done, std::size_t total);

// True when a run of total tickets shows the line on fd: fd is a terminal
// and total is above the threshold. A caller that must work for the total
// asks first.
bool progress_wanted(std::size_t total, int fd = 2);

// The line of one pass over total tickets, written to fd.
class progress_line {
 public:
  explicit progress_line(std::size_t total, int fd = 2);
  ~progress_line();
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // done tickets of the total so far: the line is rewritten when a quarter
  // of a second has gone by since it last was.
  void advance(std::size_t done);

 private:
  bool shown_ = false;
  std::size_t total_;
  int fd_;
  long long next_ns_ = 0;
};

// Erases the line now shown, so that a message stands on a line of its own;
// the next advance writes it again.
void erase_progress();

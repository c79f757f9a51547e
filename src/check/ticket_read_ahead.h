// The tickets of a large directory read ahead of the walk by a few threads
// of their own, so that the walk's thread does not wait on their opens and
// reads. The walk hands over the names in the order it will ask for them;
// the threads open (as kestrel's text files are opened), read whole and
// close each once, a bounded window ahead, and the walk takes them in turn.
// While a guard lasts, kestrel's own open of the next ticket is answered
// from the bytes read ahead through a layer over the host, so the walk's
// sequence and results are those of its own reads.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_calls.h"

// The names of the tickets to read ahead, in turn, end to end in slots of
// 12 bytes (an 8.3 name, NUL-padded where shorter).
class ticket_names {
 public:
  static constexpr std::size_t slot = 12;
  // Room for this many names, so that the list is not copied as it grows.
  void reserve(std::size_t names) { slots_.reserve(names * slot); }
  // Adds name; false (and nothing added) when it does not fit a slot.
  bool add(std::string_view name);
  std::size_t size() const { return slots_.size() / slot; }
  std::string_view operator[](std::size_t index) const {
    std::string_view at(slots_.data() + index * slot, slot);
    return at.substr(0, at.find('\0'));
  }

 private:
  std::string slots_;
};

class ticket_read_ahead {
 public:
  // The names, in the order they will be taken; the
  // threads read through host (the host in use when the walk starts), and
  // open each ticket as kestrel does, in the current directory.
  ticket_read_ahead(ticket_names names, host_calls& host, unsigned threads);
  // As above, each opened in directory with flags (O_CLOEXEC added), as the
  // preparation opens the inbound's tickets.
  ticket_read_ahead(ticket_names names, host_calls& host, unsigned threads, int directory,
                    int flags);
  ~ticket_read_ahead();
  ticket_read_ahead(const ticket_read_ahead&) = delete;
  ticket_read_ahead& operator=(const ticket_read_ahead&) = delete;

  // One ticket as the threads found it.
  struct ticket {
    // The open's errno; 0 when it opened.
    int open_error = 0;
    // The fstat's errno after the open; 0 when it gave info.
    int stat_error = 0;
    // Not read ahead (its fstat failed, not a regular file, or larger than
    // a read-ahead takes): the walk opens it itself.
    bool left = false;
    // Left unopened: the process was out of descriptors or memory, or the
    // read-ahead has given up; nothing is known of the ticket.
    bool unopened = false;
    struct stat info {};
    std::string bytes;
    // The errno of a read that failed after bytes; 0 when all were read.
    int read_error = 0;
  };

  std::size_t size() const { return names_.size(); }
  std::string_view name(std::size_t index) const { return names_[index]; }
  // The index of the next ticket not yet taken.
  std::size_t next() const { return taken_; }
  // Waits for the next ticket and takes it.
  ticket take();

 private:
  struct slot {
    bool ready = false;
    ticket read;
  };
  void work();
  bool has_room(std::size_t slots) const;
  ticket read_one(std::string_view name) const;

  const ticket_names names_;
  host_calls& host_;
  const int directory_;  // AT_FDCWD: kestrel's own open
  const int flags_;
  std::vector<slot> window_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the walk's next ticket is read
  std::condition_variable room_;   // the window has room for another
  bool walk_waiting_ = false;
  unsigned threads_waiting_ = 0;
  std::size_t claimed_ = 0;  // the next index a thread takes up
  std::size_t taken_ = 0;    // the next index the walk takes
  std::size_t held_bytes_ = 0;
  bool stopping_ = false;
  // No thread claims another ticket: one of them found the process out of
  // descriptors or memory, or none could be started. The walk then opens
  // the rest itself, so that the read-ahead never costs it a ticket.
  bool given_up_ = false;
  std::vector<std::thread> threads_;
};

// The threads a read-ahead is given on this machine; 0 where it has too
// few processors for one to pay.
unsigned read_ahead_threads();

// Whether a walk of tickets reads them ahead: from a number of tickets on.
bool read_ahead_wanted(std::size_t tickets);

// Tests only: the number of tickets from which a walk reads them ahead.
void read_ahead_from(std::size_t tickets);

// While the guard lasts, kestrel's opens of the tickets read ahead, in turn,
// are answered from the read-ahead; any other call, and a ticket asked out
// of turn, goes to the host.
class reading_ahead {
 public:
  explicit reading_ahead(ticket_read_ahead& tickets);
  ~reading_ahead();
  reading_ahead(const reading_ahead&) = delete;
  reading_ahead& operator=(const reading_ahead&) = delete;

 private:
  std::unique_ptr<host_calls> layer_;
  scoped_host guard_;
};

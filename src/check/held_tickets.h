// The prepared tickets' bytes, kept as they are written into the copy in an
// unnamed file of the copy's own (not in memory: a copy holds as many
// tickets as the inbound), so that the report over OUT takes each from there
// with one read instead of opening the ticket it has just written once more.
// The report reaches them through a layer over the host while it walks: an
// open for reading of a held name in the current directory, by the walk's
// thread, reads the held bytes, and every other call is handed to the host
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_steps.h"
#include "host_calls.h"

class held_tickets {
 public:
  held_tickets() = default;
  ~held_tickets();
  held_tickets(const held_tickets&) = delete;
  held_tickets& operator=(const held_tickets&) = delete;

  // The unnamed file, made in directory, with room for as many tickets;
  // false when the file system has none to give (the report then reads the
  // tickets' files).
  bool open_in(int directory, std::size_t tickets);
  // Keeps the bytes written as name. A failed write of the held file only
  // makes the report read the files.
  void add(const std::string& name, const std::string& bytes);
  // Every byte added is in the held file; false when it cannot serve.
  bool finish();

  struct place {
    char name[12];  // an 8.3 name, NUL-padded (no NUL when it fills the field)
    std::uint32_t length;
    std::uint64_t offset;
  };
  // Where name's bytes are; nullptr when they are not held.
  const place* place_of(const char* name) const;
  // Reads a place's bytes into bytes; false (errno set) when it cannot.
  bool bytes_of(const place& at, std::string& bytes) const;

 private:
  void write_pending();

  int fd_ = no_descriptor;
  bool usable_ = false;
  std::uint64_t size_ = 0;
  std::string pending_;
  std::vector<place> places_;   // sorted by name once finished
  mutable std::string window_;  // the part of the held file read last
  mutable std::uint64_t window_start_ = 0;
};

// While the guard lasts, the report reads the held tickets through it.
class reading_held_tickets {
 public:
  explicit reading_held_tickets(const held_tickets& held);
  reading_held_tickets(const reading_held_tickets&) = delete;
  reading_held_tickets& operator=(const reading_held_tickets&) = delete;

 private:
  std::unique_ptr<host_calls> layer_;
  scoped_host guard_;
};

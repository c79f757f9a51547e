// The tickets' report data between the walk and the report: each ticket's
// record written in walk order to a file of no name (deleted as it is made,
// so nothing is left behind, whatever ends the run) and read back in the
// same order, so that the memory a report takes does not grow with the
// lines and findings of its tickets. Where no such file can be made or
// written, the records stay in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "host_calls.h"
#include "ticket_report.h"

class ticket_store {
 public:
  ticket_store() = default;
  ticket_store(ticket_store&& other) noexcept { *this = std::move(other); }
  ticket_store& operator=(ticket_store&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) discard_descriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
    tried_ = std::exchange(other.tried_, false);
    write_failed_ = std::exchange(other.write_failed_, false);
    file_bytes_ = std::exchange(other.file_bytes_, 0);
    memory_ = std::move(other.memory_);
    other.memory_.clear();
    count_ = std::exchange(other.count_, 0);
    return *this;
  }
  ticket_store(const ticket_store&) = delete;
  ticket_store& operator=(const ticket_store&) = delete;
  ~ticket_store();

  // Adds ticket's record after the others.
  void add(const ticket_report& ticket);
  std::size_t size() const { return count_; }

  // Reads the records back in order, from the first.
  class reader {
   public:
    explicit reader(const ticket_store& store) : store_(store) {}
    // The next ticket into ticket; false after the last, or when the file
    // could not be read (error() tells its errno).
    bool next_record(ticket_report& ticket);
    int error() const { return error_; }

   private:
    bool take_in(std::size_t wanted);
    const ticket_store& store_;
    std::string buffer_;
    std::size_t taken_ = 0;      // bytes of buffer_ already read
    std::uint64_t file_at_ = 0;  // the next byte of the file to read
    std::size_t memory_at_ = 0;  // the next byte of the records in memory
    std::size_t read_count_ = 0;
    int error_ = 0;
  };

 private:
  void open_file();
  void flush();
  int fd_ = -1;
  bool tried_ = false;            // the file was asked for
  bool write_failed_ = false;     // the file took no more: the rest stay in memory
  std::uint64_t file_bytes_ = 0;  // the records written to the file
  std::string memory_;            // the records after them, not written (yet)
  std::size_t count_ = 0;
};

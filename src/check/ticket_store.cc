#include "ticket_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host_calls.h"

namespace {

// Records go out, and come back, in pieces of this size.
constexpr std::size_t piece_size = std::size_t{1} << 16;

// The directory of the file: TMPDIR when it names one from the root, else
// /tmp; never the directory being explained.
const char* spill_directory() {
  const char* named = std::getenv("TMPDIR");
  return named != nullptr && named[0] == '/' ? named : "/tmp";
}

void put_number(std::string& to, std::uint64_t value, std::size_t size) {
  char bytes[8];
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  to.append(bytes, size);
}

void put_text(std::string& to, const std::string& text) {
  put_number(to, text.size(), 4);
  to += text;
}

// Reads a record's fields in the order put wrote them.
struct record_reader {
  const char* at;

  std::uint64_t number(std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
      value |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
    at += size;
    return value;
  }
  void text(std::string& to) {
    std::size_t size = number(4);
    to.assign(at, size);
    at += size;
  }
};

}  // namespace

ticket_store::~ticket_store() {
  if (fd_ >= 0) discard_descriptor(fd_);
}

void ticket_store::open_file() {
  tried_ = true;
  fd_ = retry_on_interrupt(
      [] { return host().open(spill_directory(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600); });
}

// The records in memory go to the file; once a write fails, the rest stay
// in memory, after the bytes the file took.
void ticket_store::flush() {
  if (!tried_) open_file();
  if (fd_ < 0 || write_failed_ || memory_.empty()) return;
  write_outcome outcome = write_all(fd_, memory_.data(), memory_.size());
  file_bytes_ += outcome.count;
  memory_.erase(0, outcome.count);
  write_failed_ = !memory_.empty();
}

void ticket_store::add(const ticket_report& ticket) {
  std::size_t start = memory_.size();
  put_number(memory_, 0, 4);  // the record's length, filled in below
  put_text(memory_, ticket.name);
  put_number(memory_, ticket.has_entry, 1);
  put_number(memory_, static_cast<std::uint32_t>(ticket.file_line), 4);
  put_text(memory_, ticket.lookup_name);
  put_number(memory_, ticket.archive_found, 1);
  put_text(memory_, ticket.archive_name);
  put_number(memory_, ticket.archive_size, 8);
  put_number(memory_, ticket.lines.size(), 4);
  for (const std::string& line : ticket.lines) put_text(memory_, line);
  put_number(memory_, ticket.findings.size(), 4);
  for (const finding& f : ticket.findings) {
    put_text(memory_, f.code);
    put_text(memory_, f.reason);
    put_text(memory_, f.message);
    put_number(memory_, static_cast<std::uint32_t>(f.line), 4);
    put_number(memory_, static_cast<std::uint32_t>(f.other_line), 4);
  }
  std::string length;
  put_number(length, memory_.size() - start - 4, 4);
  memory_.replace(start, 4, length);
  ++count_;
  if (memory_.size() >= piece_size) flush();
}

// At least wanted bytes in the buffer past what was taken: from the file,
// then from the records in memory.
bool ticket_store::reader::take_in(std::size_t wanted) {
  if (buffer_.size() - taken_ >= wanted) return true;
  buffer_.erase(0, taken_);
  taken_ = 0;
  char piece[piece_size];
  while (buffer_.size() < wanted && file_at_ < store_.file_bytes_) {
    std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece_size, store_.file_bytes_ - file_at_));
    ssize_t got = retry_on_interrupt(
        [&] { return host().pread(store_.fd_, piece, size, static_cast<off_t>(file_at_)); });
    if (got <= 0) {
      error_ = got < 0 && errno != 0 ? errno : EIO;
      return false;
    }
    buffer_.append(piece, static_cast<std::size_t>(got));
    file_at_ += static_cast<std::uint64_t>(got);
  }
  if (buffer_.size() < wanted) {
    std::size_t size = std::min(store_.memory_.size() - memory_at_, wanted - buffer_.size());
    buffer_.append(store_.memory_, memory_at_, size);
    memory_at_ += size;
  }
  if (buffer_.size() >= wanted) return true;
  error_ = EIO;  // the records end inside one
  return false;
}

bool ticket_store::reader::next_record(ticket_report& ticket) {
  if (read_count_ >= store_.count_ || error_ != 0 || !take_in(4)) return false;
  record_reader length{buffer_.data() + taken_};
  std::size_t size = length.number(4);
  if (!take_in(4 + size)) return false;
  record_reader in{buffer_.data() + taken_ + 4};
  in.text(ticket.name);
  ticket.has_entry = in.number(1) != 0;
  ticket.file_line = static_cast<int>(in.number(4));
  in.text(ticket.lookup_name);
  ticket.archive_found = in.number(1) != 0;
  in.text(ticket.archive_name);
  ticket.archive_size = in.number(8);
  ticket.lines.resize(in.number(4));
  for (std::string& line : ticket.lines) in.text(line);
  ticket.findings.resize(in.number(4));
  for (finding& f : ticket.findings) {
    in.text(f.code);
    in.text(f.reason);
    in.text(f.message);
    f.line = static_cast<int>(in.number(4));
    f.other_line = static_cast<int>(in.number(4));
  }
  taken_ += 4 + size;
  ++read_count_;
  return true;
}

#include "ticket_read_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "ending_signals.h"

namespace {

// kestrel opens a ticket with these flags (no blocking on a FIFO, links
// followed); the read-ahead opens it the same way so that it meets the
// same errors.
constexpr int ticket_open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// How far ahead the threads read: tickets, and bytes read but not yet taken.
constexpr std::size_t window_tickets = 256;
constexpr std::size_t window_bytes = 1 << 20;
// A thread that waits for room is woken when the window has this many
// tickets' room again, not at every ticket taken.
constexpr std::size_t wake_room = 32;
// A ticket larger than this is left to the walk's own reading.
constexpr off_t largest_ticket = 1 << 20;
// How many names past the next one an open is looked for, when the walk
// asks for a ticket out of turn.
constexpr std::size_t skip_limit = 8;

// The descriptors the layer hands out for tickets read ahead: far above any
// the kernel gives (its limit on open files is lower), so never one of them.
constexpr int first_ahead_descriptor = 1 << 28;

constexpr std::size_t default_read_ahead_from = 1024;
std::size_t read_ahead_from_tickets = default_read_ahead_from;

}  // namespace

bool ticket_names::add(std::string_view name) {
  if (name.empty() || name.size() > slot || name.find('\0') != std::string_view::npos) return false;
  slots_.append(name);
  slots_.append(slot - name.size(), '\0');
  return true;
}

unsigned read_ahead_threads() {
  unsigned processors = std::thread::hardware_concurrency();
  if (processors < 2) return 0;
  return std::min(3u, processors - 1);
}

bool read_ahead_wanted(std::size_t tickets) {
  if (tickets == 0 || tickets < read_ahead_from_tickets) return false;
  // A test that asks for it gets it on any machine.
  return read_ahead_threads() > 0 || read_ahead_from_tickets != default_read_ahead_from;
}

void read_ahead_from(std::size_t tickets) { read_ahead_from_tickets = tickets; }

ticket_read_ahead::ticket_read_ahead(ticket_names names, host_calls& host, unsigned threads)
    : ticket_read_ahead(std::move(names), host, threads, AT_FDCWD, ticket_open_flags) {}

ticket_read_ahead::ticket_read_ahead(ticket_names names, host_calls& host, unsigned threads,
                                     int directory, int flags)
    : names_(std::move(names)),
      host_(host),
      directory_(directory),
      flags_(flags | O_CLOEXEC),
      window_(window_tickets) {
  // The threads start with the ending signals blocked, so that a signal's
  // handler runs on the walk's thread.
  ending_signals_held held;
  try {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // The threads that started are enough; with none, the walk reads alone.
    if (threads_.empty()) given_up_ = true;
  }
}

ticket_read_ahead::~ticket_read_ahead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// Each side is woken only when it waits, and only by what it waits for: the
// walk by its next ticket, a thread by room in the window.
ticket_read_ahead::ticket ticket_read_ahead::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  slot& next = window_[taken_ % window_.size()];
  auto unclaimed = [this] { return given_up_ && taken_ >= claimed_; };
  if (!next.ready && !unclaimed()) {
    walk_waiting_ = true;
    ready_.wait(lock, [&] { return next.ready || unclaimed(); });
    walk_waiting_ = false;
  }
  if (!next.ready) {
    claimed_ = ++taken_;
    ticket got;
    got.left = got.unopened = true;
    return got;
  }
  ticket got = std::move(next.read);
  next.read = ticket{};
  next.ready = false;
  held_bytes_ -= got.bytes.size();
  ++taken_;
  const bool wake = threads_waiting_ > 0 && has_room(wake_room);
  lock.unlock();
  if (wake) room_.notify_one();
  return got;
}

bool ticket_read_ahead::has_room(std::size_t slots) const {
  return claimed_ + slots <= taken_ + window_.size() && held_bytes_ < window_bytes;
}

void ticket_read_ahead::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stopping_ && claimed_ < names_.size() && !has_room(1)) {
      ++threads_waiting_;
      room_.wait(lock,
                 [this] { return stopping_ || claimed_ >= names_.size() || has_room(wake_room); });
      --threads_waiting_;
    }
    if (stopping_ || given_up_ || claimed_ >= names_.size()) return;
    const std::size_t index = claimed_++;
    lock.unlock();
    ticket read = read_one(names_[index]);
    lock.lock();
    if (read.unopened) {
      given_up_ = true;
      if (walk_waiting_) ready_.notify_one();
    }
    held_bytes_ += read.bytes.size();
    slot& into = window_[index % window_.size()];
    into.read = std::move(read);
    into.ready = true;
    if (walk_waiting_ && index == taken_) ready_.notify_one();
  }
}

ticket_read_ahead::ticket ticket_read_ahead::read_one(std::string_view name) const {
  ticket read;
  char path[ticket_names::slot + 1] = {};
  name.copy(path, ticket_names::slot);
  int fd = retry_on_interrupt([&] {
    return directory_ == AT_FDCWD ? host_.open(path, flags_, 0)
                                  : host_.openat(directory_, path, flags_, 0);
  });
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
    read.left = read.unopened = true;
    return read;
  }
  if (fd < 0) {
    read.open_error = errno;
    return read;
  }
  if (retry_on_interrupt([&] { return host_.fstat(fd, &read.info); }) != 0) read.stat_error = errno;
  if (read.stat_error != 0 || !S_ISREG(read.info.st_mode) || read.info.st_size > largest_ticket) {
    (void)host_.close(fd);
    read.left = true;
    return read;
  }
  // Room for the whole file and a byte more, so that one read short of the
  // room reads it whole.
  std::size_t done = 0;
  read.bytes.resize(static_cast<std::size_t>(read.info.st_size) + 1);
  for (;;) {
    if (done == read.bytes.size()) read.bytes.resize(done * 2);
    ssize_t got = retry_on_interrupt(
        [&] { return host_.read(fd, read.bytes.data() + done, read.bytes.size() - done); });
    if (got < 0) {
      read.read_error = errno;
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    // Short of the room asked for: the end of the file.
    if (done < read.bytes.size()) break;
    if (done > static_cast<std::size_t>(largest_ticket)) {
      read.left = true;
      break;
    }
  }
  (void)host_.close(fd);
  read.bytes.resize(read.left ? 0 : done);
  return read;
}

// The host as the walk sees it: kestrel's open of the next ticket read
// ahead is answered from its bytes (one ticket at a time, as the walk opens
// them); every other call is the host's.
namespace {

struct ahead_layer : host_layer {
  ahead_layer(ticket_read_ahead& tickets, host_calls& inner)
      : host_layer(inner), tickets_(tickets), owner_(std::this_thread::get_id()) {}

  int open(const char* path, int flags, mode_t mode) override {
    if (flags != ticket_open_flags || std::strchr(path, '/') != nullptr ||
        std::this_thread::get_id() != owner_ || !take_in_turn(path))
      return inner_.open(path, flags, mode);
    if (current_.left) return inner_.open(path, flags, mode);
    if (current_.open_error != 0) {
      errno = current_.open_error;
      return -1;
    }
    position_ = 0;
    return ++descriptor_;
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    if (!is_ahead(fd)) return inner_.read(fd, buffer, count);
    ssize_t got = this->pread(fd, buffer, count, static_cast<off_t>(position_));
    if (got > 0) position_ += static_cast<std::size_t>(got);
    return got;
  }
  // The bytes read ahead, then the failure the read-ahead met after them.
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    if (!is_ahead(fd)) return inner_.pread(fd, buffer, count, offset);
    const std::string& bytes = current_.bytes;
    std::size_t from = std::min(bytes.size(), static_cast<std::size_t>(offset));
    std::size_t length = std::min(count, bytes.size() - from);
    if (length == 0 && count > 0 && current_.read_error != 0) {
      errno = current_.read_error;
      return -1;
    }
    std::memcpy(buffer, bytes.data() + from, length);
    return static_cast<ssize_t>(length);
  }
  int close(int fd) override {
    if (!is_ahead(fd)) return inner_.close(fd);
    current_ = ticket_read_ahead::ticket{};
    descriptor_open_ = false;
    return 0;
  }
  int fstat(int fd, struct stat* result) override {
    if (!is_ahead(fd)) return inner_.fstat(fd, result);
    *result = current_.info;
    return 0;
  }

 private:
  // Takes the read-ahead up to path, when path is the next name or one a
  // few past it (those in between are dropped); false when it is neither.
  bool take_in_turn(const char* path) {
    const std::size_t next = tickets_.next();
    for (std::size_t skip = 0; skip <= skip_limit && next + skip < tickets_.size(); ++skip) {
      if (tickets_.name(next + skip) != path) continue;
      for (std::size_t i = 0; i < skip; ++i) (void)tickets_.take();
      current_ = tickets_.take();
      descriptor_open_ = !current_.left && current_.open_error == 0;
      return true;
    }
    return false;
  }
  bool is_ahead(int fd) const {
    return fd >= first_ahead_descriptor && fd == descriptor_ && descriptor_open_;
  }

  ticket_read_ahead& tickets_;
  const std::thread::id owner_;
  // Read by the CRC workers' calls too (never one of theirs).
  std::atomic<int> descriptor_{first_ahead_descriptor - 1};
  std::atomic<bool> descriptor_open_{false};
  ticket_read_ahead::ticket current_;
  std::size_t position_ = 0;
};

}  // namespace

reading_ahead::reading_ahead(ticket_read_ahead& tickets)
    : layer_(std::make_unique<ahead_layer>(tickets, host())), guard_(*layer_) {}

reading_ahead::~reading_ahead() = default;

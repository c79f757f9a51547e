#include "held_tickets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "host_calls.h"

namespace {

// Bytes gathered before one write of the held file.
constexpr std::size_t pending_limit = 1 << 20;

// Bytes of the held file read at a time for the report.
constexpr std::size_t window_size = 1 << 16;

// The descriptors the layer hands out for held tickets: far above any the
// kernel gives (its limit on open files is lower), so never one of them.
constexpr int first_held_descriptor = 1 << 29;

bool by_name(const held_tickets::place& a, const held_tickets::place& b) {
  return std::strncmp(a.name, b.name, sizeof a.name) < 0;
}

}  // namespace

held_tickets::~held_tickets() { close_quietly(fd_); }

bool held_tickets::open_in(int directory, std::size_t tickets) {
  fd_ = open_at(directory, ".", O_TMPFILE | O_RDWR, 0600);
  usable_ = fd_ >= 0;
  if (usable_) places_.reserve(tickets);
  return usable_;
}

void held_tickets::add(const std::string& name, const std::string& bytes) {
  place at{};
  if (!usable_ || name.size() > sizeof at.name || bytes.size() > UINT32_MAX) {
    usable_ = false;
    return;
  }
  std::memcpy(at.name, name.data(), name.size());
  at.length = static_cast<std::uint32_t>(bytes.size());
  at.offset = size_;
  size_ += bytes.size();
  places_.push_back(at);
  pending_ += bytes;
  if (pending_.size() >= pending_limit) write_pending();
}

void held_tickets::write_pending() {
  if (usable_ && write_all(fd_, pending_.data(), pending_.size()).count != pending_.size())
    usable_ = false;
  pending_.clear();
}

bool held_tickets::finish() {
  write_pending();
  std::string().swap(pending_);
  std::sort(places_.begin(), places_.end(), by_name);
  if (!usable_) {
    close_quietly(fd_);
    std::vector<place>().swap(places_);
  }
  return usable_;
}

const held_tickets::place* held_tickets::place_of(const char* name) const {
  place wanted{};
  const std::size_t length = std::strlen(name);
  if (!usable_ || length > sizeof wanted.name) return nullptr;
  std::memcpy(wanted.name, name, length);
  auto found = std::lower_bound(places_.begin(), places_.end(), wanted, by_name);
  return found != places_.end() && !by_name(wanted, *found) ? &*found : nullptr;
}

bool held_tickets::bytes_of(const place& at, std::string& bytes) const {
  if (at.offset < window_start_ || at.offset + at.length > window_start_ + window_.size()) {
    // The walk meets the tickets in the order they were written wherever
    // the copy's directory keeps its names in the inbound's order: then one
    // read serves a window of them.
    window_.resize(std::max<std::size_t>(window_size, at.length));
    window_start_ = at.offset;
    std::size_t done = 0;
    int error = EIO;  // the file ended before the ticket did
    while (done < window_.size()) {
      ssize_t got = retry_on_interrupt([&] {
        return host().pread(fd_, window_.data() + done, window_.size() - done,
                            static_cast<off_t>(window_start_ + done));
      });
      if (got < 0) {
        error = errno;
        break;
      }
      done += static_cast<std::size_t>(got);
      if (got == 0 || done >= at.length) break;
    }
    window_.resize(done);
    if (done < at.length) {
      errno = error;
      return false;
    }
  }
  bytes.assign(window_, at.offset - window_start_, at.length);
  return true;
}

// The host as the report sees it: a held ticket opened for reading by the
// thread that put the layer in place is read from the held bytes (one at a
// time, as the walk opens them); every other call is the host's, and so is
// the open of a held ticket whose bytes cannot be read back.
namespace {

struct held_layer : host_layer {
  held_layer(const held_tickets& held, host_calls& inner) : host_layer(inner), held_(held) {}

  int open(const char* path, int flags, mode_t mode) override {
    // A name of the current directory, opened only to be read.
    bool plain_read = (flags & (O_ACCMODE | O_DIRECTORY | O_CREAT)) == O_RDONLY &&
                      std::strchr(path, '/') == nullptr;
    const held_tickets::place* at =
        plain_read && std::this_thread::get_id() == owner_ ? held_.place_of(path) : nullptr;
    if (at == nullptr || !held_.bytes_of(*at, bytes_)) return inner_.open(path, flags, mode);
    name_ = path;
    position_ = 0;
    return ++descriptor_;
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    if (!is_held(fd)) return inner_.read(fd, buffer, count);
    ssize_t got = this->pread(fd, buffer, count, static_cast<off_t>(position_));
    position_ += static_cast<std::size_t>(got);
    return got;
  }
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    if (!is_held(fd)) return inner_.pread(fd, buffer, count, offset);
    std::size_t from = std::min(bytes_.size(), static_cast<std::size_t>(offset));
    std::size_t length = std::min(count, bytes_.size() - from);
    std::memcpy(buffer, bytes_.data() + from, length);
    return static_cast<ssize_t>(length);
  }
  int close(int fd) override {
    if (!is_held(fd)) return inner_.close(fd);
    bytes_.clear();
    return 0;
  }
  // The file the held bytes were written to, as it stands.
  int fstat(int fd, struct stat* result) override {
    if (!is_held(fd)) return inner_.fstat(fd, result);
    return inner_.stat(name_.c_str(), result);
  }

 private:
  bool is_held(int fd) const { return fd >= first_held_descriptor && fd == descriptor_; }

  const held_tickets& held_;
  // The walk's thread: the held bytes are one ticket's at a time, and the
  // window of the held file is not shared.
  const std::thread::id owner_ = std::this_thread::get_id();
  // Read by the CRC workers' calls too (never one of theirs).
  std::atomic<int> descriptor_{first_held_descriptor - 1};
  std::string name_;
  std::string bytes_;
  std::size_t position_ = 0;
};

}  // namespace

reading_held_tickets::reading_held_tickets(const held_tickets& held)
    : layer_(std::make_unique<held_layer>(held, host())), guard_(*layer_) {}

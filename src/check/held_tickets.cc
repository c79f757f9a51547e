#include "held_tickets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
  return std::strcmp(a.name, b.name) < 0;
}

}  // namespace

held_tickets::~held_tickets() { close_quietly(fd_); }

bool held_tickets::open_in(int directory) {
  fd_ = open_at(directory, ".", O_TMPFILE | O_RDWR, 0600);
  usable_ = fd_ >= 0;
  return usable_;
}

void held_tickets::add(const std::string& name, const std::string& bytes) {
  place at{};
  if (!usable_ || name.size() >= sizeof at.name || bytes.size() > UINT32_MAX) {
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

const held_tickets::place* held_tickets::find(const char* name) const {
  if (!usable_ || std::strlen(name) >= sizeof(place{}.name)) return nullptr;
  place wanted{};
  std::strcpy(wanted.name, name);
  auto found = std::lower_bound(places_.begin(), places_.end(), wanted, by_name);
  return found != places_.end() && std::strcmp(found->name, name) == 0 ? &*found : nullptr;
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

// The host as the report sees it: a held ticket opened for reading is read
// from the held bytes (one at a time, as the walk opens them), every other
// call is the host's.
namespace {

struct held_layer : host_calls {
  held_layer(const held_tickets& held, host_calls& inner) : held_(held), inner_(inner) {}

  int open(const char* path, int flags, mode_t mode) override {
    const held_tickets::place* at = (flags & (O_ACCMODE | O_DIRECTORY | O_CREAT)) == O_RDONLY &&
                                            std::strchr(path, '/') == nullptr
                                        ? held_.find(path)
                                        : nullptr;
    if (at == nullptr) return inner_.open(path, flags, mode);
    if (!held_.bytes_of(*at, bytes_)) return -1;
    name_ = path;
    position_ = 0;
    return ++descriptor_;
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    if (!is_held(fd)) return inner_.read(fd, buffer, count);
    ssize_t got = pread(fd, buffer, count, static_cast<off_t>(position_));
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

  ssize_t write(int fd, const void* data, std::size_t count) override {
    return inner_.write(fd, data, count);
  }
  int stat(const char* path, struct stat* result) override { return inner_.stat(path, result); }
  int dup2(int from, int to) override { return inner_.dup2(from, to); }
  int fcntl(int fd, int command, int argument) override {
    return inner_.fcntl(fd, command, argument);
  }
  int chdir(const char* path) override { return inner_.chdir(path); }
  int fchdir(int fd) override { return inner_.fchdir(fd); }
  int dup(int fd) override { return inner_.dup(fd); }
  int openat(int directory, const char* path, int flags, mode_t mode) override {
    return inner_.openat(directory, path, flags, mode);
  }
  int fstatat(int directory, const char* path, struct stat* result, int flags) override {
    return inner_.fstatat(directory, path, result, flags);
  }
  int mkdirat(int directory, const char* path, mode_t mode) override {
    return inner_.mkdirat(directory, path, mode);
  }
  int unlinkat(int directory, const char* path, int flags) override {
    return inner_.unlinkat(directory, path, flags);
  }
  int linkat(int from_directory, const char* from, int to_directory, const char* to,
             int flags) override {
    return inner_.linkat(from_directory, from, to_directory, to, flags);
  }
  int futimens(int fd, const struct timespec times[2]) override {
    return inner_.futimens(fd, times);
  }
  DIR* fdopendir(int fd) override { return inner_.fdopendir(fd); }
  int sigpending(sigset_t* pending) override { return inner_.sigpending(pending); }
  int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                unsigned flags) override {
    return inner_.renameat2(from_directory, from, to_directory, to, flags);
  }
  int flock(int fd, int operation) override { return inner_.flock(fd, operation); }
  int lstat(const char* path, struct stat* result) override { return inner_.lstat(path, result); }
  int ftruncate(int fd, off_t length) override { return inner_.ftruncate(fd, length); }
  int fdatasync(int fd) override { return inner_.fdatasync(fd); }
  int fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return inner_.fchown(fd, owner, group); }
  ssize_t flistxattr(int fd, char* names, std::size_t size) override {
    return inner_.flistxattr(fd, names, size);
  }
  ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) override {
    return inner_.fgetxattr(fd, name, value, size);
  }
  int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) override {
    return inner_.fsetxattr(fd, name, value, size, flags);
  }
  int clone_file(int to_fd, int from_fd) override { return inner_.clone_file(to_fd, from_fd); }
  int rename(const char* from, const char* to) override { return inner_.rename(from, to); }
  char* getcwd(char* buffer, std::size_t size) override { return inner_.getcwd(buffer, size); }
  int unlink(const char* path) override { return inner_.unlink(path); }
  int open_directory(const char* path) override { return inner_.open_directory(path); }
  DIR* opendir(const char* path) override { return inner_.opendir(path); }
  struct dirent* readdir(DIR* directory) override {
    return inner_.readdir(directory);
  }
  int closedir(DIR* directory) override { return inner_.closedir(directory); }
  int statfs(const char* path, struct statfs* result) override {
    return inner_.statfs(path, result);
  }
  int dirfd(DIR* directory) override { return inner_.dirfd(directory); }
  int get_inode_flags(int fd, int* flags) override { return inner_.get_inode_flags(fd, flags); }
  int isatty(int fd) override { return inner_.isatty(fd); }
  int tcgetattr(int fd, struct termios* mode) override { return inner_.tcgetattr(fd, mode); }
  int tcsetattr(int fd, int when, const struct termios* mode) override {
    return inner_.tcsetattr(fd, when, mode);
  }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    return inner_.poll(fds, count, timeout_ms);
  }
  int sigaction(int signal_number, const struct sigaction* action,
                struct sigaction* previous) override {
    return inner_.sigaction(signal_number, action, previous);
  }
  int sigprocmask(int how, const sigset_t* set, sigset_t* previous) override {
    return inner_.sigprocmask(how, set, previous);
  }
  int raise(int signal_number) override { return inner_.raise(signal_number); }
  pid_t getpid() override { return inner_.getpid(); }
  int clock_gettime(clockid_t clock, struct timespec* now) override {
    return inner_.clock_gettime(clock, now);
  }
  ssize_t getrandom(void* buffer, std::size_t count, unsigned flags) override {
    return inner_.getrandom(buffer, count, flags);
  }
  uid_t geteuid() override { return inner_.geteuid(); }
  gid_t getegid() override { return inner_.getegid(); }
  void* allocate(std::size_t size) override { return inner_.allocate(size); }
  void release(void* memory) override { inner_.release(memory); }
  host_version_info version() override { return inner_.version(); }
  [[noreturn]] void exit_process(int status) override {
    inner_.exit_process(status);
    std::abort();  // the host's exit_process does not return
  }

 private:
  bool is_held(int fd) const { return fd >= first_held_descriptor && fd == descriptor_; }

  const held_tickets& held_;
  host_calls& inner_;
  int descriptor_ = first_held_descriptor - 1;
  std::string name_;
  std::string bytes_;
  std::size_t position_ = 0;
};

}  // namespace

reading_held_tickets::reading_held_tickets(const held_tickets& held)
    : layer_(std::make_unique<held_layer>(held, host())), guard_(*layer_) {}

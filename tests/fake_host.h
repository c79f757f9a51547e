// A host for tests: forwards to POSIX, counts every call by kind, and can fail
// the Nth call of a kind with a chosen errno (once, or from then on), take at
// most N bytes per write, refuse memory, or report another host version,
// another file system type or other inode flags; and can stand files of a
// test's own for standard input, output and error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_calls.h"

enum class host_op : int {
  open,
  read,
  write,
  close,
  fstat,
  stat,
  ftruncate,
  dup2,
  opendir,
  open_directory,
  readdir,
  closedir,
  fcntl,
  statfs,
  get_inode_flags,
  isatty,
  tcgetattr,
  tcsetattr,
  poll,
  allocate,
  lstat,
  fdatasync,
  fchmod,
  fchown,
  rename,
  unlink,
  sigaction,
  sigprocmask,
  clock_gettime,
  renameat2,
  mkdirat,
  flock,
  flistxattr,
  fgetxattr,
  fsetxattr,
  clone_file,
  count_of_ops
};

struct fake_host : posix_host {
  int calls[static_cast<int>(host_op::count_of_ops)] = {};

  // Fault injection: the fail_at_call-th call of fail_op (1 = the next one)
  // fails with fail_errno; with fail_from_then_on every later one too.
  host_op fail_op = host_op::count_of_ops;
  int fail_at_call = 0;
  int fail_errno = 0;
  bool fail_from_then_on = false;
  // Fails only writes to this descriptor when not -1.
  int fail_fd = -1;

  std::size_t accept_at_most = SIZE_MAX;  // the most one write to a file takes
  int accept_fd = -1;                     // limit only this descriptor when not -1
  bool refuse_allocation = false;
  std::size_t refuse_allocation_of_size = 0;  // 0: any size
  host_version_info reported_version{6, 1};
  long reported_fs_type = 0;      // statfs reports this type when not 0
  int reported_inode_flags = -1;  // the inode-flags query reports these when not -1
  // A stat of stat_alias_from looks at stat_alias_to, as a directory that
  // folds case finds a name spelled otherwise.
  const char* stat_alias_from = nullptr;
  const char* stat_alias_to = nullptr;

  // The descriptors that calls on standard input, output and error (0, 1,
  // 2) reach instead, so that the code under test reads and writes files of
  // the test's own while the test process keeps its own streams. Counting
  // and failing go by the descriptor the code named.
  int standard_streams[3] = {0, 1, 2};
  int stream(int fd) const { return fd >= 0 && fd <= 2 ? standard_streams[fd] : fd; }

  int count(host_op op) const { return calls[static_cast<int>(op)]; }

  bool should_fail(host_op op, int fd = -1) {
    int& n = calls[static_cast<int>(op)];
    ++n;
    if (op != fail_op || fail_at_call == 0) return false;
    if (fail_fd != -1 && fd != fail_fd) return false;
    int index = (fail_fd != -1) ? ++matching_calls_ : n;
    if (index == fail_at_call || (fail_from_then_on && index > fail_at_call)) {
      errno = fail_errno;
      return true;
    }
    return false;
  }

  int open(const char* path, int flags, mode_t mode) override {
    opened_paths.emplace_back(path);
    note_opened_for_reading(AT_FDCWD, path, flags);
    if (should_fail(host_op::open)) return -1;
    return posix_host::open(path, flags, mode);
  }
  int openat(int directory, const char* path, int flags, mode_t mode) override {
    note_opened_for_reading(directory, path, flags);
    return posix_host::openat(directory, path, flags, mode);
  }
  // Every file opened for reading, by its whole path, in order.
  std::vector<std::string> read_opens;
  void note_opened_for_reading(int directory, const char* path, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_DIRECTORY) != 0) return;
    std::string where =
        directory == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(directory);
    char resolved[4096];
    ssize_t length = ::readlink(where.c_str(), resolved, sizeof resolved);
    std::string whole = path[0] == '/' || length < 0
                            ? ""
                            : std::string(resolved, static_cast<std::size_t>(length)) + "/";
    read_opens.push_back(whole + path);
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    if (should_fail(host_op::read, fd)) return -1;
    return posix_host::read(stream(fd), buffer, count);
  }
  ssize_t write(int fd, const void* data, std::size_t count) override {
    if (should_fail(host_op::write, fd)) return -1;
    if (accept_fd == -1 || accept_fd == fd) {
      if (count > accept_at_most) count = accept_at_most;
      if (count == 0) return 0;
    }
    return posix_host::write(stream(fd), data, count);
  }
  int close(int fd) override {
    if (should_fail(host_op::close, fd)) return -1;
    return posix_host::close(fd);
  }
  int fstat(int fd, struct stat* result) override {
    if (should_fail(host_op::fstat, fd)) return -1;
    return posix_host::fstat(stream(fd), result);
  }
  int stat(const char* path, struct stat* result) override {
    if (should_fail(host_op::stat)) return -1;
    if (stat_alias_from != nullptr && std::strcmp(path, stat_alias_from) == 0) path = stat_alias_to;
    return posix_host::stat(path, result);
  }
  int lstat(const char* path, struct stat* result) override {
    if (should_fail(host_op::lstat)) return -1;
    return posix_host::lstat(path, result);
  }
  int fdatasync(int fd) override {
    if (should_fail(host_op::fdatasync, fd)) return -1;
    return posix_host::fdatasync(fd);
  }
  int fchmod(int fd, mode_t mode) override {
    if (should_fail(host_op::fchmod, fd)) return -1;
    return posix_host::fchmod(fd, mode);
  }
  int fchown(int fd, uid_t owner, gid_t group) override {
    if (should_fail(host_op::fchown, fd)) return -1;
    return posix_host::fchown(fd, owner, group);
  }
  ssize_t flistxattr(int fd, char* names, std::size_t size) override {
    if (should_fail(host_op::flistxattr, fd)) return -1;
    return posix_host::flistxattr(fd, names, size);
  }
  ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) override {
    if (should_fail(host_op::fgetxattr, fd)) return -1;
    return posix_host::fgetxattr(fd, name, value, size);
  }
  int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) override {
    if (should_fail(host_op::fsetxattr, fd)) return -1;
    return posix_host::fsetxattr(fd, name, value, size, flags);
  }
  int clone_file(int to_fd, int from_fd) override {
    if (should_fail(host_op::clone_file, to_fd)) return -1;
    return posix_host::clone_file(to_fd, from_fd);
  }
  int rename(const char* from, const char* to) override {
    if (should_fail(host_op::rename)) return -1;
    return posix_host::rename(from, to);
  }
  int unlink(const char* path) override {
    if (should_fail(host_op::unlink)) return -1;
    return posix_host::unlink(path);
  }
  int ftruncate(int fd, off_t length) override {
    if (should_fail(host_op::ftruncate, fd)) return -1;
    return posix_host::ftruncate(fd, length);
  }
  int dup2(int from, int to) override {
    if (should_fail(host_op::dup2, from)) return -1;
    return posix_host::dup2(stream(from), stream(to));
  }
  int open_directory(const char* path) override {
    if (should_fail(host_op::open_directory)) return -1;
    return posix_host::open_directory(path);
  }
  DIR* opendir(const char* path) override {
    if (should_fail(host_op::opendir)) return nullptr;
    return posix_host::opendir(path);
  }
  struct dirent* readdir(DIR* directory) override {
    if (should_fail(host_op::readdir)) return nullptr;
    return posix_host::readdir(directory);
  }
  int closedir(DIR* directory) override {
    ++calls[static_cast<int>(host_op::closedir)];
    return posix_host::closedir(directory);
  }
  int fcntl(int fd, int command, int argument) override {
    if (should_fail(host_op::fcntl, fd)) return -1;
    return posix_host::fcntl(fd, command, argument);
  }
  int statfs(const char* path, struct statfs* result) override {
    if (should_fail(host_op::statfs)) return -1;
    int got = posix_host::statfs(path, result);
    if (got == 0 && reported_fs_type != 0) result->f_type = reported_fs_type;
    return got;
  }
  int get_inode_flags(int fd, int* flags) override {
    if (should_fail(host_op::get_inode_flags, fd)) return -1;
    int got = posix_host::get_inode_flags(fd, flags);
    if (reported_inode_flags != -1) {
      *flags = reported_inode_flags;
      return 0;
    }
    return got;
  }
  int isatty(int fd) override {
    ++calls[static_cast<int>(host_op::isatty)];
    return posix_host::isatty(stream(fd));
  }
  int tcgetattr(int fd, struct termios* mode) override {
    if (should_fail(host_op::tcgetattr, fd)) return -1;
    return posix_host::tcgetattr(stream(fd), mode);
  }
  int tcsetattr(int fd, int when, const struct termios* mode) override {
    if (should_fail(host_op::tcsetattr, fd)) return -1;
    return posix_host::tcsetattr(stream(fd), when, mode);
  }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    if (should_fail(host_op::poll)) return -1;
    std::vector<int> named(count);
    for (nfds_t i = 0; i < count; ++i) named[i] = std::exchange(fds[i].fd, stream(fds[i].fd));
    int result = posix_host::poll(fds, count, timeout_ms);
    for (nfds_t i = 0; i < count; ++i) fds[i].fd = named[i];
    return result;
  }
  int sigaction(int signal_number, const struct sigaction* action,
                struct sigaction* previous) override {
    if (should_fail(host_op::sigaction)) return -1;
    return posix_host::sigaction(signal_number, action, previous);
  }
  int sigprocmask(int how, const sigset_t* set, sigset_t* previous) override {
    if (should_fail(host_op::sigprocmask)) return -1;
    return posix_host::sigprocmask(how, set, previous);
  }
  int clock_gettime(clockid_t clock, struct timespec* now) override {
    if (should_fail(host_op::clock_gettime)) return -1;
    if (freeze_clock) {
      *now = frozen_time;
      return 0;
    }
    return posix_host::clock_gettime(clock, now);
  }
  int mkdirat(int directory, const char* path, mode_t mode) override {
    if (should_fail(host_op::mkdirat)) return -1;
    return posix_host::mkdirat(directory, path, mode);
  }
  int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                unsigned flags) override {
    if (should_fail(host_op::renameat2)) return -1;
    return posix_host::renameat2(from_directory, from, to_directory, to, flags);
  }
  int flock(int fd, int operation) override {
    if (should_fail(host_op::flock, fd)) return -1;
    return posix_host::flock(fd, operation);
  }
  void* allocate(std::size_t size) override {
    if (should_fail(host_op::allocate)) return nullptr;
    if (refuse_allocation && (refuse_allocation_of_size == 0 || refuse_allocation_of_size == size))
      return nullptr;
    return posix_host::allocate(size);
  }
  host_version_info version() override { return reported_version; }

  // Entropy and identity, for the hidden file of a listing. getrandom fails
  // with random_errno when it is not 0; with scripted_random the Nth call
  // fills the buffer with the byte N - 1. A frozen clock gives frozen_time
  // to clock_gettime; fake ids stand for the effective user and group.
  int random_errno = 0;
  bool scripted_random = false;
  int random_calls = 0;
  bool freeze_clock = false;
  struct timespec frozen_time {};
  bool fake_ids = false;
  uid_t effective_user = 0;
  gid_t effective_group = 0;
  std::vector<std::string> opened_paths;  // every path given to open, in order

  ssize_t getrandom(void* buffer, std::size_t count, unsigned flags) override {
    ++random_calls;
    if (random_errno != 0) {
      errno = random_errno;
      return -1;
    }
    if (!scripted_random) return posix_host::getrandom(buffer, count, flags);
    std::memset(buffer, random_calls - 1, count);
    return static_cast<ssize_t>(count);
  }
  uid_t geteuid() override { return fake_ids ? effective_user : posix_host::geteuid(); }
  gid_t getegid() override { return fake_ids ? effective_group : posix_host::getegid(); }

 private:
  int matching_calls_ = 0;
};

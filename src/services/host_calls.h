// The raw host calls the program makes. The POSIX implementation forwards and
// does nothing else; retries, error mapping and buffering live above this seam
// in the services, where a test's fake can reach them. Every system call of
// the program goes through it, so a fake can fail any of them.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

struct host_version_info {
  int major;
  int minor;
};

struct host_calls {
  virtual ~host_calls() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t count) = 0;
  // A read at offset that leaves the descriptor's position where it was.
  virtual ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t count) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, struct stat* result) = 0;
  virtual int stat(const char* path, struct stat* result) = 0;
  virtual int lstat(const char* path, struct stat* result) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int dup2(int from, int to) = 0;
  // F_GETFD (whether a standard descriptor is open at the start), F_GETFL and
  // F_SETFL (the listing file drops O_NONBLOCK once open), F_SETSIG and
  // F_NOTIFY (the change notification of the directory watch).
  virtual int fcntl(int fd, int command, int argument) = 0;

  // Working in another directory and copying one: changing the current
  // directory, reading and making names relative to a directory's
  // descriptor, and the pending signals of a copy that is interrupted.
  virtual int chdir(const char* path) = 0;
  virtual int fchdir(int fd) = 0;
  virtual int dup(int fd) = 0;
  virtual int openat(int directory, const char* path, int flags, mode_t mode) = 0;
  virtual int fstatat(int directory, const char* path, struct stat* result, int flags) = 0;
  virtual int mkdirat(int directory, const char* path, mode_t mode) = 0;
  virtual int unlinkat(int directory, const char* path, int flags) = 0;
  virtual int linkat(int from_directory, const char* from, int to_directory, const char* to,
                     int flags) = 0;
  virtual int futimens(int fd, const struct timespec times[2]) = 0;
  virtual DIR* fdopendir(int fd) = 0;
  virtual int sigpending(sigset_t* pending) = 0;
  // A prepared copy is made beside OUT and exchanged with it in one step
  // (renameat2 with RENAME_EXCHANGE); the copy being made is locked (flock)
  // so that a second run leaves it alone.
  virtual int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                        unsigned flags) = 0;
  virtual int flock(int fd, int operation) = 0;
  // The listing file is written under a hidden name and renamed over the old one
  // once it is complete.
  virtual int fdatasync(int fd) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  // The extended attributes of the file replaced: their names (flistxattr),
  // and an access ACL read from it and given to the new file (fgetxattr,
  // fsetxattr of system.posix_acl_access).
  virtual ssize_t flistxattr(int fd, char* names, std::size_t size) = 0;
  virtual ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) = 0;
  virtual int fsetxattr(int fd, const char* name, const void* value, std::size_t size,
                        int flags) = 0;
  // A file's data shared with another file's on the same file system
  // (FICLONE), where a hard link is refused.
  virtual int clone_file(int to_fd, int from_fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  // The path of the current directory, so that the end of a run can see
  // whether another directory took its name meanwhile.
  virtual char* getcwd(char* buffer, std::size_t size) = 0;
  virtual int unlink(const char* path) = 0;

  // The directory watch's own descriptor of a directory, for its change
  // notification: open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC).
  virtual int open_directory(const char* path) = 0;
  virtual DIR* opendir(const char* path) = 0;
  virtual struct dirent* readdir(DIR* directory) = 0;
  virtual int closedir(DIR* directory) = 0;

  // What the directory watch asks of the directory: its file system type
  // and its inode flags (FS_IOC_GETFLAGS), both queries.
  virtual int statfs(const char* path, struct statfs* result) = 0;
  virtual int dirfd(DIR* directory) = 0;
  virtual int get_inode_flags(int fd, int* flags) = 0;

  virtual int isatty(int fd) = 0;
  virtual int tcgetattr(int fd, struct termios* mode) = 0;
  virtual int tcsetattr(int fd, int when, const struct termios* mode) = 0;
  virtual int poll(struct pollfd* fds, nfds_t count, int timeout_ms) = 0;

  virtual int sigaction(int signal_number, const struct sigaction* action,
                        struct sigaction* previous) = 0;
  virtual int sigprocmask(int how, const sigset_t* set, sigset_t* previous) = 0;
  virtual int raise(int signal_number) = 0;
  virtual pid_t getpid() = 0;
  virtual int clock_gettime(clockid_t clock, struct timespec* now) = 0;
  // The hidden name of a listing being written: random bytes, and the ids
  // that say whether the run may give it the old listing's owner.
  virtual ssize_t getrandom(void* buffer, std::size_t count, unsigned flags) = 0;
  virtual uid_t geteuid() = 0;
  virtual gid_t getegid() = 0;

  // Memory the services ask of the host: the 32-byte run record, the console
  // state and the file buffers. nullptr when the host refuses.
  virtual void* allocate(std::size_t size) = 0;
  virtual void release(void* memory) = 0;

  virtual host_version_info version() = 0;
  [[noreturn]] virtual void exit_process(int status) = 0;
};

// The host in use: the POSIX one unless a test has put another in its place.
host_calls& host();

// The plain POSIX host, for fakes that forward most calls to it.
struct posix_host : host_calls {
  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, std::size_t count) override;
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override;
  ssize_t write(int fd, const void* data, std::size_t count) override;
  int close(int fd) override;
  int fstat(int fd, struct stat* result) override;
  int stat(const char* path, struct stat* result) override;
  int dup2(int from, int to) override;
  int fcntl(int fd, int command, int argument) override;
  int chdir(const char* path) override;
  int fchdir(int fd) override;
  int dup(int fd) override;
  int openat(int directory, const char* path, int flags, mode_t mode) override;
  int fstatat(int directory, const char* path, struct stat* result, int flags) override;
  int mkdirat(int directory, const char* path, mode_t mode) override;
  int unlinkat(int directory, const char* path, int flags) override;
  int linkat(int from_directory, const char* from, int to_directory, const char* to,
             int flags) override;
  int futimens(int fd, const struct timespec times[2]) override;
  DIR* fdopendir(int fd) override;
  int sigpending(sigset_t* pending) override;
  int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                unsigned flags) override;
  int flock(int fd, int operation) override;
  int lstat(const char* path, struct stat* result) override;
  int ftruncate(int fd, off_t length) override;
  int fdatasync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  ssize_t flistxattr(int fd, char* names, std::size_t size) override;
  ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) override;
  int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) override;
  int clone_file(int to_fd, int from_fd) override;
  int rename(const char* from, const char* to) override;
  char* getcwd(char* buffer, std::size_t size) override;
  int unlink(const char* path) override;
  int open_directory(const char* path) override;
  DIR* opendir(const char* path) override;
  struct dirent* readdir(DIR* directory) override;
  int closedir(DIR* directory) override;
  int statfs(const char* path, struct statfs* result) override;
  int dirfd(DIR* directory) override;
  int get_inode_flags(int fd, int* flags) override;
  int isatty(int fd) override;
  int tcgetattr(int fd, struct termios* mode) override;
  int tcsetattr(int fd, int when, const struct termios* mode) override;
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override;
  int sigaction(int signal_number, const struct sigaction* action,
                struct sigaction* previous) override;
  int sigprocmask(int how, const sigset_t* set, sigset_t* previous) override;
  int raise(int signal_number) override;
  pid_t getpid() override;
  int clock_gettime(clockid_t clock, struct timespec* now) override;
  ssize_t getrandom(void* buffer, std::size_t count, unsigned flags) override;
  uid_t geteuid() override;
  gid_t getegid() override;
  void* allocate(std::size_t size) override;
  void release(void* memory) override;
  host_version_info version() override;
  [[noreturn]] void exit_process(int status) override;
};

// A host over another one that hands every call on to it: a layer that
// changes a few calls for a while overrides those and is put in place with
// scoped_host.
struct host_layer : host_calls {
  explicit host_layer(host_calls& inner) : inner_(inner) {}

  int open(const char* path, int flags, mode_t mode) override {
    return inner_.open(path, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    return inner_.read(fd, buffer, count);
  }
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    return inner_.pread(fd, buffer, count, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t count) override {
    return inner_.write(fd, data, count);
  }
  int close(int fd) override { return inner_.close(fd); }
  int fstat(int fd, struct stat* result) override { return inner_.fstat(fd, result); }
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
    std::abort();  // inner's exit_process does not return
  }

 protected:
  host_calls& inner_;
};

// Makes the host call again for as long as it fails with EINTR and returns
// its last result: a signal that the run survives never fails an operation.
// (close is never retried: the descriptor is gone even when close reports an
// error.)
template <typename Call>
auto retry_on_interrupt(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The calls the services make again after EINTR, by name.
inline int robust_open(const char* path, int flags, mode_t mode) {
  return retry_on_interrupt([&] { return host().open(path, flags, mode); });
}
inline ssize_t robust_read(int fd, void* buffer, std::size_t count) {
  return retry_on_interrupt([&] { return host().read(fd, buffer, count); });
}
inline int robust_fstat(int fd, struct stat* result) {
  return retry_on_interrupt([&] { return host().fstat(fd, result); });
}
inline int robust_stat(const char* path, struct stat* result) {
  return retry_on_interrupt([&] { return host().stat(path, result); });
}
inline int robust_lstat(const char* path, struct stat* result) {
  return retry_on_interrupt([&] { return host().lstat(path, result); });
}
inline int robust_fcntl(int fd, int command, int argument) {
  return retry_on_interrupt([&] { return host().fcntl(fd, command, argument); });
}

// Closes a descriptor whose close result does not matter: nothing was
// written through it, or an open that failed after the host open.
inline void discard_descriptor(int fd) {
  int result = host().close(fd);
  (void)result;  // nothing written through it can be lost
}

// How far write_all came: every byte, or count bytes and then a failed
// write (error its errno) or one the host took nothing of (error 0).
struct write_outcome {
  std::size_t count;
  int error;
};

// Hands all length bytes to the host, one write after another as long as
// each takes some of them.
write_outcome write_all(int fd, const void* data, std::size_t length);

// Puts a host in place for the lifetime of the guard and the previous one
// back at its end: a test's fake, or a layer a program puts over the host in
// use for a while.
class scoped_host {
 public:
  explicit scoped_host(host_calls& replacement);
  ~scoped_host();
  scoped_host(const scoped_host&) = delete;
  scoped_host& operator=(const scoped_host&) = delete;

 private:
  host_calls* previous_;
};

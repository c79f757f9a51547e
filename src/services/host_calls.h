// The raw host calls the services make. The POSIX implementation forwards and
// does nothing else; retries, error mapping and buffering live above this seam
// in the services, where a test's fake can reach them.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>

struct host_version_info {
  int major;
  int minor;
};

struct host_calls {
  virtual ~host_calls() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t count) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t count) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, struct stat* result) = 0;
  virtual int stat(const char* path, struct stat* result) = 0;
  virtual int lstat(const char* path, struct stat* result) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int dup2(int from, int to) = 0;
  // F_GETFL / F_SETFL only: the listing file drops O_NONBLOCK once it is open.
  virtual int fcntl(int fd, int command, int argument) = 0;

  // The listing file is written under a hidden name and renamed over PCBDIR
  // once it is complete.
  virtual int fdatasync(int fd) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;

  virtual DIR* opendir(const char* path) = 0;
  virtual struct dirent* readdir(DIR* directory) = 0;
  virtual int closedir(DIR* directory) = 0;

  virtual int inotify_init1(int flags) = 0;
  virtual int inotify_add_watch(int fd, const char* path, unsigned mask) = 0;

  virtual int isatty(int fd) = 0;
  virtual int tcgetattr(int fd, struct termios* mode) = 0;
  virtual int tcsetattr(int fd, int when, const struct termios* mode) = 0;
  virtual int poll(struct pollfd* fds, nfds_t count, int timeout_ms) = 0;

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
  ssize_t write(int fd, const void* data, std::size_t count) override;
  int close(int fd) override;
  int fstat(int fd, struct stat* result) override;
  int stat(const char* path, struct stat* result) override;
  int lstat(const char* path, struct stat* result) override;
  int ftruncate(int fd, off_t length) override;
  int dup2(int from, int to) override;
  int fcntl(int fd, int command, int argument) override;
  int fdatasync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  DIR* opendir(const char* path) override;
  struct dirent* readdir(DIR* directory) override;
  int closedir(DIR* directory) override;
  int inotify_init1(int flags) override;
  int inotify_add_watch(int fd, const char* path, unsigned mask) override;
  int isatty(int fd) override;
  int tcgetattr(int fd, struct termios* mode) override;
  int tcsetattr(int fd, int when, const struct termios* mode) override;
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override;
  void* allocate(std::size_t size) override;
  void release(void* memory) override;
  host_version_info version() override;
  [[noreturn]] void exit_process(int status) override;
};

// Tests only: puts a host in place for the lifetime of the guard and the
// previous one back at its end.
class scoped_host {
 public:
  explicit scoped_host(host_calls& replacement);
  ~scoped_host();
  scoped_host(const scoped_host&) = delete;
  scoped_host& operator=(const scoped_host&) = delete;

 private:
  host_calls* previous_;
};

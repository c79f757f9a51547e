// The POSIX host, the guard that puts a test's host in its place, and the
// write-everything helper over the seam.
#include "host_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
// Never destroyed: memory the services' tables hold at exit goes back
// through it.
host_calls* current_host = new posix_host;
}  // namespace

// The pointer is read anew at each call, so a replacement takes effect with the next host() call.
// A reference kept from earlier still leads to the earlier host.
host_calls& host() { return *current_host; }

// Only the address of the replacement is kept, so it must outlive the guard. Guards nest, each
// remembering the host it displaced, and have to end in reverse order for the right one to come
// back.
scoped_host::scoped_host(host_calls& replacement) : previous_(current_host) {
  current_host = &replacement;
}

scoped_host::~scoped_host() { current_host = previous_; }

// The leading :: here and in the forwarders below picks the C library's function; without it the
// name would find the member itself and the call would recurse without end.
int posix_host::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t posix_host::read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, count);
}
ssize_t posix_host::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}
ssize_t posix_host::write(int fd, const void* data, std::size_t count) {
  return ::write(fd, data, count);
}
int posix_host::close(int fd) { return ::close(fd); }
int posix_host::fstat(int fd, struct stat* result) { return ::fstat(fd, result); }
int posix_host::stat(const char* path, struct stat* result) { return ::stat(path, result); }
int posix_host::lstat(const char* path, struct stat* result) { return ::lstat(path, result); }
int posix_host::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int posix_host::dup2(int from, int to) { return ::dup2(from, to); }
// The argument is passed as an int, so commands that expect a pointer, such as the record locks,
// do not fit through this call.
int posix_host::fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
int posix_host::chdir(const char* path) { return ::chdir(path); }
int posix_host::fchdir(int fd) { return ::fchdir(fd); }
int posix_host::dup(int fd) { return ::dup(fd); }
int posix_host::openat(int directory, const char* path, int flags, mode_t mode) {
  return ::openat(directory, path, flags, mode);
}
int posix_host::fstatat(int directory, const char* path, struct stat* result, int flags) {
  return ::fstatat(directory, path, result, flags);
}
int posix_host::mkdirat(int directory, const char* path, mode_t mode) {
  return ::mkdirat(directory, path, mode);
}
int posix_host::unlinkat(int directory, const char* path, int flags) {
  return ::unlinkat(directory, path, flags);
}
int posix_host::linkat(int from_directory, const char* from, int to_directory, const char* to,
                       int flags) {
  return ::linkat(from_directory, from, to_directory, to, flags);
}
int posix_host::futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
DIR* posix_host::fdopendir(int fd) { return ::fdopendir(fd); }
int posix_host::sigpending(sigset_t* pending) { return ::sigpending(pending); }
int posix_host::renameat2(int from_directory, const char* from, int to_directory, const char* to,
                          unsigned flags) {
  return ::renameat2(from_directory, from, to_directory, to, flags);
}
int posix_host::flock(int fd, int operation) { return ::flock(fd, operation); }
int posix_host::fdatasync(int fd) { return ::fdatasync(fd); }
int posix_host::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int posix_host::fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
ssize_t posix_host::flistxattr(int fd, char* names, std::size_t size) {
  return ::flistxattr(fd, names, size);
}
ssize_t posix_host::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int posix_host::fsetxattr(int fd, const char* name, const void* value, std::size_t size,
                          int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
// The ioctl is made on the file that receives the data, with the source descriptor as its
// argument, the reverse of the usual from-to order.
int posix_host::clone_file(int to_fd, int from_fd) { return ::ioctl(to_fd, FICLONE, from_fd); }
int posix_host::rename(const char* from, const char* to) { return std::rename(from, to); }
int posix_host::unlink(const char* path) { return ::unlink(path); }
char* posix_host::getcwd(char* buffer, std::size_t size) { return ::getcwd(buffer, size); }
// O_DIRECTORY makes the open fail with ENOTDIR when the path is something else, and O_CLOEXEC
// keeps the descriptor from passing to a program started by exec.
int posix_host::open_directory(const char* path) {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
DIR* posix_host::opendir(const char* path) { return ::opendir(path); }
// A null result means either the end of the directory or an error. A caller that must tell them
// apart sets errno to 0 before the call and looks at it afterwards.
struct dirent* posix_host::readdir(DIR* directory) {
  return ::readdir(directory);
}
int posix_host::closedir(DIR* directory) { return ::closedir(directory); }
int posix_host::statfs(const char* path, struct statfs* result) { return ::statfs(path, result); }
int posix_host::dirfd(DIR* directory) { return ::dirfd(directory); }
int posix_host::get_inode_flags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
int posix_host::isatty(int fd) { return ::isatty(fd); }
int posix_host::tcgetattr(int fd, struct termios* mode) { return ::tcgetattr(fd, mode); }
int posix_host::tcsetattr(int fd, int when, const struct termios* mode) {
  return ::tcsetattr(fd, when, mode);
}
int posix_host::poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
int posix_host::sigaction(int signal_number, const struct sigaction* action,
                          struct sigaction* previous) {
  return ::sigaction(signal_number, action, previous);
}
int posix_host::sigprocmask(int how, const sigset_t* set, sigset_t* previous) {
  return ::sigprocmask(how, set, previous);
}
int posix_host::raise(int signal_number) { return ::raise(signal_number); }
pid_t posix_host::getpid() { return ::getpid(); }
int posix_host::clock_gettime(clockid_t clock, struct timespec* now) {
  return ::clock_gettime(clock, now);
}
ssize_t posix_host::getrandom(void* buffer, std::size_t count, unsigned flags) {
  return ::getrandom(buffer, count, flags);
}
uid_t posix_host::geteuid() { return ::geteuid(); }
gid_t posix_host::getegid() { return ::getegid(); }
// Memory obtained here comes from malloc and has to go back through a release that ends in free,
// as the one below does.
void* posix_host::allocate(std::size_t size) { return std::malloc(size); }
void posix_host::release(void* memory) { std::free(memory); }

host_version_info posix_host::version() {
  struct utsname name {};
  if (::uname(&name) != 0) return {1, 0};
  int major = 0, minor = 0;
  // The result counts the numbers read: a release of "6.8.0-generic" gives 6 and 8, while "6"
  // alone gives 6 and keeps minor at 0. Text that does not begin with a number falls back to 1.0,
  // as does a failed uname.
  if (std::sscanf(name.release, "%d.%d", &major, &minor) < 1) return {1, 0};
  return {major, minor};
}

// Unlike exit, _exit runs no atexit handlers or static destructors and flushes no stdio buffers,
// so output still held in a buffer is lost unless it was written before.
void posix_host::exit_process(int status) { ::_exit(status); }

// Short writes are carried on from where they stopped: of 10 bytes, a write that takes 4 is
// followed by one for the remaining 6 from offset 4. A length of 0 makes no host call and returns
// a count of 0 with error 0.
write_outcome write_all(int fd, const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < length) {
    // done moves only after a successful write, so a try repeated after EINTR offers the same
    // bytes again.
    ssize_t written =
        retry_on_interrupt([&] { return host().write(fd, bytes + done, length - done); });
    if (written < 0) return {done, errno};
    // Stopping here keeps a host that takes nothing from looping forever. As error is 0 just as on
    // success, a caller must compare count with length to notice the shortfall.
    if (written == 0) return {done, 0};
    done += static_cast<std::size_t>(written);
  }
  return {done, 0};
}

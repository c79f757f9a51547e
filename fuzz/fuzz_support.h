// What the fuzz targets share: a scratch directory to run in, whole-file
// writes and reads, and a check that stops the run with a message the crash
// report carries.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A property that does not hold: the message goes to standard error and the
// process aborts, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition, message)                                                          \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: property failed: %s (%s)\n", __FILE__, __LINE__, #condition, \
                   message);                                                                    \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)

namespace fuzz {

inline std::string& scratch_root() {
  static std::string root;
  return root;
}

inline void remove_scratch_root() {
  std::error_code ignored;
  if (!scratch_root().empty()) std::filesystem::remove_all(scratch_root(), ignored);
}

// Makes <TMPDIR>/kestrel-fuzz-XXXXXX/run and enters run; returns the outer
// directory, whose files the program must never see. A run that ends
// normally removes them; after a crash they stay for a look.
inline std::string enter_scratch_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string outer = std::string(base && *base ? base : "/tmp") + "/kestrel-fuzz-XXXXXX";
  if (::mkdtemp(outer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  std::string inner = outer + "/run";
  if (::mkdir(inner.c_str(), 0700) != 0 || ::chdir(inner.c_str()) != 0) {
    std::perror(inner.c_str());
    std::abort();
  }
  scratch_root() = outer;
  std::atexit(remove_scratch_root);
  return outer;
}

inline void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    FUZZ_CHECK(written > 0, "write to a scratch file");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Replaces the file with exactly these bytes.
inline void put_file(const char* path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0, path);
  write_all(fd, data, size);
  ::close(fd);
}

inline std::string get_fd(int fd) {
  std::string bytes;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return bytes;
}

inline std::string get_file(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return {};
  std::string bytes = get_fd(fd);
  ::close(fd);
  return bytes;
}

// An unlinked scratch file in the outer directory, open for reading and
// writing; used to stand in for standard input or standard output.
inline int anonymous_file(const std::string& outer) {
  std::string path = outer + "/stream-XXXXXX";
  int fd = ::mkstemp(path.data());
  FUZZ_CHECK(fd >= 0, "mkstemp");
  ::unlink(path.c_str());
  return fd;
}

}  // namespace fuzz

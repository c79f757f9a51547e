/*
 * Wraps the host's file calls to list directories, read files and compute CRC-32s. Opens and reads
 * are retried when interrupted, while a close is made once and its result ignored. The two CRC
 * functions differ only in how they open the file: both hand the descriptor, negative after a
 * failed open, to crc_of_opened, which checks, reads and closes it.
 */
#include "file_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host_calls.h"
#include "progress.h"
#include "text_quote.h"

void say(const std::string& text) {
  erase_progress();
  std::fprintf(stderr, "kestrel-check: %s\n", text.c_str());
}

std::string printable(const std::string& name) { return printable_bytes(name); }

int open_at(int directory, const char* name, int flags, mode_t mode) {
  return retry_on_interrupt(
      [&] { return host().openat(directory, name, flags | O_CLOEXEC, mode); });
}

void close_quietly(int& fd) {
  if (fd != no_descriptor) (void)host().close(fd);
  fd = no_descriptor;
}

bool each_name_in(int directory, const std::function<void(const char* name)>& take) {
  // A descriptor of its own: a dup would share the read position.
  int copy = open_at(directory, ".", O_RDONLY | O_DIRECTORY);
  if (copy < 0) return false;
  DIR* listing = host().fdopendir(copy);
  // Until fdopendir succeeds the descriptor is still ours to close; afterwards closedir closes it.
  if (listing == nullptr) {
    (void)host().close(copy);
    return false;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart; take
  // may change it, so it is zeroed again before each call.
  errno = 0;
  while (struct dirent* entry = host().readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      take(entry->d_name);
    errno = 0;
  }
  // Taken before closedir, which may set errno itself.
  bool ok = errno == 0;
  (void)host().closedir(listing);
  return ok;
}

// Appends to names, so names met before a read error stay there when this returns false.
bool names_in(int directory, std::vector<std::string>& names) {
  return each_name_in(directory, [&names](const char* name) { names.emplace_back(name); });
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  return retry_on_interrupt([&] { return host().read(fd, buffer, size); });
}

bool read_rest(int fd, std::string& bytes) {
  thread_local static char buffer[1 << 16];
  for (;;) {
    ssize_t got = read_some(fd, buffer, sizeof buffer);
    if (got < 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // A short read of a regular file is its end: no read to learn it.
    if (static_cast<std::size_t>(got) < sizeof buffer) return true;
  }
}

namespace {

// The CRC-32 of an opened file (closed here) that is a regular file.
std::optional<std::uint32_t> crc_of_opened(int fd) {
  struct stat status {};
  bool ok = fd >= 0 && host().fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  uLong sum = crc32(0L, Z_NULL, 0);
  thread_local static char buffer[1 << 16];
  // A 70000-byte file takes two reads, 65536 and 4464 bytes; one of exactly 65536 needs a second
  // read, which returns 0.
  for (ssize_t got = 0; ok && (got = read_some(fd, buffer, sizeof buffer)) != 0;) {
    ok = got > 0;
    if (ok) sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got));
    // A short read of a regular file is its end: no read to learn it.
    if (static_cast<std::size_t>(got) < sizeof buffer) break;
  }
  close_quietly(fd);
  if (!ok) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

// O_NONBLOCK lets the open of a FIFO without a writer return at once; the S_ISREG test then
// refuses it.
constexpr int crc_open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

std::optional<std::uint32_t> archive_crc(const std::string& name, bool follow) {
  return crc_of_opened(retry_on_interrupt(
      [&] { return host().open(name.c_str(), crc_open_flags | (follow ? 0 : O_NOFOLLOW), 0); }));
}

std::optional<std::uint32_t> archive_crc_in(int directory, const std::string& name) {
  return crc_of_opened(open_at(directory, name.c_str(), crc_open_flags | O_NOFOLLOW));
}

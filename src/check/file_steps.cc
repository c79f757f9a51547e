#include "file_steps.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_calls.h"
#include "prepare.h"

void say(const std::string& text) { std::fprintf(stderr, "kestrel-check: %s\n", text.c_str()); }

std::string printable(const std::string& name) { return printable_bytes(name); }

int open_at(int directory, const char* name, int flags, mode_t mode) {
  return retry_on_interrupt(
      [&] { return host().openat(directory, name, flags | O_CLOEXEC, mode); });
}

void close_quietly(int& fd) {
  if (fd != no_descriptor) (void)host().close(fd);
  fd = no_descriptor;
}

// The names in a directory, "." and ".." left out; false when it cannot be
// read.
bool names_in(int directory, std::vector<std::string>& names) {
  // A descriptor of its own: a dup would share the read position.
  int copy = open_at(directory, ".", O_RDONLY | O_DIRECTORY);
  if (copy < 0) return false;
  DIR* listing = host().fdopendir(copy);
  if (listing == nullptr) {
    (void)host().close(copy);
    return false;
  }
  errno = 0;
  while (struct dirent* entry = host().readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  (void)host().closedir(listing);
  return ok;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  return retry_on_interrupt([&] { return host().read(fd, buffer, size); });
}

// The descriptor steps both halves of a preparation take: files opened
// relative to a directory descriptor, reads and opens retried when a signal
// interrupts them, messages on standard error under the program's name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

constexpr int no_descriptor = -1;

// A message on standard error, after "kestrel-check: ".
void say(const std::string& text);

// A name as a message shows it.
std::string printable(const std::string& name);

// openat relative to directory, close-on-exec.
int open_at(int directory, const char* name, int flags, mode_t mode = 0);

// Closes fd when it is open, and marks it closed.
void close_quietly(int& fd);

// Hands each name in a directory to take, "." and ".." left out; false when
// it cannot be read. The names are not kept, so a directory of any size
// takes no room.
bool each_name_in(int directory, const std::function<void(const char* name)>& take);

// The names in a directory, "." and ".." left out; false when it cannot be
// read.
bool names_in(int directory, std::vector<std::string>& names);

ssize_t read_some(int fd, char* buffer, std::size_t size);

// Reads the rest of fd into bytes; false (errno set) on a read error.
bool read_rest(int fd, std::string& bytes);

// The CRC-32 of a regular file of the current directory, read once, whole,
// never waiting on a FIFO; a symbolic link is followed only with follow (as
// kestrel's lookup reports a linked archive); nullopt when it is no regular
// file or cannot be read. Safe to call from several threads.
std::optional<std::uint32_t> archive_crc(const std::string& name, bool follow);
// The same for a file of directory, a symbolic link never followed.
std::optional<std::uint32_t> archive_crc_in(int directory, const std::string& name);

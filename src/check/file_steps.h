// The descriptor steps both halves of a preparation take: files opened
// relative to a directory descriptor, reads and opens retried when a signal
// interrupts them, messages on standard error under the program's name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

constexpr int no_descriptor = -1;
constexpr char listing_name[] = "PCBDIR";

// A message on standard error, after "kestrel-check: ".
void say(const std::string& text);

// A name as a message shows it.
std::string printable(const std::string& name);

// openat relative to directory, close-on-exec.
int open_at(int directory, const char* name, int flags, mode_t mode = 0);

// Closes fd when it is open, and marks it closed.
void close_quietly(int& fd);

// The names in a directory, "." and ".." left out; false when it cannot be
// read.
bool names_in(int directory, std::vector<std::string>& names);

ssize_t read_some(int fd, char* buffer, std::size_t size);

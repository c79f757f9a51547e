// kestrel-check --prepare OUT: a copy of the inbound in which every ticket is
// written the way kestrel reads it (File first, its Desc right after it,
// CR LF line ends), and every other file kestrel's lookups could find is a
// hard link (or a copy with the same last-write time). The inbound itself is
// never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One thing the preparation changed in a ticket, or one entry it did not
// copy. code is stable for scripts; line is the original ticket's line it is
// about (0: none), counted as an editor shows the lines.
struct prepare_change {
  std::string code;
  std::string message;
  int line = 0;
};

struct prepared_ticket {
  std::string bytes;                    // what is written to OUT
  std::vector<prepare_change> changes;  // empty when the bytes are the original ones
};

// Text for a message: printable bytes as they are, the others as \xNN; after
// limit characters, "...".
std::string printable_bytes(const std::string& text, std::size_t limit = SIZE_MAX);

// The same in double quotes, for ticket text in a message.
std::string quoted_bytes(const std::string& text, std::size_t limit);

// The ticket of the given bytes, written so that kestrel reads what the
// sender meant. A ticket without a File keyword comes back unchanged.
prepared_ticket prepare_ticket(const std::string& bytes);

// What a whole preparation did.
struct preparation {
  std::map<std::string, std::vector<prepare_change>> tickets;  // by ticket name
  std::vector<prepare_change> not_copied;                      // entries of the inbound left out
  std::size_t tickets_written = 0;
  std::size_t tickets_rewritten = 0;  // written with other bytes than the inbound's
  std::size_t linked = 0;
  std::size_t copied = 0;
};

// Makes out (relative to the current directory, which must not exist or be
// an empty directory) a prepared copy of directory (nullptr: the current
// one), and leaves the current directory in out. On failure a message is on
// standard error, what was made in out is removed again (out too when it was
// made here), and the result is false.
bool prepare_directory(const char* out, const char* directory, preparation& result);

// A watcher of the conversion's decisions, for the read-only checker: when
// run.observer is set, listing lines and the no-File-line message go to it
// instead of PCBDIR and the screen, and every ticket read is reported. The
// program itself leaves it null and runs unchanged.
#pragma once

#include <cstddef>

struct listing_observer {
  // A record of the current ticket was read; ticket_status says how.
  void (*record_read)();
  // The ticket ended without a File line (the message kestrel would show).
  void (*no_file_line)();
  // A finished listing line, all 79 characters.
  void (*listing_line)(const char* record, std::size_t length);
};

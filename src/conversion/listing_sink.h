// Where the per-ticket sequence hands what a ticket gives: kestrel's sink
// writes PCBDIR and the screen with the pause, kestrel-check's collects.
#pragma once

#include <cstddef>

#include "file_control_block.h"

struct listing_sink {
  virtual ~listing_sink() = default;
  // The ticket has just been opened; its first buffer load is done.
  virtual void ticket_opened(const file_control_block&) {}
  // A finished listing line, all listing_record_length characters.
  virtual void listing_line(const char* record, std::size_t length) = 0;
  // The ticket ended without a File line.
  virtual void no_file_line() = 0;
};

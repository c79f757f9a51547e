// The statements of the listing conversion that the location line of a
// fatal report names (a service they call may end the run), each named for
// where in the run it stands; the value is the four digits that line shows.
#pragma once

#include <cstdint>

#include "run_control.h"

enum class statement : std::uint16_t {
  ticket_search = 0x0100,         // the first search for the ticket files
  no_tickets_message = 0x0110,    // "No .TIC files found in current directory."
  no_file_line_message = 0x0120,  // the message for a ticket without a File line
  show_listing_line = 0x0150,     // a listing line echoed on the screen
  page_pause = 0x0154,            // the pause after every 23 lines, and its reply
  count_line = 0x0160,            // the count of tickets processed
  banner = 0x0170,                // the closing banner
};

// Marks the statement that calls a service next, for the location line of a
// fatal report.
inline void at_statement(statement place) { set_fatal_location(static_cast<std::uint16_t>(place)); }

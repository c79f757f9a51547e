// The per-ticket steps of the listing conversion, in the order that
// list_ticket and explain_ticket run them. Each works on the items of
// run_data and returns what it decided.
#pragma once

#include <cstdint>

#include "conversion.h"

// Ticket scan.
file_status open_ticket(const search_block& found);

struct file_line_scan {
  bool found;        // false: no File line; the ticket is closed
  int records_read;  // records read with "00", the File line the last of them
};
file_line_scan find_file_line();

// Reads the record after the File line and closes the ticket; true when the
// record was read and is a Desc line.
struct desc_line_read {
  bool read;     // the read gave "00"
  bool is_desc;  // the record begins with "Desc "
};
desc_line_read read_desc_line();

// Archive lookup: a new listing line with the name, size and date columns;
// true when the archive was found.
bool fill_archive_columns();
// What the lookup just made took and found, from the run's items.
archive_result archive_lookup_result(bool found);

// Entry layout.
void set_default_description();
// Puts the parts into the listing line and hands it, and the continuation
// line when there is one, to sink.
void lay_out_description(const description_parts& parts, listing_sink& sink);
// Hands the finished listing line to sink, every byte that would end or
// break a line for a reader of the listing (LF, VT, FF, CR, Ctrl-Z) turned
// into a blank, so that ticket text cannot add lines of its own.
void hand_over_listing_line(listing_sink& sink);

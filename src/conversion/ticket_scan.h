// The ticket scan: a ticket opened for input, its File line found, the
// record after it read.
#pragma once

#include "file_status.h"
#include "search_block.h"

// Opens the ticket named in found for input and counts it in
// run.tickets_processed; its status, also in run.ticket_status.
file_status open_ticket(const search_block& found);

// Reads records until one begins with "File ".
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

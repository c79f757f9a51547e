// The listing conversion's interface: the program driver, and the one
// per-ticket sequence that kestrel, kestrel-check and the fuzz target share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_control_block.h"
#include "run_data.h"
#include "search_block.h"

// Walks the ticket files of the current directory, writes PCBDIR and shows
// the count line and the banner; the caller then ends the run. A listing
// that lost bytes ends the run at once with its fatal report.
void run_listing();

// The search for the ticket files in run.search_block_1: 0 with the next
// ticket's name in the block, or the search's return code.
std::int16_t find_first_ticket();
std::int16_t find_next_ticket();

// Where list_ticket and explain_ticket hand what a ticket gives: kestrel's
// sink writes PCBDIR and the screen with the pause, kestrel-check's collects.
struct listing_sink {
  virtual ~listing_sink() = default;
  // The ticket has just been opened; its first buffer load is done.
  virtual void ticket_opened(const file_control_block&) {}
  // A finished listing line, all listing_record_length characters.
  virtual void listing_line(const char* record, std::size_t length) = 0;
  // The ticket ended without a File line.
  virtual void no_file_line() = 0;
};

// kestrel's sink: each line to PCBDIR (run.listing_file, open for output)
// and to the screen, a pause after every 23 lines, and the not-found message.
listing_sink& listing_output();

// What the archive lookup found for a File line.
struct archive_result {
  char pattern[lookup_name_limit + 1];  // the name looked up, zero-terminated
  bool found;
  char found_name[sizeof(search_block::file_name)];  // as the search reported it
  std::uint64_t size;                                // the whole size, when found
};

// A Desc text as the listing lines show it: the first part under the
// description column, and when continued the rest on a continuation line.
struct description_parts {
  char first[description_width];
  bool continued;
  char rest[description_width];
  std::uint16_t dropped;  // characters of the text that the rest could not take
};

// The size column: the last seven digits, leading zeros shown as blanks but
// the last digit always shown.
struct size_text {
  char digits[size_width];
};

// The date column, "MM-DD-YY" from the last two digits of each number.
struct date_text {
  char text[date_width];
};

// What one ticket gave, for a caller that explains it.
struct ticket_result {
  file_status open_status;
  int records_read;  // records read with "00"
  bool has_file_line;
  int file_line;  // the File line's record number
  char file_record[ticket_record_length];
  archive_result archive;
  bool has_desc_line;                      // the record after the File line is a Desc line
  char desc_record[ticket_record_length];  // that record
  description_parts description;           // when has_desc_line
};

// The per-ticket sequence, the only place that orders its steps: opens the
// ticket found in found, finds its File line, fills the archive columns and
// the default description, reads the Desc line and lays out the
// description; every finished listing line, or the not-found message, goes
// to sink. Counts the ticket in run.tickets_processed. list_ticket only
// lists (kestrel's run, FILES.BBS); explain_ticket also returns what each
// step read and found, for a caller that explains the ticket.
void list_ticket(const search_block& found, listing_sink& sink);
ticket_result explain_ticket(const search_block& found, listing_sink& sink);

// The steps' results as functions of their inputs.
description_parts split_description(const char* text);  // the 75 characters after "Desc "
size_text size_column_text(std::uint64_t size);
date_text date_column_text(std::uint16_t year, std::uint16_t month, std::uint16_t day);

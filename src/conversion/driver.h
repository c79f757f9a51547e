// The program driver: the run over the ticket files of the current
// directory, and the one per-ticket sequence that kestrel, kestrel-check and
// the fuzz target share.
#pragma once

#include <cstdint>

#include "archive_lookup.h"
#include "entry_layout.h"
#include "file_status.h"
#include "listing_sink.h"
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

// Ticket scan: open one ticket file, find its File line, and read the one
// line after it, which must be the Desc line.
#include <cstring>

#include "console.h"
#include "listing_steps.h"
#include "run_data.h"
#include "text_field.h"
#include "text_file.h"

namespace {

constexpr char file_keyword[] = "File ";
constexpr char desc_keyword[] = "Desc ";
constexpr char name_option[] = "[T]";
constexpr std::size_t found_name_length = sizeof(search_block::file_name);

// The read ended the scan: end of file, or a ticket that never opened, whose
// reads can only say "not open".
bool scan_ended() {
  return io_exception != 0 &&
         (run.ticket_status.is_end_of_file() || run.ticket_status == status_not_input);
}

void read_ticket_record() {
  read_record(run.ticket_file);
  run.ticket_status = run.ticket_file.file_status;
  if (run.observer != nullptr) run.observer->record_read();
}

void close_ticket() {
  close_text_file(run.ticket_file);
  run.ticket_status = run.ticket_file.file_status;
}

}  // namespace

void open_ticket() {
  fill_zeros(run.archive_pattern, sizeof run.archive_pattern);
  fill_zeros(&run.search_block_2, sizeof run.search_block_2);
  fill_zeros(run.ticket_name, sizeof run.ticket_name);
  std::size_t length = 0;
  while (length < found_name_length && run.search_block_1.file_name[length] != '\0') ++length;
  std::memcpy(run.ticket_name, run.search_block_1.file_name, length);
  std::memcpy(run.ticket_name + length, name_option, sizeof name_option - 1);
  open_text_file(run.ticket_file, mode_input);
  run.ticket_status = run.ticket_file.file_status;
  ++run.tickets_processed;
}

bool find_file_line() {
  for (;;) {
    read_ticket_record();
    if (scan_ended()) {
      close_ticket();
      if (run.observer != nullptr) {
        run.observer->no_file_line();
        return false;
      }
      at_statement(0x0120);
      display_literal(" ", true);
      display_literal("Archive file name not found in .TIC file.", true);
      display_literal(" ", true);
      return false;
    }
    if (begins_with(run.ticket_record, file_keyword)) return true;
  }
}

bool read_desc_line() {
  read_ticket_record();
  close_ticket();
  return begins_with(run.ticket_record, desc_keyword);
}

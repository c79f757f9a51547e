// Ticket scan: open one ticket file, find its File line, and read the one
// line after it, which must be the Desc line.
#include "ticket_scan.h"

#include <cstring>

#include "run_data.h"
#include "text_field.h"
#include "text_file.h"

namespace {

constexpr char file_keyword[] = "File ";
constexpr char desc_keyword[] = "Desc ";
constexpr char name_option[] = "[T]";
constexpr std::size_t found_name_length = sizeof(search_block::file_name);

// The read ended the scan: io_exception says it failed, and its status is
// end of file, or "not open" from a ticket that never opened.
bool scan_ended(file_status status) {
  return io_exception != 0 && (status.is_end_of_file() || status == status_not_input);
}

file_status read_ticket_record() {
  run.ticket_status = read_record(run.ticket_file);
  return run.ticket_status;
}

void close_ticket() { run.ticket_status = close_text_file(run.ticket_file); }

}  // namespace

file_status open_ticket(const search_block& found) {
  fill_zeros(run.archive_pattern, sizeof run.archive_pattern);
  fill_zeros(&run.search_block_2, sizeof run.search_block_2);
  fill_zeros(run.ticket_name, sizeof run.ticket_name);
  std::size_t length = 0;
  while (length < found_name_length && found.file_name[length] != '\0') ++length;
  std::memcpy(run.ticket_name, found.file_name, length);
  std::memcpy(run.ticket_name + length, name_option, sizeof name_option - 1);
  run.ticket_status = open_text_file(run.ticket_file, mode_input);
  ++run.tickets_processed;
  return run.ticket_status;
}

file_line_scan find_file_line() {
  file_line_scan scan{false, 0};
  for (;;) {
    file_status status = read_ticket_record();
    if (scan_ended(status)) {
      close_ticket();
      return scan;
    }
    if (status == status_ok) ++scan.records_read;
    if (begins_with(run.ticket_record, file_keyword)) {
      scan.found = true;
      return scan;
    }
  }
}

desc_line_read read_desc_line() {
  desc_line_read line{read_ticket_record() == status_ok, false};
  close_ticket();
  line.is_desc = begins_with(run.ticket_record, desc_keyword);
  return line;
}

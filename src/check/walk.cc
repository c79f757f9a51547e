// The walk over the ticket files: kestrel's own directory search, ticket
// scan, archive lookup and entry layout, with the listing output routed to a
// collector instead of PCBDIR and the screen.
#include <cstring>

#include "check.h"
#include "directory_search.h"
#include "listing_steps.h"
#include "return_code.h"
#include "run_data.h"
#include "text_field.h"

namespace {

constexpr char ticket_search[] = "*.TIC";

ticket_report* current = nullptr;

// At the first read the service's buffer holds the file's first load; when
// that load was short it is the whole file, and the findings take it from
// there instead of reading the ticket again.
void capture_bytes() {
  const file_control_block& file = run.ticket_file;
  if (file.file_buffer == nullptr || file.file_position != file.buffer_fill ||
      file.buffer_fill >= file_buffer_size)
    return;
  current->bytes.assign(file.file_buffer, file.buffer_fill);
  current->bytes_captured = true;
}

void note_record_read() {
  if (current == nullptr) return;
  if (current->records == 0 && !current->bytes_captured) capture_bytes();
  if (run.ticket_status == status_ok) ++current->records;
}

void note_no_file_line() {}

void collect_listing_line(const char* record, std::size_t length) {
  if (current != nullptr) current->lines.emplace_back(record, length);
}

constexpr listing_observer collector{note_record_read, note_no_file_line, collect_listing_line};

std::string zero_ended(const char* text, std::size_t limit) {
  std::size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return std::string(text, length);
}

// One ticket through the per-ticket steps, in kestrel's order.
void walk_ticket(ticket_report& ticket, bool crc) {
  current = &ticket;
  ticket.name = zero_ended(run.search_block_1.file_name, sizeof run.search_block_1.file_name);
  open_ticket();
  ticket.opened = run.ticket_status == status_ok;
  if (!find_file_line()) return;
  ticket.has_entry = true;
  ticket.file_line = ticket.records;
  ticket.file_record.assign(run.ticket_record, ticket_record_length);
  fill_archive_columns();
  ticket.lookup_name = zero_ended(run.archive_pattern, sizeof run.archive_pattern);
  ticket.archive_found = return_code == 0;
  if (ticket.archive_found) {
    ticket.archive_name =
        zero_ended(run.search_block_2.file_name, sizeof run.search_block_2.file_name);
    ticket.archive_size = found_size(run.search_block_2);
    if (crc) submit_crc(ticket.archive_name);
  }
  set_default_description();
  ticket.desc_listed = read_desc_line();
  ticket.desc_record.assign(run.ticket_record, ticket_record_length);
  if (ticket.desc_listed) {
    compose_description();
    // A long text was cut onto a continuation line; what the continuation
    // could not take is lost.
    if (ticket.lines.size() == 2 && run.desc_length > run.desc_index)
      ticket.desc_dropped = run.desc_length - run.desc_index;
  } else {
    emit_listing_line();
  }
}

}  // namespace

check_report walk_directory(bool crc) {
  check_report report;
  reset_run_data();
  run.observer = &collector;
  fill_zeros(run.ticket_pattern, sizeof run.ticket_pattern);
  fill_zeros(&run.search_block_1, sizeof run.search_block_1);
  move_literal(run.ticket_pattern, ticket_search);
  find_first(run.ticket_pattern, run.search_block_1);
  while (return_code == 0) {
    report.tickets.emplace_back();
    walk_ticket(report.tickets.back(), crc);
    current = nullptr;
    find_next(run.search_block_1);
  }
  report.search_code = return_code;
  report.read_error = return_code != search_no_more_files;
  run.observer = nullptr;
  return report;
}

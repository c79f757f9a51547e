// The program driver: the run over the ticket files of the current
// directory, from the search for *.TIC to the count line and the banner, and
// the per-ticket sequence it runs for each of them.
#include "driver.h"

#include <cstring>

#include "console.h"
#include "directory_search.h"
#include "kestrel_version.h"
#include "listing_output.h"
#include "replacement_file.h"
#include "run_data.h"
#include "run_messages.h"
#include "statements.h"
#include "text_field.h"
#include "text_file.h"
#include "ticket_scan.h"

namespace {

constexpr char ticket_search[] = "*.TIC";

void show_banner() {
  at_statement(statement::banner);
  display_literal(" ", true);
  display_literal("KESTREL .TIC to PCBDIR listing converter", true);
  display_literal("Version " KESTREL_VERSION, true);
  display_literal(" ", true);
}

void show_count_line() {
  at_statement(statement::count_line);
  display_literal(" ", true);
  display_counter(run.tickets_processed, 4, false);
  display_literal(" .TIC files processed.", true);
}

}  // namespace

std::int16_t find_first_ticket() {
  fill_zeros(run.ticket_pattern, sizeof run.ticket_pattern);
  fill_zeros(&run.search_block_1, sizeof run.search_block_1);
  move_literal(run.ticket_pattern, ticket_search);
  return find_first(run.ticket_pattern, run.search_block_1);
}

std::int16_t find_next_ticket() { return find_next_name(run.search_block_1); }

namespace {

// The per-ticket sequence, the only place that orders its steps. With
// explains, what the steps decided is copied into result for a caller that
// explains it; kestrel's own run copies none of it, so that the listing
// pays nothing for kestrel-check's explanations.
template <bool explains>
void run_ticket_steps(const search_block& found, listing_sink& sink, ticket_result& result) {
  file_status open_status = open_ticket(found);
  if constexpr (explains) result.open_status = open_status;
  sink.ticket_opened(run.ticket_file);
  file_line_scan scan = find_file_line();
  if constexpr (explains) result.records_read = scan.records_read;
  if (!scan.found) {
    sink.no_file_line();
    return;
  }
  if constexpr (explains) {
    result.has_file_line = true;
    result.file_line = scan.records_read;
    std::memcpy(result.file_record, run.ticket_record, ticket_record_length);
  }
  bool archive_found = fill_archive_columns();
  if constexpr (explains) result.archive = archive_lookup_result(archive_found);
  set_default_description();
  desc_line_read desc = read_desc_line();
  if constexpr (explains) {
    if (desc.read) ++result.records_read;
    std::memcpy(result.desc_record, run.ticket_record, ticket_record_length);
    result.has_desc_line = desc.is_desc;
  }
  if (!desc.is_desc) {
    hand_over_listing_line(sink);
    return;
  }
  description_parts parts = split_description(run.ticket_record + keyword_length);
  if constexpr (explains) result.description = parts;
  lay_out_description(parts, sink);
}

}  // namespace

ticket_result explain_ticket(const search_block& found, listing_sink& sink) {
  ticket_result result{};
  run_ticket_steps<true>(found, sink, result);
  return result;
}

void list_ticket(const search_block& found, listing_sink& sink) {
  ticket_result unused;
  run_ticket_steps<false>(found, sink, unused);
}

void run_listing() {
  reset_run_data();
  set_output_failure_report(report_standard_output_failure);
  at_statement(statement::ticket_search);
  if (find_first_ticket() > 0) {
    at_statement(statement::no_tickets_message);
    display_literal("No .TIC files found in current directory.", true);
    show_banner();
    report_unreadable_directory();
    return;
  }
  note_listing_status(open_text_file(run.listing_file, mode_output));
  listing_sink& sink = listing_output();
  do {
    list_ticket(run.search_block_1, sink);
  } while (find_next_ticket() == 0);
  note_listing_status(close_text_file(run.listing_file));
  show_count_line();
  show_banner();
  // A directory read that failed part-way ended the run early: say why.
  report_unreadable_directory();
  // A listing kept in a directory that another took the place of (a
  // prepared copy exchanged while the run worked) is lost with it.
  if (output_directory_moved()) report_listing_moved_away();
  // The listing file took every byte only when each of its operations ended
  // with "00"; a run that lost bytes says so and does not end as a success.
  if (run.listing_failed) report_incomplete_listing(run.first_listing_failure);
}

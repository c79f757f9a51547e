// The program driver: the run over the ticket files of the current
// directory, from the search for *.TIC to the count line and the banner.
#include "console.h"
#include "conversion.h"
#include "directory_search.h"
#include "listing_steps.h"
#include "return_code.h"
#include "run_control.h"
#include "run_data.h"
#include "text_field.h"
#include "text_file.h"

namespace {

constexpr char ticket_search[] = "*.TIC";

void show_banner() {
  at_statement(0x0170);
  display_literal(" ", true);
  display_literal("KESTREL .TIC to PCBDIR listing converter", true);
  display_literal("Version 1.0", true);
  display_literal(" ", true);
}

void show_count_line() {
  at_statement(0x0160);
  display_literal(" ", true);
  display_counter(run.tickets_processed, 4, false);
  display_literal(" .TIC files processed.", true);
}

void process_ticket() {
  open_ticket();
  if (!find_file_line()) return;
  fill_archive_columns();
  set_default_description();
  if (read_desc_line())
    compose_description();
  else
    emit_listing_line();
}


}  // namespace

void at_statement(std::uint16_t statement) { conversion_statement = statement; }

void run_listing() {
  reset_run_data();
  at_statement(0x0100);
  fill_zeros(run.ticket_pattern, sizeof run.ticket_pattern);
  fill_zeros(&run.search_block_1, sizeof run.search_block_1);
  move_literal(run.ticket_pattern, ticket_search);
  find_first(run.ticket_pattern, run.search_block_1);
  if (return_code > 0) {
    at_statement(0x0110);
    display_literal("No .TIC files found in current directory.", true);
    show_banner();
    return;
  }
  open_text_file(run.listing_file, mode_output);
  note_listing_status();
  do {
    process_ticket();
    find_next(run.search_block_1);
  } while (return_code == 0);
  close_text_file(run.listing_file);
  note_listing_status();
  show_count_line();
  show_banner();
  // The listing file took every byte only when each of its operations ended
  // with "00"; a run that lost bytes says so and does not end as a success.
  if (run.listing_failed) report_incomplete_listing(run.first_listing_failure);
}

// Listing output: every finished listing line is written to PCBDIR, shown on
// the screen with all 79 characters, and counted for the pause after every
// 23 lines.
#include "console.h"
#include "listing_steps.h"
#include "run_data.h"
#include "text_file.h"

void emit_listing_line() {
  if (run.observer != nullptr) {
    run.observer->listing_line(run.listing_record, listing_record_length);
    return;
  }
  write_record(run.listing_file, listing_record_length);
  note_listing_status();
  at_statement(0x0150);
  display_text(run.listing_record, listing_record_length, true);
  ++run.lines_shown;
  if (run.lines_shown > lines_per_page - 1) {
    at_statement(0x0154);
    display_literal("Press <ENTER> to continue.", true);
    accept_text(run.reply, sizeof run.reply);
    run.lines_shown = 0;
  }
}

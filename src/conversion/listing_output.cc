// Listing output, kestrel's sink: every finished listing line is written to
// PCBDIR, shown on the screen with all 79 characters, and counted for the
// pause after every 23 lines; a ticket without a File line gets its message.
#include "listing_output.h"

#include "console.h"
#include "run_data.h"
#include "statements.h"
#include "text_file.h"

namespace {

void emit_listing_line(std::size_t length) {
  note_listing_status(write_record(run.listing_file, static_cast<std::uint16_t>(length)));
  at_statement(statement::show_listing_line);
  display_text(run.listing_record, length, true);
  ++run.lines_shown;
  if (run.lines_shown > lines_per_page - 1) {
    at_statement(statement::page_pause);
    display_literal("Press <ENTER> to continue.", true);
    accept_text(run.reply, sizeof run.reply);
    run.lines_shown = 0;
  }
}

void show_no_file_line() {
  at_statement(statement::no_file_line_message);
  display_literal(" ", true);
  display_literal("Archive file name not found in .TIC file.", true);
  display_literal(" ", true);
}

// The record is always run.listing_record, the listing file's record area.
struct listing_output_sink : listing_sink {
  void listing_line(const char*, std::size_t length) override { emit_listing_line(length); }
  void no_file_line() override { show_no_file_line(); }
};

listing_output_sink the_listing_output;

}  // namespace

listing_sink& listing_output() { return the_listing_output; }

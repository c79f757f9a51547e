/*
 * Holds the run's shared items, binds both files' control blocks to their record areas on reset,
 * and keeps the first listing failure.
 */
#include "run_data.h"

#include <cstring>

run_data run;

namespace {
constexpr char listing_file_name[] = "PCBDIR[T]";
}

void reset_run_data() {
  std::memset(&run, 0, sizeof run);
  // Set after the memset, which would wipe the control blocks.
  run.listing_file = make_file_control_block(listing_file_name, sizeof listing_file_name - 1,
                                             run.listing_record, listing_record_length);
  run.ticket_file = make_file_control_block(run.ticket_name, ticket_name_length, run.ticket_record,
                                            ticket_record_length);
}

void note_listing_status(file_status status) {
  if (!(status == status_ok) && !run.listing_failed) {
    run.listing_failed = true;
    run.first_listing_failure = status;
  }
}

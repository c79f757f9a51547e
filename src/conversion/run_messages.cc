// The run's messages about its listing and its directory, over the services'
// message lines.
#include "run_messages.h"

#include <cstring>

#include "directory_search.h"
#include "replacement_file.h"
#include "return_code.h"
#include "run_control.h"

namespace {

constexpr int fatal_exit_status = 99;
constexpr char listing_incomplete_text[] = "PCBDIR not written completely, file status %1\r\n";

// What became of PCBDIR, after a report that it did not take every byte.
const char* listing_fate_text(output_fate fate) {
  switch (fate) {
    case output_fate::as_it_was:
      return "PCBDIR is left as it was";
    case output_fate::replaced:
      // A null text makes report_incomplete_listing leave out its second line.
      return nullptr;
    case output_fate::in_place_link:
      return "PCBDIR is incomplete (written in place: a symbolic link)";
    case output_fate::in_place_links:
      return "PCBDIR is incomplete (written in place: several hard links)";
    case output_fate::in_place_device:
      return "PCBDIR is incomplete (written in place: a FIFO or device)";
    case output_fate::in_place_refused:
      return "PCBDIR is incomplete (written in place: the directory refused the hidden file)";
    case output_fate::in_place_kept:
    case output_fate::in_place:
      return "PCBDIR is incomplete (written in place)";
  }
  return nullptr;
}

}  // namespace

void report_incomplete_listing(file_status first_failure) {
  // The status code is two characters without a terminator of their own, so the third byte ends
  // the string.
  char status_text[3] = {first_failure.code[0], first_failure.code[1], '\0'};
  const char* texts[1] = {status_text};
  // Set before end_run, because nothing after that call is reached.
  return_code = fatal_exit_status;
  write_numbered_message(message_listing_incomplete, listing_incomplete_text, texts, 1);
  if (const char* fate = listing_fate_text(last_output_fate())) write_program_line({fate});
  end_run();
}

// run_listing checks for this before it checks for lost bytes, and neither report returns, so a
// run with both conditions gives only this message.
void report_listing_moved_away() {
  return_code = fatal_exit_status;
  write_program_line(
      {"the current directory was moved away during the run; "
       "the listing did not reach the directory now at its path"});
  end_run();
}

// Returns instead of ending the run, so a failed screen copy does not keep the remaining lines
// from PCBDIR.
void report_standard_output_failure(int error) {
  write_program_line({"standard output: ", std::strerror(error), "; the listing is still written"});
}

// run_listing calls this both when no ticket was found and after the last one, since a failed
// directory read can look like either an empty directory or a normal end of the search.
void report_unreadable_directory() {
  if (int error = directory_search_error(); error != 0)
    write_program_line({"cannot read the current directory: ", std::strerror(error)});
}

// What a run of kestrel says on standard error about its listing and its
// directory: the services report a status, a fate or an error, and these
// word it.
#pragma once

#include <cstdint>

#include "file_status.h"

constexpr std::uint16_t message_listing_incomplete = 30;

// Ends a run whose listing file did not take every byte: one line naming the
// first failing status, then one saying what became of PCBDIR (left as it
// was, or written in place and now incomplete, and why), exit status 99.
[[noreturn]] void report_incomplete_listing(file_status first_failure);

// Ends a run whose listing went to a directory that no longer stands at its
// path (another took its place while the run worked): one line on standard
// error, exit status 99, as for a listing that could not be written.
[[noreturn]] void report_listing_moved_away();

// "kestrel: standard output: <reason>; the listing is still written", for
// the first write of the screen copy that failed with error.
void report_standard_output_failure(int error);

// "kestrel: cannot read the current directory: <reason>", when the last
// directory search failed because the directory or an entry of it could not
// be read; nothing when it only found no match.
void report_unreadable_directory();

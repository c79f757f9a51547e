// Start-up, termination and fatal messages, and the signals that end a run.
#pragma once

#include <cstdint>

#include "file_status.h"

// The start of a run: opens closed standard descriptors on /dev/null, checks
// the host, takes the run record, sets the return code to 0 and installs the
// signal actions. Returns only when the run may go on.
void start_run();

// Closes every file still open and ends the process with the low 8 bits of
// the return code as exit status.
[[noreturn]] void end_run();

// Writes message number's line and the location line to standard error and
// ends the run with exit status 99. texts are the substitutions for %1..%9.
[[noreturn]] void report_fatal(std::uint16_t number, const char* const* texts = nullptr,
                               int text_count = 0);

// A fatal report from start_run itself, before the conversion is entered: the
// location line names place (a point in start_run) and start_run's code unit.
[[noreturn]] void report_start_failure(std::uint16_t number, std::uint16_t place);

// Ends a run whose listing file did not take every byte: one line naming the
// first failing status on standard error, then one saying what became of
// PCBDIR (left as it was, or written in place and now incomplete, and why),
// exit status 99.
[[noreturn]] void report_incomplete_listing(file_status first_failure);

// Ends a run whose listing went to a directory that no longer stands at its
// path (another took its place while the run worked): one line on standard
// error, exit status 99, as for a listing that could not be written.
[[noreturn]] void report_listing_moved_away();

// The lines that say, on standard error, what a run survived or how it left
// PCBDIR; each is one write ending in CR LF, and none changes the return
// code.
//
// "kestrel: standard output: <reason>; the listing is still written", for
// the first write of the screen copy that failed with error.
void report_standard_output_failure(int error);

// "kestrel: cannot read the current directory: <reason>", when the last
// directory search failed because the directory or an entry of it could not
// be read; nothing when it only found no match.
void report_unreadable_directory();

// The statement of the listing conversion that is calling a service, for the
// location line of a fatal report; 0 before the conversion runs.
extern std::uint16_t conversion_statement;

// Installs the signal actions of the run: SIGPIPE ignored; a terminal left in
// raw mode by a pause is put back before a signal ends or stops the run.
void install_signal_actions();

// Work that end_run does before the process ends: the text-file service
// registers the closing of its open files, the console the restoring of the
// terminal. Hooks run in the order they were registered, each once.
using end_hook = void (*)();
void register_end_hook(end_hook hook);

// Work done before every message the run writes to standard error: the
// console writes out the screen copy it holds, so that where both streams
// go to one place the lines keep the order they were made in. One hook.
void register_message_hook(end_hook hook);

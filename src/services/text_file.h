// Fixed-length records over text files. Every operation sets the block's
// file_status and io_exception and returns that status; none ends the run or
// writes to the console.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_control_block.h"

// Opens the file named by name_item for input (mode_input) or output
// (mode_output) and takes the block's file buffer. Input lines are read as
// text_bytes.h says. Output goes to the host file that replacement_file.h
// describes: a hidden file that replaces the named one at a close after
// which every operation succeeded, or the named file cut to length 0.
file_status open_text_file(file_control_block& block, int mode);

// Puts the next line of an input file into record_area as one record,
// blank-padded or cut to record_length. "10" at end of file, then "46";
// record_area is untouched on every failure.
file_status read_record(file_control_block& block);

// Writes the first length characters of record_area as the next line of an
// output file: trailing blanks dropped, blank runs that end on a tab stop
// compressed to TAB, lines separated by CR LF. record_area is never changed.
file_status write_record(file_control_block& block, std::uint16_t length);

// Writes out what is buffered (an output file ends with Ctrl-Z), closes the
// file and gives back the buffer. "42" when the file is not open. A hidden
// output file is synced, closed and renamed over the named one when this
// and every earlier operation on it succeeded, and removed otherwise.
file_status close_text_file(file_control_block& block);

// The bytes of an open input file as its buffer holds them, when the loads
// so far have been one short load and so hold the whole file; nullptr
// otherwise. The bytes stay valid until the next read or the close.
const char* whole_file_loaded(const file_control_block& block, std::size_t* length);

// Closes every block that is still open; used by end_run. An output file
// that was to replace the named one is dropped: the run did not complete.
void close_all_text_files();

// Starts the service afresh, for another run in the same process: forgets
// the open files (each block's file is its caller's to close first), gives
// back the spare buffer and clears io_exception. Called by reset_services.
void reset_text_files();

// Fixed-length records over text files. Every operation sets the block's
// file_status and io_exception and returns; none ends the run or writes to
// the console.
#pragma once

#include <cstdint>

#include "file_control_block.h"

// Opens the file named by name_item for input (mode_input) or output
// (mode_output) and takes the block's file buffer. Output creates the file
// or cuts an existing one to length 0.
void open_text_file(file_control_block& block, int mode);

// Puts the next line of an input file into record_area as one record,
// blank-padded or cut to record_length. "10" at end of file, then "46";
// record_area is untouched on every failure.
void read_record(file_control_block& block);

// Writes the first length characters of record_area as the next line of an
// output file: trailing blanks dropped, blank runs that end on a tab stop
// compressed to TAB, lines separated by CR LF. record_area is never changed.
void write_record(file_control_block& block, std::uint16_t length);

// Writes out what is buffered (an output file ends with Ctrl-Z), closes the
// file and gives back the buffer. "42" when the file is not open.
void close_text_file(file_control_block& block);

// Closes every block that is still open; used by end_run.
void close_all_text_files();

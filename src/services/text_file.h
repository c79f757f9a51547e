// Fixed-length records over text files. Every operation sets the block's
// file_status and io_exception and returns; none ends the run or writes to
// the console.
#pragma once

#include <cstdint>

#include "file_control_block.h"

// Opens the file named by name_item for input (mode_input) or output
// (mode_output) and takes the block's file buffer. Output writes a hidden
// file next to the named one, which replaces it at a close after which every
// operation succeeded; a symbolic link, a file with more than one name, a
// FIFO or device, or a directory that refuses the hidden file, is cut to
// length 0 and written in place.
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
// file and gives back the buffer. "42" when the file is not open. A hidden
// output file is synced, closed and renamed over the named one when this
// and every earlier operation on it succeeded, and removed otherwise.
void close_text_file(file_control_block& block);

// Closes every block that is still open; used by end_run. An output file
// that was to replace the named one is dropped: the run did not complete.
void close_all_text_files();

// Removes the hidden file of an output file still being written, so the
// named file stays as it was. Only unlink: safe in a signal handler.
void discard_unfinished_output();

// For the directory search: while the listing is written under its hidden
// name, the search sees it as though it were written in place. The path to
// look at for name (the hidden file for the named file, name otherwise);
// the named file's name when name is the hidden file's, else nullptr; and
// the named file's name while a hidden file exists, else nullptr.
const char* output_stand_in(const char* name);
const char* output_stood_in_for(const char* name);
const char* output_stood_in_for_any();

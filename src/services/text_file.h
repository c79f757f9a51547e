// Fixed-length records over text files. Every operation sets the block's
// file_status and io_exception and returns that status; none ends the run or
// writes to the console.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control_bytes.h"
#include "file_control_block.h"

// How read_record takes a line: it ends at CR, and an LF or FF right after
// the CR belongs to the same line end; an LF alone is no line end. The data
// ends at Ctrl-Z or at the end of the file. A TAB moves to the next multiple
// of tab_width, stored as blanks.
constexpr std::size_t tab_width = 8;
constexpr bool ends_line(char c) { return c == carriage_return; }
constexpr bool joins_line_end(char c) { return c == line_feed || c == form_feed; }
constexpr bool ends_data(char c) { return c == end_of_text; }
constexpr std::size_t column_after_tab(std::size_t column) {
  return (column / tab_width + 1) * tab_width;
}

// Opens the file named by name_item for input (mode_input) or output
// (mode_output) and takes the block's file buffer. Output writes a hidden
// file next to the named one, which replaces it at a close after which every
// operation succeeded; a symbolic link, a file with more than one name, a
// FIFO or device, or a directory that refuses the hidden file, is cut to
// length 0 and written in place.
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

// Removes the hidden file of an output file still being written, so the
// named file stays as it was. Only unlink: safe in a signal handler.
void discard_unfinished_output();

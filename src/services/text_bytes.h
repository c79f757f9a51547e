// How the bytes of a text file are read as lines, in one place for the
// record reader and for every reader that must take the bytes as it does.
//
// A file may begin with a record header: a letter, Ctrl-Z, and the record
// length as 16 bits little-endian; the data follows it. The data ends at the
// first Ctrl-Z or at the end of the file. A line ends at CR, and an LF or FF
// right after the CR belongs to the same line end; an LF alone is no line
// end. A TAB moves to the next multiple of tab_width, stored as blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control_bytes.h"

constexpr std::size_t tab_width = 8;
constexpr bool ends_line(char c) { return c == carriage_return; }
constexpr bool joins_line_end(char c) { return c == line_feed || c == form_feed; }
constexpr bool ends_data(char c) { return c == end_of_text; }
constexpr std::size_t column_after_tab(std::size_t column) {
  return (column / tab_width + 1) * tab_width;
}

// ---------------------------------------------------------------------------
// The record header.

constexpr std::size_t record_header_length = 4;

enum class record_header {
  none,          // plain text from byte 0: fewer than four bytes, or no Ctrl-Z at byte 1
  fits,          // a "t" header (any case) of this record length: the data starts after it
  does_not_fit,  // a header of another letter or length: the file is refused
};

// What the first bytes of a file say, for a reader of records of record_length.
constexpr record_header header_of(std::string_view first, std::uint16_t record_length) {
  if (first.size() < record_header_length || first[1] != end_of_text) return record_header::none;
  unsigned char letter = static_cast<unsigned char>(first[0]) | 0x60;
  unsigned length = static_cast<unsigned char>(first[2]) |
                    static_cast<unsigned>(static_cast<unsigned char>(first[3])) << 8;
  return letter == 't' && length == record_length ? record_header::fits
                                                  : record_header::does_not_fit;
}

// The offset where the lines of a file of these bytes begin: after a header
// that fits, else 0.
constexpr std::size_t data_start(std::string_view bytes, std::uint16_t record_length) {
  return header_of(bytes, record_length) == record_header::fits ? record_header_length : 0;
}

// The bytes a reader takes lines from: after a header that fits, up to the
// first Ctrl-Z.
constexpr std::string_view text_data(std::string_view bytes, std::uint16_t record_length) {
  std::string_view data = bytes.substr(data_start(bytes, record_length));
  return data.substr(0, data.find(end_of_text));
}

// An output file that begins with an upper-case letter and Ctrl-Z is kept:
// it is not replaced.
constexpr bool is_protected_start(char first, char second) {
  return first >= 'A' && first <= 'Z' && second == end_of_text;
}

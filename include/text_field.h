// Text fields: fixed-length runs of characters, blank-padded on the right.
// Every text of the run is such a field, never a terminated string.
#pragma once

#include <cstddef>
#include <cstring>

constexpr char blank = ' ';

// Moves source into a field of field_length bytes: a shorter text is padded
// with blanks, a longer one is cut on the right.
inline void move_text(char* field, std::size_t field_length, const char* source,
                      std::size_t source_length) {
  std::size_t taken = source_length < field_length ? source_length : field_length;
  std::memmove(field, source, taken);
  std::memset(field + taken, blank, field_length - taken);
}

template <std::size_t field_length, std::size_t literal_size>
inline void move_literal(char (&field)[field_length], const char (&literal)[literal_size]) {
  move_text(field, field_length, literal, literal_size - 1);
}

inline void fill_blanks(char* field, std::size_t field_length) {
  std::memset(field, blank, field_length);
}

inline void fill_zeros(void* field, std::size_t field_length) {
  std::memset(field, 0, field_length);
}

// True when the field begins with the given literal, byte for byte.
template <std::size_t literal_size>
inline bool begins_with(const char* field, const char (&literal)[literal_size]) {
  return std::memcmp(field, literal, literal_size - 1) == 0;
}

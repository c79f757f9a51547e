// The archive lookup: the name column from the File line, the archive found
// by that name in the current directory, and its size and date columns.
#pragma once

#include <cstdint>

#include "run_data.h"
#include "search_block.h"

// What the archive lookup found for a File line.
struct archive_result {
  char pattern[lookup_name_limit + 1];  // the name looked up, zero-terminated
  bool found;
  char found_name[sizeof(search_block::file_name)];  // as the search reported it
  std::uint64_t size;                                // the whole size, when found
};

// The size column: the last seven digits, leading zeros shown as blanks but
// the last digit always shown.
struct size_text {
  char digits[size_width];
};

// The date column, "MM-DD-YY" from the last two digits of each number.
struct date_text {
  char text[date_width];
};

// A new listing line with the name, size and date columns; true when the
// archive was found.
bool fill_archive_columns();
// What the lookup just made took and found, from the run's items.
archive_result archive_lookup_result(bool found);

// The columns' texts as functions of their inputs.
size_text size_column_text(std::uint64_t size);
date_text date_column_text(std::uint16_t year, std::uint16_t month, std::uint16_t day);

// Every data item of a run, in one static storage area that lives for the
// whole run. Nothing in the conversion is allocated or freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "counter.h"
#include "directory_search.h"
#include "file_control_block.h"
#include "file_status.h"
#include "search_block.h"

constexpr std::uint16_t ticket_record_length = 80;
constexpr std::uint16_t listing_record_length = 79;
constexpr std::uint16_t ticket_name_length = 20;
constexpr std::uint16_t description_width = 45;
constexpr std::uint16_t description_text_length = 75;  // positions 6 to 80 of a Desc line
constexpr counter lines_per_page = 23;

// "File " and "Desc ": the text of either line begins at record position 6.
constexpr std::size_t keyword_length = 5;
// The characters after "File " that the lookup takes, up to the first blank.
constexpr std::size_t lookup_name_limit = 13;

// Columns of a listing line, 0-based.
constexpr int name_column = 0;  // 13 characters
constexpr int name_width = 13;
constexpr int size_column = 14;  // 7 characters, right-aligned
constexpr int size_width = 7;
constexpr int month_column = 23;  // MM-DD-YY
constexpr int date_width = 8;
constexpr int continuation_mark_column = 31;
constexpr int description_column = 33;  // 45 characters

struct run_data {
  // Driver.
  char ticket_pattern[pattern_length];
  search_block search_block_1;  // the ticket match: the "*.TIC" search, passed to every find_next
  ticket_counter tickets_processed;
  counter lines_shown;
  ::file_status ticket_status;
  char ticket_record[ticket_record_length];
  char listing_record[listing_record_length];
  file_control_block listing_file;
  file_control_block ticket_file;
  // The first status other than "00" of any operation on the listing file.
  ::file_status first_listing_failure;
  bool listing_failed;

  // Ticket scan.
  char ticket_name[ticket_name_length];

  // Archive lookup.
  char archive_pattern[pattern_length];
  search_block search_block_2;  // the directory entry of the archive a File line names

  // Listing output.
  char reply[1];
};

extern run_data run;

// Puts the run's items back to their initial values; the program does this
// once, tests before each case.
void reset_run_data();

// Takes the status of an operation on the listing file and remembers the
// first failure of the run.
void note_listing_status(file_status status);

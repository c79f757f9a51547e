// Archive lookup: a new listing line with the archive's name as the File
// line writes it, and its size and date from the directory. The archive is
// never opened; a missing one gets the stand-by values.
#include <cstring>

#include "directory_search.h"
#include "listing_steps.h"
#include "return_code.h"
#include "run_data.h"
#include "text_field.h"

namespace {

constexpr int file_name_position = 5;  // record position 6, after "File "
constexpr std::size_t lookup_name_limit = 13;
constexpr std::uint64_t size_modulus = 10'000'000;
constexpr char missing_size[] = "    999";

void fill_name_column() {
  for (int i = 0; i < name_width; ++i) {
    char c = run.ticket_record[file_name_position + i];
    if (c == '\0') break;
    run.listing_record[name_column + i] = c;
  }
}

void fill_archive_pattern() {
  for (std::size_t i = 0; i < lookup_name_limit; ++i) {
    char c = run.ticket_record[file_name_position + i];
    if (c == blank) break;
    run.archive_pattern[i] = c;
  }
}

// The size's last seven digits, leading zeros shown as blanks; the seventh
// digit always shows.
void fill_size_column(std::uint64_t size) {
  std::uint64_t rest = size % size_modulus;
  for (int i = size_width - 1; i >= 0; --i) {
    run.size_digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  std::memcpy(run.size_edited, run.size_digits, size_width);
  for (int i = 0; i < size_width - 1 && run.size_edited[i] == '0'; ++i) run.size_edited[i] = blank;
  std::memcpy(run.listing_record + size_column, run.size_edited, size_width);
}

// One date number into its two columns, as its last two decimal digits.
void put_date_piece(std::uint16_t number, int column) {
  run.date_piece[0] = static_cast<char>('0' + number / 10 % 10);
  run.date_piece[1] = static_cast<char>('0' + number % 10);
  std::memcpy(run.listing_record + column, run.date_piece, 2);
}

void fill_missing_archive() {
  std::memcpy(run.listing_record + size_column, missing_size, size_width);
  put_date_piece(0, month_column);
  put_date_piece(0, day_column);
  put_date_piece(0, year_column);
}

}  // namespace

void fill_archive_columns() {
  fill_blanks(run.listing_record, sizeof run.listing_record);
  fill_name_column();
  fill_archive_pattern();
  find_first(run.archive_pattern, run.search_block_2);
  if (return_code > 0) {
    fill_missing_archive();
  } else {
    fill_size_column(found_size(run.search_block_2));
    put_date_piece(get_u16(run.search_block_2.year), year_column);
    put_date_piece(get_u16(run.search_block_2.month), month_column);
    put_date_piece(get_u16(run.search_block_2.day), day_column);
  }
  run.listing_record[month_column + 2] = '-';
  run.listing_record[day_column + 2] = '-';
}

// Archive lookup: a new listing line with the archive's name as the File
// line writes it, and its size and date from the directory. The archive is
// never opened; a missing one gets the stand-by values.
#include "archive_lookup.h"

#include <cstring>

#include "directory_search.h"
#include "run_data.h"
#include "text_field.h"

namespace {

constexpr std::uint64_t size_modulus = 10'000'000;
// Exactly size_width characters, so it is copied like a computed column and its terminator stays
// behind.
constexpr char missing_size[] = "    999";

const char* file_line_text() { return run.ticket_record + keyword_length; }

// Copies up to 13 characters, blanks included, where the pattern stops at the first blank: for
// "A.ZIP 12" the column shows the whole text, but the search takes "A.ZIP".
void fill_name_column() {
  for (int i = 0; i < name_width; ++i) {
    char c = file_line_text()[i];
    if (c == '\0') break;
    run.listing_record[name_column + i] = c;
  }
}

// Writes no terminator: open_ticket has zeroed run.archive_pattern, and the zeros left after the
// copied bytes end the name.
void fill_archive_pattern() {
  for (std::size_t i = 0; i < lookup_name_limit; ++i) {
    char c = file_line_text()[i];
    if (c == blank) break;
    run.archive_pattern[i] = c;
  }
}

// One date number as its last two decimal digits.
void put_two_digits(char* at, std::uint16_t number) {
  // 1996 gives "96": 199 % 10, then 1996 % 10.
  at[0] = static_cast<char>('0' + number / 10 % 10);
  at[1] = static_cast<char>('0' + number % 10);
}

void fill_size_and_date(const char* size, const date_text& date) {
  std::memcpy(run.listing_record + size_column, size, size_width);
  std::memcpy(run.listing_record + month_column, date.text, date_width);
}

}  // namespace

size_text size_column_text(std::uint64_t size) {
  size_text column;
  std::uint64_t rest = size % size_modulus;
  for (int i = size_width - 1; i >= 0; --i) {
    column.digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  // Stops before the last digit, so 1234 becomes "   1234" and 0 still shows one "0"; 12345678,
  // cut to 2345678 by the modulus, has no zero to blank.
  for (int i = 0; i < size_width - 1 && column.digits[i] == '0'; ++i) column.digits[i] = blank;
  return column;
}

date_text date_column_text(std::uint16_t year, std::uint16_t month, std::uint16_t day) {
  date_text column;
  put_two_digits(column.text, month);
  column.text[2] = '-';
  put_two_digits(column.text + 3, day);
  column.text[5] = '-';
  put_two_digits(column.text + 6, year);
  return column;
}

bool fill_archive_columns() {
  // Must come first: it clears the previous line and leaves the gaps between the columns blank.
  fill_blanks(run.listing_record, sizeof run.listing_record);
  fill_name_column();
  fill_archive_pattern();
  // Any nonzero return code counts as missing and gives the date "00-00-00".
  if (find_first(run.archive_pattern, run.search_block_2) != 0) {
    fill_size_and_date(missing_size, date_column_text(0, 0, 0));
    return false;
  }
  const search_block& found = run.search_block_2;
  fill_size_and_date(
      size_column_text(found_size(found)).digits,
      date_column_text(get_u16(found.year), get_u16(found.month), get_u16(found.day)));
  return true;
}

// Call it after fill_archive_columns and before the next open_ticket, which zeroes the pattern and
// search block read here.
archive_result archive_lookup_result(bool found) {
  archive_result result{};
  std::memcpy(result.pattern, run.archive_pattern, lookup_name_limit);
  result.found = found;
  if (!found) return result;
  std::memcpy(result.found_name, run.search_block_2.file_name, sizeof result.found_name);
  result.size = found_size(run.search_block_2);
  return result;
}

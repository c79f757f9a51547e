// Directory search: find_first, find_next and found_size over the caller's
// 57-byte search block, answered by the directory cache (directory_cache.h).
// Only regular files (after links are followed) with names of DOS form are
// ever reported; the search attributes in attribute_word cannot widen that,
// and both callers pass 0.
//
// search_state (bytes 0-20) holds:
//   0-10  the pattern's 8.3 key; a zero first byte means no search
//   11-14 the id of the cache's wildcard match list, 0 for a plain name
//   15-17 how many candidates the search has passed
//   18-20 bits 32-55 of the size reported last, for found_size
// A block that is dropped or cleared leaves nothing behind that needs
// closing.
#include "directory_search.h"

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstring>

#include "directory_cache.h"
#include "host_status.h"
#include "return_code.h"

namespace {

constexpr std::size_t state_key = 0;
constexpr std::size_t state_list_id = 11;
constexpr std::size_t state_passed = 15;
constexpr std::size_t state_size_high = 18;
constexpr std::uint32_t largest_passed = 0xFFFFFF;

// The host error behind the last positive return code that was not only
// the end of the matches.
int search_error = 0;

// Packed-date limits: 1 January 1980 to 31 December 2107.
constexpr int first_packed_year = 1980;
constexpr int last_packed_year = 2107;

std::size_t pattern_text_length(const char* pattern) {
  std::size_t length = 0;
  while (length < pattern_length && pattern[length] != '\0') ++length;
  while (length > 0 && pattern[length - 1] == ' ') --length;
  return length;
}

void read_state(const search_block& block, cache_walk& position) {
  std::memcpy(position.key, block.search_state + state_key, key_length);
  position.list_id = get_u32(block.search_state + state_list_id);
  const std::uint8_t* passed = block.search_state + state_passed;
  position.passed = passed[0] | passed[1] << 8 | static_cast<std::uint32_t>(passed[2]) << 16;
}

void write_state(search_block& block, const cache_walk& position) {
  std::memcpy(block.search_state + state_key, position.key, key_length);
  put_u32(block.search_state + state_list_id, position.list_id);
  std::uint32_t passed = position.passed < largest_passed ? position.passed : largest_passed;
  for (int i = 0; i < 3; ++i)
    block.search_state[state_passed + i] = static_cast<std::uint8_t>(passed >> (8 * i));
}

void drop_search(search_block& block) {
  std::memset(block.search_state, 0, state_size_high);  // the size of the last match stays
}

void put_packed(search_block& block, int year, int month, int day, int hour, int minute,
                int second) {
  if (year < first_packed_year) {
    year = first_packed_year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  } else if (year > last_packed_year) {
    year = last_packed_year, month = 12, day = 31, hour = 23, minute = 59, second = 58;
  }
  put_u16(block.found_date,
          static_cast<std::uint16_t>((year - first_packed_year) << 9 | month << 5 | day));
  put_u16(block.found_time, static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2));
}

std::uint16_t clamp_u16(long value) {
  if (value < 0) return 0;
  if (value > 0xFFFF) return 0xFFFF;
  return static_cast<std::uint16_t>(value);
}

// The local time of a last write; the start of 1980 when the host cannot
// tell.
struct tm local_time_of(time_t seconds) {
  struct tm when {};
  if (::localtime_r(&seconds, &when) == nullptr) {
    when = {};
    when.tm_year = first_packed_year - 1900;
    when.tm_mday = 1;
  }
  return when;
}

// Fills bytes 21-56 (and the size's high bits in search_state) from the
// entry's status.
void fill_result(search_block& block, const char* name, const struct stat& status) {
  std::uint8_t attribute = attribute_archive;
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attribute |= attribute_read_only;
  block.found_attribute = attribute;

  struct tm when = local_time_of(status.st_mtim.tv_sec);
  long year = static_cast<long>(when.tm_year) + 1900;
  int month = when.tm_mon + 1;
  int second = when.tm_sec & ~1;  // the packed time counts seconds in pairs
  put_packed(block,
             static_cast<int>(year < 0      ? 0
                              : year > 9999 ? 9999
                                            : year),
             month, when.tm_mday, when.tm_hour, when.tm_min, second);

  std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  put_u32(block.file_size, static_cast<std::uint32_t>(size));
  for (int i = 0; i < 3; ++i)
    block.search_state[state_size_high + i] = static_cast<std::uint8_t>(size >> (32 + 8 * i));

  std::memset(block.file_name, 0, sizeof block.file_name);
  std::memcpy(block.file_name, name, std::strlen(name));

  put_u16(block.year, clamp_u16(year));
  put_u16(block.month, static_cast<std::uint16_t>(month));
  put_u16(block.day, static_cast<std::uint16_t>(when.tm_mday));
  put_u16(block.hour, static_cast<std::uint16_t>(when.tm_hour));
  put_u16(block.minute, static_cast<std::uint16_t>(when.tm_min));
  put_u16(block.second, static_cast<std::uint16_t>(second));
  put_u16(block.attribute_word, attribute);
}

// Fills the name alone and zeros the other result fields.
void fill_name_only(search_block& block, const char* name) {
  std::memset(&block.found_attribute, 0,
              offsetof(search_block, file_name) - offsetof(search_block, found_attribute));
  std::memset(block.search_state + state_size_high, 0, sizeof block.search_state - state_size_high);
  std::memset(block.file_name, 0, sizeof block.file_name);
  std::memcpy(block.file_name, name, std::strlen(name));
  std::memset(block.year, 0, sizeof(search_block) - offsetof(search_block, year));
}

// What a report fills in: the whole result, or the name alone.
enum class report_fields { all, name_only };

// Reports the cache's answer in block: the walk kept unless the step failed,
// the result fields filled on a match; the return code, also left in
// return_code.
std::int16_t report(search_block& block, const cache_walk& walk, const cache_answer& answer,
                    const cache_entry& found, report_fields wanted) {
  search_error = answer.error;
  if (answer.result != cache_answer::failed) write_state(block, walk);
  if (answer.result == cache_answer::found) {
    if (wanted == report_fields::all)
      fill_result(block, found.name.text, found.status);
    else
      fill_name_only(block, found.name.text);
    return return_code = 0;
  }
  return return_code =
             answer.error != 0 ? search_code_from_errno(answer.error) : search_no_more_files;
}

std::int16_t next_match(search_block& block, report_fields wanted) {
  search_error = 0;
  cache_walk walk;
  read_state(block, walk);
  if (walk.key[0] == '\0') return return_code = search_no_more_files;
  cache_entry found;
  cache_answer answer = next_entry(
      walk, wanted == report_fields::all ? cache_fields::status : cache_fields::name_only, found);
  return report(block, walk, answer, found, wanted);
}

}  // namespace

std::int16_t find_first(const char* pattern, search_block& block) {
  drop_search(block);
  cache_walk walk;
  cache_entry found;
  cache_answer answer = first_entry(pattern, pattern_text_length(pattern), walk, found);
  return report(block, walk, answer, found, report_fields::all);
}

std::int16_t find_next(search_block& block) { return next_match(block, report_fields::all); }

std::int16_t find_next_name(search_block& block) {
  return next_match(block, report_fields::name_only);
}

std::uint64_t found_size(const search_block& block) {
  std::uint64_t high = block.search_state[state_size_high] |
                       block.search_state[state_size_high + 1] << 8 |
                       static_cast<std::uint64_t>(block.search_state[state_size_high + 2]) << 16;
  return get_u32(block.file_size) | high << 32;
}

int directory_search_error() { return search_error; }

void reset_directory_search() {
  search_error = 0;
  reset_directory_cache();
}

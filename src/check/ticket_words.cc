/*
 * Cuts the keyword and value out of a ticket line, turns a value into a number and tests file
 * names regardless of case, with split_keyword_line fixing the bounds for both halves of a line.
 */
#include "ticket_words.h"

#include <cerrno>
#include <cstdlib>

#include "ascii.h"
#include "keyword_line.h"
#include "text_bytes.h"

std::string upper_text(std::string text) {
  for (char& c : text) c = upper(c);
  return text;
}

std::string lower_text(std::string text) {
  for (char& c : text) c = lower(c);
  return text;
}

// The result points into line, so it is good only while that text lives; keyword_value copies it.
std::string_view keyword_value_view(std::string_view line) {
  std::string_view value = line.substr(split_keyword_line(line).value_start);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return value;
}

std::string keyword_value(std::string_view line) { return std::string(keyword_value_view(line)); }

std::string_view keyword_of_line(std::string_view line) {
  keyword_parts parts = split_keyword_line(line);
  return line.substr(parts.keyword_start, parts.keyword_end - parts.keyword_start);
}

std::optional<std::uint64_t> keyword_number(std::string_view value, int base) {
  // strtoull reads up to a zero byte: a short value is copied to the stack
  // with one, a longer one to the heap.
  char small[64];
  std::string large;
  const char* start = small;
  // 63 characters still leave room for the zero byte; 64 go to the heap.
  if (value.size() < sizeof small) {
    value.copy(small, value.size());
    small[value.size()] = '\0';
  } else {
    large.assign(value);
    start = large.c_str();
  }
  // strtoull would itself accept a sign and turn "-1" into the largest value.
  if (*start == '\0' || *start == '-' || *start == '+') return std::nullopt;
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an old error would refuse a good number.
  errno = 0;
  unsigned long long got = std::strtoull(start, &end, base);
  // In base 10 "12 KB" gives 12, while "12KB" and an overflowing number give nothing.
  if (end == start || errno != 0 || (*end != '\0' && !is_blank(*end))) return std::nullopt;
  return got;
}

bool is_ticket_name(std::string_view name) { return ends_with_any_case(name, ".TIC"); }

bool is_listing_name(std::string_view name) { return equal_any_case(name, listing_name); }

// Keyword lines of a ticket as kestrel-check reads them: blanks, a keyword up
// to the next blank, blanks, the value.
#pragma once

#include <cstddef>
#include <string_view>

#include "control_bytes.h"

// A blank between the words of a line: a space or a TAB.
constexpr bool is_blank(char c) { return c == ' ' || c == tab; }

struct keyword_parts {
  std::size_t keyword_start;  // after the blanks the line begins with
  std::size_t keyword_end;    // the first blank after the keyword, or the line's end
  std::size_t value_start;    // after the blanks that follow the keyword
};

constexpr keyword_parts split_keyword_line(std::string_view line) {
  keyword_parts parts{0, 0, 0};
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  parts.keyword_start = at;
  while (at < line.size() && !is_blank(line[at])) ++at;
  parts.keyword_end = at;
  while (at < line.size() && is_blank(line[at])) ++at;
  parts.value_start = at;
  return parts;
}

// Entry layout: the description column of a listing line, and the cutting of
// a long Desc text at a word boundary onto one continuation line.
#include "entry_layout.h"

#include <cstring>

#include "control_bytes.h"
#include "run_data.h"
#include "text_field.h"

namespace {

constexpr char default_description[] = "No Desc line found in .TIC file.";

// One past the last non-blank character of the text; an all-blank text
// counts as one character long.
std::size_t text_length(const char* text) {
  std::size_t length = description_text_length;
  while (length > 1 && text[length - 1] == blank) --length;
  return length;
}

void move_description(const char* text) {
  std::memcpy(run.listing_record + description_column, text, description_width);
}

}  // namespace

// A text of at most 45 characters is not cut. A longer one: the first part
// is its first 45 characters cut back to just after their last blank, or
// all 45 when they hold no blank; the rest is what follows, at most 45
// characters of it.
description_parts split_description(const char* text) {
  description_parts parts;
  std::memcpy(parts.first, text, description_width);
  fill_blanks(parts.rest, description_width);
  parts.continued = false;
  parts.dropped = 0;
  std::size_t length = text_length(text);
  if (length <= description_width) return parts;

  std::size_t cut = description_width;
  if (std::memchr(parts.first, blank, description_width) != nullptr) {
    while (parts.first[cut - 1] != blank) parts.first[--cut] = blank;
  }
  std::size_t taken = length - cut < description_width ? length - cut : description_width;
  std::memcpy(parts.rest, text + cut, taken);
  parts.continued = true;
  parts.dropped = static_cast<std::uint16_t>(length - cut - taken);
  return parts;
}

void set_default_description() {
  move_text(run.listing_record + description_column, description_width, default_description,
            sizeof default_description - 1);
}

// Continuation: "|" in column 32 and the rest under the description column.
void lay_out_description(const description_parts& parts, listing_sink& sink) {
  move_description(parts.first);
  hand_over_listing_line(sink);
  if (!parts.continued) return;
  fill_blanks(run.listing_record, sizeof run.listing_record);
  run.listing_record[continuation_mark_column] = '|';
  move_description(parts.rest);
  hand_over_listing_line(sink);
}

void hand_over_listing_line(listing_sink& sink) {
  for (char& c : run.listing_record)
    if (breaks_line(c)) c = blank;
  sink.listing_line(run.listing_record, listing_record_length);
}

// Entry layout: the description column of a listing line, and the cutting of
// a long Desc text at a word boundary onto one continuation line.
#include <cstring>

#include "listing_steps.h"
#include "run_data.h"
#include "text_field.h"

namespace {

constexpr char default_description[] = "No Desc line found in .TIC file.";
constexpr int desc_text_position = 5;  // record position 6, after "Desc "
constexpr counter last_short_index = description_width - 1;

const char* description_text() { return run.ticket_record + desc_text_position; }

void move_description(const char* text) {
  std::memcpy(run.listing_record + description_column, text, description_width);
}

// desc_index on the last non-blank character, desc_length one past it; an
// all-blank text stops at the start and counts as short.
void find_end_of_text() {
  run.desc_index = description_text_length - 1;
  run.desc_length = description_text_length;
  while (run.desc_index > 0 && description_text()[run.desc_index] == blank) {
    --run.desc_index;
    --run.desc_length;
  }
}

bool has_blank(const char* text, std::size_t length) {
  return std::memchr(text, blank, length) != nullptr;
}

// First line: the first 45 characters cut back to just after their last
// blank. Text with no blank at all in them is not cut: the first line takes
// all 45 and the continuation begins at character 45.
void compose_first_line() {
  std::memcpy(run.work_description, description_text(), description_width);
  run.desc_index = description_width;
  run.work_index = description_width - 1;
  if (has_blank(run.work_description, description_width)) {
    while (run.work_description[run.work_index] != blank) {
      run.work_description[run.work_index] = blank;
      --run.work_index;
      --run.desc_index;
    }
  }
  move_description(run.work_description);
  emit_listing_line();
}

// Continuation: "|" in column 32 and the rest of the text, at most 45
// characters of it, under the description column.
void compose_continuation_line() {
  fill_blanks(run.listing_record, sizeof run.listing_record);
  fill_blanks(run.work_description, sizeof run.work_description);
  run.listing_record[continuation_mark_column] = '|';
  run.work_index = 0;
  while (run.desc_index + 1 <= run.desc_length && run.work_index < description_width) {
    run.work_description[run.work_index] = description_text()[run.desc_index];
    ++run.work_index;
    ++run.desc_index;
  }
  move_description(run.work_description);
  emit_listing_line();
}

}  // namespace

void set_default_description() {
  move_text(run.listing_record + description_column, description_width, default_description,
            sizeof default_description - 1);
}

void compose_description() {
  find_end_of_text();
  if (run.desc_index <= last_short_index) {
    move_description(description_text());
    emit_listing_line();
    return;
  }
  compose_first_line();
  compose_continuation_line();
}

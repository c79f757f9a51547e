// The FILES.BBS list: each entry's name and description lines taken from
// the listing lines kestrel's own per-ticket sequence hands its sink, laid
// out for the importers, blanks only and CR LF after every line.
#include "files_bbs.h"

#include <algorithm>
#include <cerrno>

#include "control_bytes.h"
#include "conversion.h"
#include "directory_search.h"
#include "ending_signals.h"
#include "host_calls.h"
#include "run_data.h"
#include "screen_filter.h"
#include "text_field.h"

namespace {

constexpr char line_end[] = "\r\n";
constexpr std::size_t output_chunk = 64 * 1024;
// A line of the list is shorter; a longer one would go to the terminal in
// pieces of this length.
constexpr std::size_t screen_piece = 128;

// Where the first description line starts (0-based), the name padded to it
// and followed by at least one blank.
constexpr std::size_t name_field = 13;
constexpr std::size_t counter_name_field = 14;
constexpr char counter_mark[] = "[0]  ";
// Before the text of a further line.
constexpr std::string_view pipe_lead = "           | ";
constexpr std::string_view indent_lead = "             ";
constexpr std::string_view counter_lead = "                               | ";

// The conversion hands its sinks listing lines with a blank for each byte
// that breaks a line; a record from elsewhere is held to the same rule, so
// that no line of the list is ever two.
std::string with_line_bytes_blanked(std::string_view record) {
  std::string text(record);
  for (char& c : text)
    if (breaks_line(c)) c = blank;
  return text;
}

std::string_view trimmed_end(std::string_view text) {
  while (!text.empty() && text.back() == blank) text.remove_suffix(1);
  return text;
}

std::string_view column(std::string_view record, std::size_t from, std::size_t width) {
  if (record.size() <= from) return {};
  return trimmed_end(record.substr(from, width));
}

void put_line(std::string& out, std::string line) {
  out.append(trimmed_end(line));
  out.append(line_end);
}

std::string padded(std::string_view name, std::size_t width) {
  std::string text(name);
  text.append(name.size() < width ? width - name.size() : 1, blank);
  return text;
}

// Collects the listing lines of the ticket being walked.
struct entry_collector : listing_sink {
  std::string main_line;
  std::string continuation;
  int lines = 0;

  void start() {
    main_line.clear();
    continuation.clear();
    lines = 0;
  }
  void listing_line(const char* record, std::size_t length) override {
    (lines++ == 0 ? main_line : continuation).assign(record, length);
  }
  void no_file_line() override {}
};

// On a terminal an entry shows as kestrel's screen shows ticket text: a
// sender's BS and escape sequences as glyphs, colour acted on and reset
// before each line ends. A file or a pipe gets the bytes.
std::string as_shown_on_terminal(std::string_view entry) {
  std::string text;
  char shown[screen_filter_bound(screen_piece)];
  while (!entry.empty()) {
    std::size_t end = entry.find(line_end);
    std::string_view line = entry.substr(0, end);
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 2);
    screen_effects effects;
    while (!line.empty()) {
      std::size_t piece = std::min(line.size(), screen_piece);
      std::size_t count = filter_for_screen(line.data(), piece, detect_screen_encoding(),
                                            screen_controls::text, shown, sizeof shown);
      note_screen_effects(shown, count, effects);
      text.append(shown, count);
      line.remove_prefix(piece);
    }
    screen_reset reset = reset_for(effects);
    text.append(reset.bytes, reset.size);
    text.append(line_end);
  }
  return text;
}

bool flush(std::string& out, int fd, files_bbs_outcome& outcome) {
  if (outcome.write_error == 0 && !out.empty()) {
    write_outcome written = write_all(fd, out.data(), out.size());
    // A file that takes nothing counts as full.
    if (written.count < out.size())
      outcome.write_error = written.error != 0 ? written.error : ENOSPC;
  }
  out.clear();
  return outcome.write_error == 0;
}

}  // namespace

std::optional<files_bbs_form> files_bbs_form_named(std::string_view word) {
  if (word == "pipe") return files_bbs_form::pipe;
  if (word == "indent") return files_bbs_form::indent;
  if (word == "counter") return files_bbs_form::counter;
  return std::nullopt;
}

std::string files_bbs_entry(files_bbs_form form, std::string_view main_record,
                            std::string_view continuation_record) {
  std::string main_line = with_line_bytes_blanked(main_record);
  std::string continuation = with_line_bytes_blanked(continuation_record);
  std::string_view name = column(main_line, name_column, name_width);
  if (name.empty() || main_line.front() == blank) return {};
  std::string_view first = column(main_line, description_column, description_width);
  std::string_view rest = column(continuation, description_column, description_width);
  std::string out;
  if (form == files_bbs_form::counter)
    put_line(out, padded(name, counter_name_field) + counter_mark + std::string(first));
  else
    put_line(out, padded(name, name_field) + std::string(first));
  if (rest.empty()) return out;
  std::string_view lead = form == files_bbs_form::pipe     ? pipe_lead
                          : form == files_bbs_form::indent ? indent_lead
                                                           : counter_lead;
  put_line(out, std::string(lead) + std::string(rest));
  return out;
}

files_bbs_outcome write_files_bbs(files_bbs_form form, int fd) {
  files_bbs_outcome outcome;
  entry_collector sink;
  std::string out;
  const bool on_terminal = host().isatty(fd) == 1;
  reset_run_data();
  std::int16_t code = find_first_ticket();
  for (; code == 0; code = find_next_ticket()) {
    // A preparation notes an ending signal and stops at its next step.
    if (ending_signal_noted() != 0) {
      outcome.interrupted = true;
      return outcome;
    }
    sink.start();
    list_ticket(run.search_block_1, sink);
    if (sink.lines > 0) {
      std::string entry = files_bbs_entry(form, sink.main_line, sink.continuation);
      out += on_terminal ? as_shown_on_terminal(entry) : entry;
    }
    if (out.size() >= output_chunk && !flush(out, fd, outcome)) return outcome;
  }
  if (code != search_no_more_files) {
    outcome.read_error = true;
    outcome.search_code = code;
    outcome.search_errno = directory_search_error();
    return outcome;
  }
  flush(out, fd, outcome);
  return outcome;
}

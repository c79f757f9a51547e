// The per-ticket conversion over arbitrary ticket files: the input becomes
// the ticket T.TIC in a directory that also holds a few archives, and the
// driver's per-ticket sequence, explain_ticket, runs over it with kestrel's
// own sink (PCBDIR and the screen). Standard output is a scratch
// file, so the echo of every listing line can be read back and checked:
// 79 characters and CR LF, blanks in columns 14, 22, 23, 33 and 79, at most
// two lines, a continuation with "|" in column 32, the name column as the File
// line writes it, stand-by size and date for any name with a path in it, the
// description cut as the wrapping rules cut it, with a blank for every byte
// that breaks lines. PCBDIR, read back with
// read_record, must hold the same lines. Each input also picks, by a hash of
// its bytes, which of a few harder entries stand beside the archives (other
// spellings, links, a directory, a subdirectory), and the conversion runs
// twice, with the directory index and with the plain reading that keeps
// nothing: both must give the same screen and PCBDIR bytes.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "control_bytes.h"
#include "conversion.h"
#include "directory_cache.h"
#include "file_control_block.h"
#include "fuzz_support.h"
#include "run_data.h"
#include "text_file.h"

namespace {

constexpr char ticket_file_name[] = "T.TIC";
constexpr char no_file_line_message[] = " \r\nArchive file name not found in .TIC file.\r\n \r\n";
constexpr char default_description[] = "No Desc line found in .TIC file.";
constexpr char missing_size[] = "    999";
constexpr char missing_date[] = "00-00-00";
constexpr char outside_size[] = "   4242";  // the archive beside the run directory
constexpr std::size_t line_with_end = listing_record_length + 2;

int screen = -1;  // standard output

void put_archive(const std::string& path, std::size_t size, int year, int month, int day) {
  std::string bytes(size, 'x');
  fuzz::put_file(path.c_str(), reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
  struct tm when {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = 12;
  when.tm_isdst = -1;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::mktime(&when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A listing line holds a blank wherever its text held a byte that breaks lines.
std::string as_listed(std::string text) {
  for (char& c : text)
    if (breaks_line(c)) c = ' ';
  return text;
}

bool all_blank(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

bool all_digits(const std::string& text) {
  return text.find_first_not_of("0123456789") == std::string::npos;
}

void check_fixed_blanks(const std::string& line) {
  FUZZ_CHECK(line.size() == listing_record_length, "a listing line is 79 characters");
  for (int column : {14, 22, 23, 33, 79})
    FUZZ_CHECK(line[static_cast<std::size_t>(column - 1)] == ' ', "blank in 14, 22, 23, 33, 79");
  FUZZ_CHECK(line.find_first_of(std::string("\r\x1a\t", 3)) == std::string::npos,
             "no CR, Ctrl-Z or TAB from a ticket record");
}

// Size and date columns: the stand-by values, or a found archive's.
void check_size_and_date(const std::string& line, const std::string& pattern) {
  std::string size = line.substr(size_column, size_width);
  std::string date = line.substr(month_column, 8);
  bool stand_by = size == missing_size && date == missing_date;
  FUZZ_CHECK(size != outside_size, "an archive outside the directory is never found");
  if (pattern.empty() || pattern.find_first_of("/\\:") != std::string::npos)
    FUZZ_CHECK(stand_by, "a name with a path or drive is never looked up");
  if (stand_by) return;
  std::size_t first_digit = size.find_first_not_of(' ');
  FUZZ_CHECK(first_digit != std::string::npos && all_digits(size.substr(first_digit)),
             "size right-aligned");
  FUZZ_CHECK(first_digit == size_width - 1 || size[first_digit] != '0', "leading zeros blank");
  FUZZ_CHECK(date[2] == '-' && date[5] == '-', "date as MM-DD-YY");
  FUZZ_CHECK(all_digits(date.substr(0, 2) + date.substr(3, 2) + date.substr(6, 2)), "date digits");
}

void check_main_line(const std::string& line, const std::string& file_line) {
  check_fixed_blanks(line);
  std::string name(13, ' ');
  for (std::size_t i = 0; i < 13 && file_line[5 + i] != '\0'; ++i) name[i] = file_line[5 + i];
  FUZZ_CHECK(line.substr(name_column, name_width) == as_listed(name),
             "name column from the File line");
  std::string pattern;
  for (std::size_t i = 0; i < 13 && file_line[5 + i] != ' '; ++i) pattern += file_line[5 + i];
  std::size_t zero = pattern.find('\0');
  if (zero != std::string::npos) pattern.resize(zero);
  check_size_and_date(line, pattern);
  FUZZ_CHECK(line[continuation_mark_column] == ' ', "no bar on a main line");
}

void check_continuation_line(const std::string& line) {
  check_fixed_blanks(line);
  FUZZ_CHECK(all_blank(line.substr(0, continuation_mark_column)), "blanks before the bar");
  FUZZ_CHECK(line[continuation_mark_column] == '|', "\"|\" in column 32");
}

// The description lines the wrapping rules make of the 75-character text.
std::vector<std::string> expected_descriptions(const std::string& text) {
  std::size_t end = text.find_last_not_of(' ');
  if (end == std::string::npos || end < description_width)
    return {as_listed(text.substr(0, description_width))};
  std::string first = text.substr(0, description_width);
  std::size_t blank_at = first.find_last_of(' ');
  std::size_t cut = blank_at == std::string::npos ? description_width : blank_at + 1;
  first = text.substr(0, cut);
  first.resize(description_width, ' ');
  std::string rest = text.substr(cut, std::min<std::size_t>(description_width, end + 1 - cut));
  rest.resize(description_width, ' ');
  return {as_listed(first), as_listed(rest)};
}

// PCBDIR as read_record gives it back.
std::vector<std::string> read_listing_back() {
  static char record[listing_record_length];
  static const char name[] = "PCBDIR[T]";
  file_control_block block =
      make_file_control_block(name, sizeof name - 1, record, listing_record_length);
  open_text_file(block, mode_input);
  FUZZ_CHECK(block.file_status == status_ok, "PCBDIR opens for input");
  std::vector<std::string> lines;
  for (;;) {
    read_record(block);
    if (block.file_status != status_ok) break;
    lines.emplace_back(record, listing_record_length);
    FUZZ_CHECK(lines.size() <= 2, "PCBDIR holds at most two lines for one ticket");
  }
  FUZZ_CHECK(block.file_status == status_end_of_file, "PCBDIR ends");
  close_text_file(block);
  return lines;
}

// The entries an input may add to the directory, by bit of its hash.
void make_entry(int which) {
  switch (which) {
    case 0:
      put_archive("foo.zip", 3, 1999, 9, 9);  // FOO.ZIP spelled otherwise
      break;
    case 1:
      put_archive("Empty.Arc", 5, 2003, 4, 5);
      break;
    case 2:
      ::symlink("FOO.ZIP", "LINK.ZIP");
      break;
    case 3:
      ::symlink("nowhere", "DANGLE.ZIP");
      break;
    case 4:
      ::mkdir("DIR.ZIP", 0777);
      break;
    case 5:
      ::mkdir("S", 0777);
      put_archive("S/F.ZIP", 77, 1990, 1, 2);
      break;
    case 6:
      put_archive("a.zip", 9, 2010, 10, 10);
      break;
    case 7:
      put_archive("A.ZIP", 7, 1980, 1, 1);
      break;
  }
}

void drop_entries() {
  for (const char* name :
       {"foo.zip", "Empty.Arc", "LINK.ZIP", "DANGLE.ZIP", "S/F.ZIP", "a.zip", "A.ZIP"})
    ::unlink(name);
  ::rmdir("DIR.ZIP");
  ::rmdir("S");
}

// FNV-1a of the input: which entries stand beside the archives.
unsigned directory_choice(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash >> 24;
}

struct conversion_output {
  ticket_result result;
  std::string shown;
  std::string listing;
};

// One conversion of T.TIC into a new PCBDIR and a fresh screen.
conversion_output convert_ticket() {
  ::unlink("PCBDIR");
  ::ftruncate(1, 0);
  ::lseek(1, 0, SEEK_SET);
  reset_run_data();
  search_block found{};
  std::memcpy(found.file_name, ticket_file_name, sizeof ticket_file_name);
  note_listing_status(open_text_file(run.listing_file, mode_output));
  FUZZ_CHECK(!run.listing_failed, "PCBDIR opens for output");
  conversion_output output;
  output.result = explain_ticket(found, listing_output());
  FUZZ_CHECK(run.tickets_processed == 1, "the ticket is counted");
  FUZZ_CHECK(run.ticket_file.open_mode == open_mode_value::closed, "the ticket is closed");
  note_listing_status(close_text_file(run.listing_file));
  FUZZ_CHECK(!run.listing_failed, "every listing operation gives 00");
  write_held_display();
  output.shown = fuzz::get_fd(1);
  output.listing = fuzz::get_file("PCBDIR");
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string outer = fuzz::enter_scratch_directory();
  put_archive("FOO.ZIP", 12345, 1994, 3, 3);
  put_archive("EMPTY.ARC", 0, 2000, 2, 29);
  put_archive("sample.zip", 12, 2005, 7, 1);
  put_archive(outer + "/OUTSIDE.ZIP", 4242, 1985, 1, 1);
  put_archive(outer + "/passwd", 4242, 1985, 1, 1);
  // The console's route is fixed at its first write: standard output is a
  // file from the start, so every echo arrives there byte for byte.
  screen = fuzz::anonymous_file(outer);
  ::dup2(screen, 1);
  int nothing = ::open("/dev/null", O_RDONLY);
  ::dup2(nothing, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::put_file(ticket_file_name, data, size);
  drop_entries();
  unsigned choice = directory_choice(data, size);
  for (int which = 0; which < 8; ++which)
    if ((choice >> which & 1u) != 0) make_entry(which);

  use_plain_directory_reading(true);
  conversion_output plain = convert_ticket();
  use_plain_directory_reading(false);
  conversion_output cached = convert_ticket();
  FUZZ_CHECK(cached.shown == plain.shown, "the plain reading shows the same bytes");
  FUZZ_CHECK(cached.listing == plain.listing, "the plain reading writes the same PCBDIR");

  const ticket_result& result = cached.result;
  FUZZ_CHECK(result.open_status == status_ok || result.open_status == status_bad_name,
             "the ticket opens, or its header is refused");
  FUZZ_CHECK(result.open_status == status_ok || !result.has_file_line,
             "a ticket that never opened has no File line");
  bool has_file_line = result.has_file_line;
  std::string file_line(result.file_record, ticket_record_length);
  std::string desc_line(result.desc_record, ticket_record_length);
  bool has_desc_line = result.has_desc_line;
  const std::string& shown = cached.shown;
  if (!has_file_line) {
    FUZZ_CHECK(shown == no_file_line_message, "the not-found message and nothing else");
    FUZZ_CHECK(cached.listing == "\x1a", "an empty PCBDIR");
    return 0;
  }
  FUZZ_CHECK(file_line.compare(0, 5, "File ") == 0, "the File line begins with \"File \"");
  FUZZ_CHECK(shown.size() == line_with_end || shown.size() == 2 * line_with_end,
             "one or two lines of 79 characters and CR LF");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < shown.size(); at += line_with_end) {
    FUZZ_CHECK(shown.compare(at + listing_record_length, 2, "\r\n") == 0, "CR LF after each");
    lines.push_back(shown.substr(at, listing_record_length));
  }
  check_main_line(lines[0], file_line);

  std::vector<std::string> descriptions;
  if (has_desc_line) {
    FUZZ_CHECK(desc_line.compare(0, 5, "Desc ") == 0, "the Desc line begins with \"Desc \"");
    descriptions = expected_descriptions(desc_line.substr(5));
  } else {
    std::string text = default_description;
    text.resize(description_width, ' ');
    descriptions = {text};
  }
  FUZZ_CHECK(lines.size() == descriptions.size(), "one line per description part");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) check_continuation_line(lines[i]);
    FUZZ_CHECK(lines[i].substr(description_column, description_width) == descriptions[i],
               "the description cut as the wrapping rules cut it");
  }
  FUZZ_CHECK(read_listing_back() == lines, "PCBDIR holds the lines shown");
  return 0;
}

// The findings: why an entry looks as it does. The listing lines come from
// the conversion; here the ticket's bytes are read a second time, plainly, to
// find where lines that the listing does not use stand, and the archives are
// compared with the ticket's Size and Crc.
#include "diagnose.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "ascii.h"
#include "check.h"
#include "control_bytes.h"
#include "directory_cache.h"
#include "dos_name.h"
#include "file_steps.h"
#include "files_bbs.h"
#include "host_calls.h"
#include "keyword_line.h"
#include "name_table.h"
#include "prepared_copy.h"
#include "run_data.h"
#include "text_bytes.h"
#include "text_quote.h"
#include "ticket_words.h"

namespace {

// The keywords the findings look for, in any letter case.
enum class line_keyword : std::uint8_t { other, file, desc, ldesc, size, crc };

line_keyword keyword_in(std::string_view line) {
  std::string_view word = keyword_of_line(line);
  switch (word.size()) {
    case 3:
      return equal_any_case(word, "Crc") ? line_keyword::crc : line_keyword::other;
    case 4:
      if (equal_any_case(word, "File")) return line_keyword::file;
      if (equal_any_case(word, "Desc")) return line_keyword::desc;
      if (equal_any_case(word, "Size")) return line_keyword::size;
      return line_keyword::other;
    case 5:
      return equal_any_case(word, "LDesc") ? line_keyword::ldesc : line_keyword::other;
    default:
      return line_keyword::other;
  }
}

// One line as an editor shows it: ended where the record reader ends a line
// (a CR, with the LF or FF after it), or by an LF alone, which the reader
// does not take as a line end. Its text is a view of the ticket's bytes.
struct physical_line {
  std::string_view text;
  int record;          // the record kestrel reads it in
  bool starts_record;  // false: it follows an LF without CR
  line_keyword keyword;
};

struct ticket_text {
  std::string read_bytes;  // the bytes when they were read here, not captured by the walk
  std::vector<physical_line> lines;
  bool has_cr = false;
  bool has_lf = false;
  bool read = false;
};

// The whole file, read without the text-file service; false when unreadable.
bool read_whole_file(const std::string& name, std::string& bytes) {
  int fd = retry_on_interrupt(
      [&] { return host().open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0); });
  if (fd < 0) return false;
  bool ok = read_rest(fd, bytes);
  close_quietly(fd);  // read-only: nothing is lost on a failed close
  return ok;
}

// The ticket's lines, into text (emptied first), whose views point into the
// captured bytes or into text's own copy.
void split_ticket(const ticket_report& ticket, ticket_text& text) {
  text.read_bytes.clear();
  text.lines.clear();
  text.has_cr = text.has_lf = false;
  std::string_view bytes;
  if (ticket.bytes_captured) {
    bytes = ticket.bytes;
    text.read = true;
  } else {
    text.read = read_whole_file(ticket.name, text.read_bytes);
    bytes = text.read_bytes;
  }
  // The lines kestrel reads: after a record header, up to the first Ctrl-Z.
  const std::string_view data = text_data(bytes, ticket_record_length);
  int record = 1;
  bool starts_record = true;
  std::size_t start = 0;
  auto end_line = [&](std::size_t end) {
    std::string_view line = data.substr(start, end - start);
    text.lines.push_back({line, record, starts_record, keyword_in(line)});
  };
  // Each line end found by a search for the next CR or LF, not byte by byte.
  std::size_t next_cr = data.find(carriage_return), next_lf = data.find(line_feed);
  for (std::size_t i = start; i < data.size(); i = start) {
    if (next_cr < i) next_cr = data.find(carriage_return, i);
    if (next_lf < i) next_lf = data.find(line_feed, i);
    i = std::min(next_cr, next_lf);
    if (i == std::string_view::npos) break;
    char c = data[i];
    if (ends_line(c)) {
      text.has_cr = true;
      end_line(i);
      if (i + 1 < data.size() && joins_line_end(data[i + 1])) ++i;
      start = i + 1;
      ++record;
      starts_record = true;
    } else {  // an LF
      text.has_lf = true;
      end_line(i);
      start = i + 1;
      starts_record = false;
    }
  }
  if (start < data.size()) end_line(data.size());
}

// How the keyword of a line is written.
struct keyword_form {
  bool leading_blank;  // blanks before it
  bool exact_case;     // as written equals spelled
};

keyword_form keyword_of(std::string_view line, std::string_view spelled) {
  keyword_parts parts = split_keyword_line(line);
  return {parts.keyword_start > 0,
          line.substr(parts.keyword_start).substr(0, spelled.size()) == spelled};
}

// Ticket text quoted in a message, at most 60 characters.
std::string quoted(const std::string& text) { return quoted_bytes(text, 60); }
std::string quoted(std::string_view text) { return quoted(std::string(text)); }

std::string number(long long value) { return std::to_string(value); }

std::string_view trimmed_right(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// What the sysop can do about a finding: what --prepare mends, and what
// only the sysop can.
constexpr char prepare_lists_it[] = " --prepare lists it with its Desc.";
constexpr char fetch_again[] = " Fetch the archive again, or delete the ticket.";

void add(ticket_report& ticket, std::string code, std::string reason, int line, int other,
         std::string message) {
  ticket.findings.push_back({std::move(code), std::move(message), line, other, std::move(reason)});
}

// A File line whose keyword is followed by a TAB: kestrel reads the TAB as
// blanks up to position 8, so its lookup gets no name.
bool tab_after_file(std::string_view line) { return line.substr(0, 5) == "File\t"; }

// What stands under a name that kestrel's lookup does not find, when it is
// not an ordinary file; "" when there is nothing of that name.
std::string kind_under(const std::string& name) {
  for (const std::string& spelled : {name, upper_text(name), lower_text(name)}) {
    struct stat status {};
    if (host().lstat(spelled.c_str(), &status) != 0) continue;
    if (S_ISLNK(status.st_mode) && host().stat(spelled.c_str(), &status) != 0)
      return "a symbolic link to nothing";
    if (S_ISDIR(status.st_mode)) return "a directory";
    if (S_ISFIFO(status.st_mode)) return "a FIFO";
    if (S_ISSOCK(status.st_mode)) return "a socket";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
    if (!S_ISREG(status.st_mode)) return "not an ordinary file";
  }
  return "";
}

// The first physical line of a record.
int physical_of_record(const ticket_text& text, int record) {
  for (std::size_t i = 0; i < text.lines.size(); ++i)
    if (text.lines[i].record == record) return static_cast<int>(i) + 1;
  return 0;
}

void explain_missing_file_line(ticket_report& ticket, const ticket_text& text) {
  if (!ticket.opened || !text.read) {
    add(ticket, "no-file-line", "unreadable", 0, 0,
        "The ticket could not be read, so it has no entry. Make it readable, or fetch it "
        "again.");
    return;
  }
  if (text.lines.empty()) {
    add(ticket, "no-file-line", "empty", 0, 0,
        "The ticket is empty, so it has no entry. Fetch it again, or delete it.");
    return;
  }
  int file_like = 0;
  for (std::size_t i = 0; i < text.lines.size() && file_like == 0; ++i)
    if (text.lines[i].keyword == line_keyword::file) file_like = static_cast<int>(i) + 1;
  std::string where;
  if (file_like > 0)
    where =
        " (line " + number(file_like) + " reads " + quoted(text.lines[file_like - 1].text) + ")";
  if (text.has_lf && !text.has_cr && text.lines.size() > 1) {
    add(ticket, "no-file-line", "lf-only", file_like, 0,
        "The lines end with LF and no CR, so the whole ticket reads as one line that does not "
        "begin with \"File \"" +
            where + "; it has no entry." + prepare_lists_it);
    return;
  }
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const physical_line& line = text.lines[i];
    if (line.text.compare(0, 5, "File ") == 0 && !line.starts_record) {
      add(ticket, "no-file-line", "lf-only", static_cast<int>(i) + 1, 0,
          "Line " + number(static_cast<int>(i) + 1) +
              " is a File line, but the line before it ends with LF and no CR, so it is read "
              "as part of that line; the ticket has no entry." +
              prepare_lists_it);
      return;
    }
  }
  if (file_like == 0) {
    add(ticket, "no-file-line", "absent", 0, 0,
        "No line begins with \"File \", so the ticket has no entry. Fetch it again, or delete "
        "it.");
    return;
  }
  std::string_view shown = text.lines[file_like - 1].text;
  keyword_form form = keyword_of(shown, "File");
  if (form.leading_blank) {
    add(ticket, "no-file-line", "leading-blank", file_like, 0,
        "The File line, line " + number(file_like) + ", begins with a blank (" + quoted(shown) +
            "); only \"File \" at the start of a line is read, so the ticket has no entry." +
            prepare_lists_it);
  } else if (!form.exact_case) {
    add(ticket, "no-file-line", "other-case", file_like, 0,
        "Line " + number(file_like) + " writes the keyword in another letter case (" +
            quoted(shown) + "); only \"File \" in this case is read, so the ticket has no entry." +
            prepare_lists_it);
  } else {
    // The keyword alone, and the line ended by an LF alone: any other end
    // would give the record "File" and blanks, which is read.
    add(ticket, "no-file-line", "lf-only", file_like, 0,
        "Line " + number(file_like) + " (" + quoted(shown) +
            ") ends with LF and no CR, so the line after it is read as part of it and it is not "
            "read as the File line; the ticket has no entry. Put the archive's name on the File "
            "line itself.");
  }
}

// Desc and LDesc lines the listing does not use.
void explain_description(ticket_report& ticket, const ticket_text& text) {
  int file_physical = physical_of_record(text, ticket.file_line);
  int listed_physical = ticket.desc_listed ? physical_of_record(text, ticket.file_line + 1) : 0;
  int first_desc = 0;
  std::vector<int> ldescs;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    if (text.lines[i].keyword == line_keyword::desc && first_desc == 0)
      first_desc = static_cast<int>(i) + 1;
    if (text.lines[i].keyword == line_keyword::ldesc) ldescs.push_back(static_cast<int>(i) + 1);
  }
  int explained = listed_physical;
  if (!ticket.desc_listed && first_desc != 0) {
    int line = first_desc;
    std::string_view shown = text.lines[line - 1].text;
    keyword_form form = keyword_of(shown, "Desc");
    std::string reason, why, remedy = prepare_lists_it;
    if (text.lines[line - 1].record == ticket.file_line && !text.lines[line - 1].starts_record) {
      reason = "lf-only";
      why = "it follows an LF without CR, so it is read as part of the File line";
    } else if (line == file_physical + 1 && form.leading_blank) {
      reason = "leading-blank";
      why = "it begins with a blank (" + quoted(shown) + ")";
    } else if (line == file_physical + 1 && !form.exact_case) {
      reason = "other-case";
      why = "it writes the keyword in another letter case (" + quoted(shown) + ")";
    } else if (line == file_physical + 1) {
      reason = "lf-only";  // the keyword alone, ended by an LF alone
      why = "it ends with LF and no CR, so the line after it is read as part of it";
      remedy = " Put the description on the Desc line itself.";
    } else if (line < file_physical) {
      reason = "before-file";
      why = "it comes before the File line";
    } else {
      reason = "not-next";
      why = "line " + number(file_physical + 1) + " comes between them";
      if (file_physical < static_cast<int>(text.lines.size()))
        why += " (" + quoted(text.lines[file_physical].text) + ")";
    }
    add(ticket, "desc-not-next", reason, line, file_physical,
        "A Desc line exists (line " + number(line) + ") but not right after the File line (line " +
            number(file_physical) + "): " + why + "; so the default description is listed." +
            remedy);
    explained = line;
  }
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    int line = static_cast<int>(i) + 1;
    if (text.lines[i].keyword != line_keyword::desc || line == explained) continue;
    add(ticket, "extra-desc", "", line, explained,
        "The Desc line on line " + number(line) +
            " is not listed: only the line right after the "
            "File line is taken.");
  }
  // The LDesc line that --prepare took as the Desc is listed: it is not
  // also ignored.
  std::string_view listed =
      ticket.desc_listed ? keyword_value_view(ticket.desc_record) : std::string_view();
  for (auto at = ldescs.begin(); at != ldescs.end(); ++at) {
    if (listed.empty() || keyword_value_view(text.lines[*at - 1].text) != listed) continue;
    ldescs.erase(at);
    break;
  }
  if (!ldescs.empty()) {
    std::string list;
    for (int line : ldescs) {
      if (!list.empty()) list += ", ";
      list += number(line);
    }
    add(ticket, "ldesc-ignored", "", ldescs.front(), ldescs.back(),
        "LDesc line" + std::string(ldescs.size() > 1 ? "s " : " ") + list +
            (ldescs.size() > 1 ? " are" : " is") + " not listed: the listing takes one Desc line." +
            (first_desc == 0 && !ticket.desc_listed ? " --prepare lists the first as its Desc."
                                                    : ""));
  }
}

void explain_archive(ticket_report& ticket, const ticket_text& text, const check_options& options) {
  int file_physical = physical_of_record(text, ticket.file_line);
  if (!ticket.archive_found) {
    std::string_view shown = file_physical > 0 ? text.lines[file_physical - 1].text : "";
    std::string kind = ticket.lookup_name.empty() ? "" : kind_under(ticket.lookup_name);
    if (ticket.lookup_name.empty() && tab_after_file(shown))
      add(ticket, "archive-missing", "tab-separator", file_physical, 0,
          "The File line (line " + number(file_physical) +
              ") has a TAB after \"File\", which kestrel reads as blanks, so it looks up no "
              "name; the entry shows size 999 and date 00-00-00. --prepare lists it with its "
              "archive.");
    else if (ticket.lookup_name.empty())
      add(ticket, "archive-missing", "no-name", file_physical, 0,
          "The File line (line " + number(file_physical) +
              ") names no archive; the entry shows size 999 and date 00-00-00. Write the "
              "archive's name after \"File \".");
    else if (!kind.empty())
      add(ticket, "archive-missing", "not-a-file", file_physical, 0,
          "The archive " + quoted(ticket.lookup_name) + " named on line " + number(file_physical) +
              " is " + kind +
              ", not an ordinary file, so kestrel does not find it; the entry "
              "shows size 999 and date 00-00-00. Put the archive itself there.");
    else
      add(ticket, "archive-missing", "", file_physical, 0,
          "The archive " + quoted(ticket.lookup_name) + " named on line " + number(file_physical) +
              " is not in the directory; the entry shows size 999 and date 00-00-00." +
              fetch_again);
    return;
  }
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const physical_line& line = text.lines[i];
    int at = static_cast<int>(i) + 1;
    if (line.keyword == line_keyword::size) {
      std::optional<std::uint64_t> size = keyword_number(keyword_value_view(line.text), 10);
      if (!size) continue;
      std::uint64_t stated = *size;
      if (stated != ticket.archive_size)
        add(ticket, "size-mismatch", "", at, 0,
            "Line " + number(at) + " gives the size " + number(static_cast<long long>(stated)) +
                ", but " + ticket.archive_name + " holds " +
                number(static_cast<long long>(ticket.archive_size)) + " bytes." + fetch_again);
    } else if (line.keyword == line_keyword::crc && options.crc) {
      std::optional<std::uint64_t> stated = keyword_number(keyword_value_view(line.text), 16);
      if (stated) ticket.crc_checks.push_back({at, *stated, ticket.findings.size()});
    }
  }
}

// The finding of a Crc line whose archive could not be read or whose
// CRC-32 is another.
finding crc_finding(const check_report::crc_check& check, const std::string& archive) {
  if (!check.readable)
    return {"crc-mismatch",
            "Line " + number(check.line) + " gives a CRC, but " + archive +
                " could not be read to check it. Make it readable to kestrel-check.",
            check.line, 0, "unreadable"};
  char piece[64];
  std::snprintf(piece, sizeof piece, "%08llX, but the archive's CRC-32 is %08X.",
                static_cast<unsigned long long>(check.stated), static_cast<unsigned>(check.crc));
  return {"crc-mismatch", "Line " + number(check.line) + " gives the CRC " + piece + fetch_again,
          check.line, 0, ""};
}

// The Crc lines against the archives' CRC-32s: only the mismatches stay.
void check_crcs(check_report& report, const crc_table& crcs) {
  auto mismatched = [&](check_report::crc_check& check) {
    const std::optional<std::uint32_t>* known =
        crcs.crc_of(report.names.at(report.kept[check.ticket].archive));
    check.readable = known != nullptr && known->has_value();
    if (check.readable) check.crc = **known;
    return !check.readable || check.stated != check.crc;
  };
  auto kept = std::stable_partition(report.crc_checks.begin(), report.crc_checks.end(), mismatched);
  report.crc_checks.erase(kept, report.crc_checks.end());
  report.crc_checks.shrink_to_fit();
  report.ticket_findings += report.crc_checks.size();
  if (!report.crc_checks.empty()) report.codes["crc-mismatch"] += report.crc_checks.size();
}

// What kestrel makes of the control bytes of a listed description: line
// breaks (LF, VT, FF) become blanks everywhere; the others stay bytes in
// the listing and redirected output, and a terminal shows them as glyphs,
// acting on colour sequences only.
std::string control_bytes_fate(int line_breaks, int others) {
  std::string fate;
  if (line_breaks > 0)
    fate =
        "LF, VT and FF are written as blanks in the listing, on the screen and in redirected "
        "output, so that they add no line";
  if (line_breaks > 0 && others > 0) fate += "; ";
  if (others > 0)
    fate += std::string(line_breaks > 0 ? "the others" : "they") +
            " reach the listing and redirected output as they are; a terminal shows them as "
            "glyphs and acts on colour only";
  return fate + ".";
}

void explain_layout(ticket_report& ticket, const ticket_text& text) {
  int file_physical = physical_of_record(text, ticket.file_line);
  const std::string_view name_text = std::string_view(ticket.file_record).substr(keyword_length);
  std::size_t name_length = name_text.find(' ');
  if (name_length == std::string_view::npos) name_length = name_text.size();
  std::string_view column =
      trimmed_right(std::string_view(ticket.lines.front()).substr(name_column, name_width));
  if (name_length > longest_dos_name) {
    add(ticket, "name-cut", "long-name", file_physical, 0,
        "The name " + quoted(name_text.substr(0, name_length)) + " on line " +
            number(file_physical) + " has " + number(static_cast<long long>(name_length)) +
            " characters; the name column shows " + quoted(column) + " and the lookup uses " +
            quoted(ticket.lookup_name) +
            ". Rename the archive, and its File line, to an 8.3 name.");
  } else if (column.size() > name_length && !tab_after_file(text.lines[file_physical - 1].text)) {
    add(ticket, "name-cut", "trailing-text", file_physical, 0,
        "Text after the name on line " + number(file_physical) + " shows in the name column: " +
            quoted(column) + ". --prepare drops the text after the name.");
  }
  if (!ticket.desc_listed) return;
  int desc_physical = physical_of_record(text, ticket.file_line + 1);
  // What the record reading cut off past position 80, TABs expanded as it does.
  std::size_t expanded = 0, last = 0;
  if (desc_physical > 0) {
    for (char c : text.lines[desc_physical - 1].text) {
      expanded = c == tab ? column_after_tab(expanded) : expanded + 1;
      if (c != ' ' && c != tab) last = expanded;
    }
  }
  long long beyond =
      last > ticket_record_length ? static_cast<long long>(last - ticket_record_length) : 0;
  long long dropped = ticket.desc_dropped + beyond;
  if (dropped > 0) {
    std::string_view text_part =
        trimmed_right(std::string_view(ticket.desc_record).substr(keyword_length));
    std::string_view lost = text_part.substr(
        static_cast<std::size_t>(static_cast<long long>(text_part.size()) - ticket.desc_dropped));
    std::string why;
    if (ticket.desc_dropped > 0)
      why = number(ticket.desc_dropped) + " past the continuation line (" + quoted(lost) + ")";
    if (beyond > 0)
      why += std::string(why.empty() ? "" : " and ") + number(beyond) +
             " past position 80 of the line, where the record ends";
    add(ticket, "desc-cut", "", desc_physical, 0,
        number(dropped) + (dropped == 1 ? " character" : " characters") +
            " of the description on line " + number(desc_physical) +
            (dropped == 1 ? " is" : " are") + " not listed: " + why + ".");
  }
  std::string_view description =
      trimmed_right(std::string_view(ticket.desc_record).substr(keyword_length));
  int controls = 0, line_breaks = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < description.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(description[i]);
    if (u < 0x20 || u == 0x7F) {
      if (controls++ == 0) first = i;
      if (u == line_feed || u == vertical_tab || u == form_feed) ++line_breaks;
    }
  }
  if (controls > 0) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "%02Xh", static_cast<unsigned char>(description[first]));
    add(ticket, "control-bytes", "", desc_physical, 0,
        "The description on line " + number(desc_physical) + " holds " + number(controls) +
            " control byte" + (controls > 1 ? "s" : "") + " (the first, " + piece +
            ", at its character " + number(static_cast<long long>(first) + 1) + "); " +
            control_bytes_fate(line_breaks, controls - line_breaks));
  }
}

// The tickets with an entry whose archive (found, else looked up) another
// also names, in any case: the groups of them, each in walk order.
void find_duplicates(check_report& report) {
  // The name each ticket with an entry gives its archive, in any case: its
  // first ticket, and how many tickets give it.
  const std::size_t count = report.kept.size();
  auto archive_of = [&report](std::uint32_t i) { return report.names.at(report.kept[i].archive); };
  name_table first_of(true, archive_of);
  first_of.reserve(count);
  std::vector<std::uint32_t> first(count, no_name), named(count, 0);
  bool shared = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!report.kept[i].has_entry || archive_of(i).empty()) continue;
    first[i] = first_of.add(i);
    shared = ++named[first[i]] > 1 || shared;
  }
  if (!shared) return;
  std::map<std::uint32_t, std::vector<std::uint32_t>> groups;
  for (std::uint32_t i = 0; i < count; ++i)
    if (first[i] != no_name && named[first[i]] > 1) groups[first[i]].push_back(i);
  for (auto& [leader, group] : groups) {
    for (std::uint32_t i : group)
      report.duplicate_of[i] = static_cast<std::uint32_t>(report.duplicate_groups.size());
    report.ticket_findings += group.size();
    report.codes["duplicate-archive"] += group.size();
    report.duplicate_groups.push_back(std::move(group));
  }
}

// The duplicate-archive finding of a ticket in its group.
finding duplicate_finding(const check_report& report, std::uint32_t ticket,
                          const std::vector<std::uint32_t>& group, int file_line) {
  std::string key = upper_text(std::string(report.names.at(report.kept[ticket].archive)));
  std::string others;
  for (std::uint32_t j : group) {
    if (j == ticket) continue;
    if (!others.empty()) others += ", ";
    others += report.names.at(report.kept[j].name);
  }
  return {"duplicate-archive",
          "The archive " + key + " is also named by " + others + ", so it is listed " +
              number(static_cast<long long>(group.size())) +
              " times. --prepare keeps the one ticket whose Size and Crc match it, else the "
              "newest.",
          file_line, 0, ""};
}

// The names on the File lines (any case, after blanks, with a TAB) of a
// ticket that kestrel's lookup did not take, into names by name in upper
// case.
void note_unread_names(const ticket_report& ticket, const ticket_text& text,
                       std::map<std::string, unread_name>& names) {
  bool named_before = false;
  const int read_physical = ticket.has_entry ? physical_of_record(text, ticket.file_line) : -1;
  for (std::size_t at = 0; at < text.lines.size(); ++at) {
    std::string_view line = text.lines[at].text;
    if (text.lines[at].keyword != line_keyword::file) continue;
    std::string_view value = keyword_value_view(line);
    std::string_view named = value.substr(0, value.find_first_of(" \t"));
    bool first_named = !named_before && !named.empty();
    named_before = named_before || !named.empty();
    // The File line kestrel read, unless a TAB took its name away.
    if (static_cast<int>(at) + 1 == read_physical && !tab_after_file(line)) continue;
    if (named.empty() || (ticket.archive_found && equal_any_case(ticket.archive_name, named)))
      continue;
    std::string name = upper_text(std::string(named));
    unread_name where{ticket.name, static_cast<int>(at) + 1, std::string(line), first_named};
    auto [entry, added] = names.emplace(name, where);
    if (!added && where.mended && !entry->second.mended) entry->second = where;
  }
}

// The number of the ticket being diagnosed: it is kept next.
std::uint32_t kept_next(const check_report& report) {
  return static_cast<std::uint32_t>(report.kept.size());
}

// What the directory pass needs of a ticket with an entry: the whole name
// of a File line kestrel cuts, and, with CRCs, the Size and Crc of an
// archive it does not find.
void note_names_for_directory(check_report& report, ticket_report& ticket, const ticket_text& text,
                              const check_options& options) {
  int file_physical = physical_of_record(text, ticket.file_line);
  const std::string_view name_text = std::string_view(ticket.file_record).substr(keyword_length);
  std::string_view name = name_text.substr(0, name_text.find(' '));
  if (name.size() > longest_dos_name)
    report.cut_names.emplace(
        upper_text(std::string(name)),
        check_report::cut_name{kept_next(report), file_physical, ticket.lookup_name});
  if (ticket.archive_found || !options.crc) return;
  std::optional<std::uint64_t> size, crc;
  for (const physical_line& line : text.lines) {
    if (!size && line.keyword == line_keyword::size)
      size = keyword_number(keyword_value_view(line.text), 10);
    if (!crc && line.keyword == line_keyword::crc)
      crc = keyword_number(keyword_value_view(line.text), 16);
  }
  if (size && crc) report.wanted.push_back({kept_next(report), *size, *crc});
}

// kestrel's own hidden file of a listing being written: ".PCBDIR." and six
// letters or digits.
bool is_hidden_listing(const std::string& name) {
  const std::string start = std::string(".") + listing_name + ".";
  if (name.size() != start.size() + 6 || name.compare(0, start.size(), start) != 0) return false;
  for (std::size_t at = start.size(); at < name.size(); ++at)
    if (!std::isalnum(static_cast<unsigned char>(name[at]))) return false;
  return true;
}

// The ticket's archive-missing finding names the file that stands for its
// archive, in place of the advice to fetch it again; a finding that names
// one already keeps it.
void point_to_archive(ticket_report& ticket, const std::string& where) {
  for (finding& f : ticket.findings)
    if (f.code == "archive-missing" && f.reason.empty() && f.message.ends_with(fetch_again))
      f.message = f.message.substr(0, f.message.size() - (sizeof fetch_again - 1)) + " " + where;
}

// A file of the directory that is a missing archive under another name: a
// regular file of a wanted Size and Crc (read only when the size is one).
check_report::wanted_archive* renamed_archive(check_report& report, const std::string& name) {
  if (report.wanted.empty()) return nullptr;
  struct stat status {};
  if (host().stat(name.c_str(), &status) != 0) return nullptr;
  std::optional<std::optional<std::uint32_t>> crc;
  for (check_report::wanted_archive& wanted : report.wanted) {
    if (wanted.found || wanted.size != static_cast<std::uint64_t>(status.st_size)) continue;
    if (!crc) crc = archive_crc(name, false);
    if (*crc && **crc == wanted.crc) return &wanted;
  }
  return nullptr;
}

// Directory entries kestrel never lists or never sees.
void explain_directory(check_report& report) {
  const std::map<std::string, unread_name>& unread_names = report.unread_names;
  // The tickets walked and the archives found, by name (the archives' names
  // in a set's own slots, the tickets' met in walk order); and the archives
  // by name in any case, the first ticket to find each: kestrel's lookup
  // knows no letter case.
  auto ticket_name = [&report](std::uint32_t i) { return report.names.at(report.kept[i].name); };
  // The archive found, or for a ticket that found none the name looked up.
  auto archive_name = [&report](std::uint32_t i) {
    return report.names.at(report.kept[i].archive);
  };
  name_table found_by_key(true, archive_name);
  short_name_set archives;
  archives.reserve(report.kept.size());
  for (std::uint32_t i = 0; i < report.kept.size(); ++i)
    if (report.kept[i].archive_found) archives.add(archive_name(i));
  // The tickets walked: the directory holds them in the order of the walk,
  // so each is met where the last one left off; the table is made only for
  // a directory that has changed since.
  name_table tickets(false, ticket_name);
  std::size_t next_ticket = 0;
  bool tickets_made = false;
  auto walked = [&](std::string_view name) {
    if (next_ticket < report.kept.size() && ticket_name(next_ticket) == name) {
      ++next_ticket;
      return true;
    }
    // The search reports names of DOS form only.
    name_key key;
    if (!make_name_key(name.data(), name.size(), false, key)) return false;
    if (!tickets_made) {
      tickets.reserve(report.kept.size());
      for (std::uint32_t i = 0; i < report.kept.size(); ++i) tickets.add(i);
      tickets_made = true;
    }
    return tickets.find(name) != no_name;
  };
  // The entries as kestrel's searches see them (a quiet directory is not
  // read again), with what the directory read told of their kind: an
  // ordinary file, or a link or unknown kind that stat must settle.
  std::vector<std::pair<std::string, entry_kind>> names;
  int error = each_directory_entry([&](const char* entry, entry_kind kind) {
    // A ticket walked, or an archive found, is all that most entries are.
    std::string_view name = entry;
    if (is_ticket_name(name) ? walked(name) : archives.holds(name)) return;
    names.emplace_back(name, kind);
  });
  if (error != 0) {
    report.directory_errno = error;
    return;
  }
  std::sort(names.begin(), names.end());
  // Made at its first use: most directories leave no entry to ask about.
  bool found_by_key_made = false;
  auto found_in_any_case = [&](std::string_view name) {
    if (!found_by_key_made) {
      found_by_key.reserve(report.kept.size());
      for (std::uint32_t i = 0; i < report.kept.size(); ++i)
        if (report.kept[i].archive_found) found_by_key.add(i);
      found_by_key_made = true;
    }
    return found_by_key.find(name);
  };
  for (const auto& [name, kind] : names) {
    bool regular = kind == entry_kind::regular;
    if (kind == entry_kind::unknown) {
      struct stat status {};
      regular = host().stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    }
    if (is_ticket_name(name)) {
      name_key key;
      std::string why, reason;
      if (!make_name_key(name.c_str(), name.size(), false, key)) {
        why = "its name is not of the 8.3 form; rename it to one (up to 8 characters, a dot, 3)";
        reason = "not-8.3";
      } else if (!regular) {
        why = "it is not an ordinary file";
        reason = "not-a-file";
      } else {
        why = "the directory search did not report it";
        reason = "not-reported";
      }
      report.directory_findings.push_back(
          {"skipped-name", quoted(name) + " is never read: " + why + ".", 0, 0, reason});
      continue;
    }
    if (!regular || is_listing_name(name) || equal_any_case(name, files_bbs_name) ||
        name == prepared_marker)
      continue;
    if (is_hidden_listing(name)) {
      report.directory_findings.push_back(
          {"listing-leftover",
           quoted(name) +
               " is the hidden file of a kestrel run that was stopped before it ended (or of a "
               "run still going): kestrel never lists or reads it, and PCBDIR is whole. Delete it "
               "once no kestrel runs here.",
           0, 0, ""});
      continue;
    }
    if (std::uint32_t same = found_in_any_case(name); same != no_name) {
      const std::string listed(archive_name(same));
      report.directory_findings.push_back(
          {"archive-same-name",
           quoted(name) + " and " + quoted(listed) + " are one name to kestrel: it lists " +
               quoted(listed) + ", the first in directory order, for " +
               std::string(ticket_name(same)) + ", and never " + quoted(name) +
               ". Delete or rename one of them.",
           0, 0, ""});
      continue;
    }
    auto unread = unread_names.find(upper_text(name));
    if (unread != unread_names.end()) {
      const unread_name& where = unread->second;
      report.directory_findings.push_back(
          {"archive-unread",
           quoted(name) + " is named on line " + number(where.line) + " of " + where.ticket +
               ", which kestrel does not read as its File line (" + quoted(where.text) +
               "), so it is not listed." +
               (where.mended ? " --prepare lists it with its Desc."
                             : " Only the first File line of a ticket is read; hatch a ticket "
                               "of its own for it."),
           where.line, 0, ""});
      continue;
    }
    if (auto cut = report.cut_names.find(upper_text(name)); cut != report.cut_names.end()) {
      const std::uint32_t ticket = cut->second.ticket;
      // The ticket's own finding says where its archive is.
      report.archive_pointers.emplace(ticket, quoted(name) +
                                                  " is there under the whole name: rename it, "
                                                  "and the File line, to an 8.3 name.");
      report.directory_findings.push_back(
          {"archive-unread",
           quoted(name) + " is named on line " + number(cut->second.line) + " of " +
               std::string(ticket_name(ticket)) + ", but kestrel cuts the name and looks up " +
               quoted(cut->second.lookup) +
               ", so it is not listed. Rename it, and its File line, to an 8.3 name.",
           cut->second.line, 0, "long-name"});
      continue;
    }
    if (check_report::wanted_archive* wanted = renamed_archive(report, name)) {
      wanted->found = true;
      const std::uint32_t ticket = wanted->ticket;
      // It found no archive, so the name it keeps is the one looked up.
      const std::string lookup(archive_name(ticket));
      report.directory_findings.push_back(
          {"archive-renamed",
           quoted(name) + " has the Size and Crc that " + std::string(ticket_name(ticket)) +
               " gives for " + quoted(lookup) +
               "; kestrel does not list it under this name. --prepare links it as " +
               quoted(lookup) + "; or rename it so.",
           0, 0, ""});
      report.archive_pointers.emplace(ticket, quoted(name) +
                                                  " has its Size and Crc: --prepare links it "
                                                  "under this name; or rename it so.");
      continue;
    }
    report.directory_findings.push_back(
        {"orphan-archive",
         quoted(name) + " is named by no ticket, so it is not listed. Fetch its ticket, or delete "
                        "it.",
         0, 0, ""});
  }
}

}  // namespace

void diagnose_ticket(check_report& report, ticket_report& ticket, const check_options& options) {
  if (ticket.diagnosed) return;
  ticket.diagnosed = true;
  // Kept between tickets, so that its lines' room is not asked for again.
  static ticket_text text;
  split_ticket(ticket, text);
  note_unread_names(ticket, text, report.unread_names);
  if (!ticket.has_entry) {
    explain_missing_file_line(ticket, text);
  } else {
    explain_description(ticket, text);
    explain_archive(ticket, text, options);
    explain_layout(ticket, text);
    note_names_for_directory(report, ticket, text, options);
  }
  // What the report and the directory's findings need is kept; the bytes
  // and the records are not (their room serves the next ticket).
  ticket.bytes.clear();
  ticket.file_record.clear();
  ticket.desc_record.clear();
}

void diagnose(check_report& report, crc_table crcs) {
  check_crcs(report, crcs);
  crcs = crc_table{};  // every Crc line is checked: the directory pass needs no table
  find_duplicates(report);
  explain_directory(report);
}

std::size_t finding_count(const check_report& report) {
  return report.ticket_findings + report.directory_findings.size();
}

ticket_reader::ticket_reader(const check_report& report)
    : report_(report), records_(report.tickets) {}

bool ticket_reader::next_ticket(ticket_report& ticket) {
  if (!records_.next_record(ticket)) return false;
  const std::uint32_t number = number_++;
  // The CRC findings where their lines stand among the ticket's own, then
  // those of the whole directory.
  std::size_t inserted = 0;
  for (; crc_at_ < report_.crc_checks.size() && report_.crc_checks[crc_at_].ticket == number;
       ++crc_at_) {
    const check_report::crc_check& check = report_.crc_checks[crc_at_];
    ticket.findings.insert(
        ticket.findings.begin() + static_cast<std::ptrdiff_t>(check.at + inserted++),
        crc_finding(check, ticket.archive_name));
  }
  if (auto group = report_.duplicate_of.find(number); group != report_.duplicate_of.end())
    ticket.findings.push_back(duplicate_finding(
        report_, number, report_.duplicate_groups[group->second], ticket.file_line));
  auto [first, last] = report_.archive_pointers.equal_range(number);
  for (auto at = first; at != last; ++at) point_to_archive(ticket, at->second);
  return true;
}

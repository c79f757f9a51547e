// One ticket rewritten for kestrel: the File line first (keyword in any case,
// after blanks or TABs, separated by blanks or a TAB), its first Desc (or, when
// it has none, its first LDesc) as a Desc line right after it, then every other
// line in its original order, all ended by CR LF. The bytes of names and
// descriptions are the sender's, but for a UTF-8 Desc converted into a code
// page on request.
#include "prepare_ticket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "control_bytes.h"
#include "keyword_line.h"
#include "run_data.h"
#include "text_bytes.h"
#include "text_quote.h"
#include "ticket_words.h"

namespace {

// A line as the sender wrote it, and how it was ended: "" (CR LF, or the
// last line without an end), or the name of another form.
struct sender_line {
  std::string text;
  const char* other_end = "";
};

// CR LF, CR alone and LF alone each end a line. CRs doubled in front of an LF
// (a text copied twice from DOS) end one line, and so does CR FF, as kestrel
// reads it.
std::vector<sender_line> split_lines(const std::string& text) {
  std::vector<sender_line> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != carriage_return && c != line_feed) {
      line += c;
      continue;
    }
    sender_line ended{std::move(line)};
    line.clear();
    if (c == line_feed) {
      ended.other_end = "LF alone";
    } else {
      std::size_t next = i + 1;
      while (next < text.size() && text[next] == carriage_return) ++next;
      if (next < text.size() && text[next] == line_feed) {
        if (next > i + 1) ended.other_end = "CR CR LF";
        i = next;
      } else if (i + 1 < text.size() && text[i + 1] == form_feed) {
        ended.other_end = "CR FF";
        ++i;
      } else {
        ended.other_end = "CR alone";
      }
    }
    lines.push_back(std::move(ended));
  }
  if (!line.empty()) lines.push_back({std::move(line)});
  return lines;
}

// A keyword line taken apart: blanks before it, the keyword, the blanks or TAB
// after it, and the value.
struct keyword_line {
  std::size_t keyword_start = 0;
  std::string keyword;  // as written
  std::string separator;
  std::string value;
};

keyword_line split_keyword(const std::string& text) {
  keyword_parts at = split_keyword_line(text);
  keyword_line parts;
  parts.keyword_start = at.keyword_start;
  parts.keyword = text.substr(at.keyword_start, at.keyword_end - at.keyword_start);
  parts.separator = text.substr(at.keyword_end, at.value_start - at.keyword_end);
  parts.value = keyword_value(text);
  return parts;
}

bool keyword_is(const keyword_line& parts, const char* word) {
  return equal_any_case(parts.keyword, word);
}

std::string line_number(std::size_t index) { return std::to_string(index + 1); }

std::string quoted(const std::string& text) { return quoted_bytes(text, 40); }

// How a keyword line was written where kestrel wants "Keyword value".
void note_form(const keyword_line& parts, const char* spelled, std::size_t index,
               std::vector<prepare_change>& changes) {
  int line = static_cast<int>(index) + 1;
  if (parts.keyword != spelled)
    changes.push_back({"keyword-case",
                       "keyword case: " + quoted(parts.keyword) + " on line " + line_number(index) +
                           " written as \"" + spelled + "\"",
                       line});
  if (parts.keyword_start > 0)
    changes.push_back(
        {"leading-blank",
         std::string("blanks before ") + spelled + " on line " + line_number(index) + " removed",
         line});
  if (parts.separator.empty())
    changes.push_back(
        {"separator",
         std::string("a blank written after ") + spelled + " on line " + line_number(index), line});
  else if (parts.separator != " ")
    changes.push_back(
        {"separator",
         std::string(parts.separator.find('\t') != std::string::npos ? "TAB" : "blanks") +
             " after " + spelled + " on line " + line_number(index) + " written as one blank",
         line});
}

// The first number of a Size (decimal) or Crc (hexadecimal) line.
bool number_of(const keyword_line& parts, int base, std::uint64_t& value) {
  std::optional<std::uint64_t> number = keyword_number(parts.value, base);
  if (number) value = *number;
  return number.has_value();
}

// The Desc text in the code page, when it is UTF-8 beyond ASCII.
std::string in_code_page(const std::string& text, const code_page* page, std::size_t index,
                         std::vector<prepare_change>& changes) {
  if (page == nullptr || !needs_code_page(text)) return text;
  code_page_text converted = page->convert(text);
  int line = static_cast<int>(index) + 1;
  changes.push_back({"code-page",
                     "Desc on line " + line_number(index) + " converted from UTF-8 to code page " +
                         page->number(),
                     line});
  if (converted.missing > 0)
    changes.push_back({"code-page-missing",
                       std::to_string(converted.missing) + " character" +
                           (converted.missing > 1 ? "s" : "") + " of the Desc on line " +
                           line_number(index) + " not in code page " + page->number() +
                           ", written as ?",
                       line});
  return converted.bytes;
}

}  // namespace

prepared_ticket prepare_ticket(const std::string& bytes, const code_page* page) {
  prepared_ticket result;
  // kestrel reads after a record header up to the first Ctrl-Z; what
  // follows is kept behind the lines.
  const std::string_view data = text_data(bytes, ticket_record_length);
  const std::size_t start = data_start(bytes, ticket_record_length);
  const std::size_t end = start + data.size();
  std::vector<sender_line> lines = split_lines(std::string(data));

  // The File line is the first that names a file; a File keyword with no
  // name is taken only when there is no other.
  std::size_t file_index = lines.size(), desc_index = lines.size(), ldesc_index = lines.size();
  keyword_line file_parts, desc_parts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    keyword_line parts = split_keyword(lines[i].text);
    if (keyword_is(parts, "File") &&
        (file_index == lines.size() || (file_parts.value.empty() && !parts.value.empty()))) {
      file_index = i;
      file_parts = parts;
    } else if (desc_index == lines.size() && keyword_is(parts, "Desc")) {
      desc_index = i;
      desc_parts = parts;
    } else if (ldesc_index == lines.size() && keyword_is(parts, "LDesc")) {
      ldesc_index = i;
      if (desc_index == lines.size()) desc_parts = parts;
    } else if (!result.has_size && keyword_is(parts, "Size")) {
      result.has_size = number_of(parts, 10, result.size);
    } else if (!result.has_crc && keyword_is(parts, "Crc")) {
      std::uint64_t crc = 0;
      result.has_crc = number_of(parts, 16, crc) && crc <= UINT32_MAX;
      result.crc = static_cast<std::uint32_t>(crc);
    }
  }
  if (file_index == lines.size()) {
    result.bytes = bytes;
    result.changes.push_back({"no-file-keyword", "no File keyword: copied unchanged", 0});
    return result;
  }

  std::vector<prepare_change>& changes = result.changes;
  if (start > 0) changes.push_back({"header-dropped", "record header dropped", 0});
  std::string other_ends;
  for (const sender_line& line : lines) {
    if (*line.other_end == '\0' || other_ends.find(line.other_end) != std::string::npos) continue;
    other_ends += std::string(other_ends.empty() ? "" : ", ") + line.other_end;
  }
  if (!other_ends.empty())
    changes.push_back({"crlf-restored", "CR LF restored (lines ended with " + other_ends + ")", 0});
  if (file_index > 0)
    changes.push_back({"file-moved-up", "File moved up from line " + line_number(file_index),
                       static_cast<int>(file_index) + 1});
  note_form(file_parts, "File", file_index, changes);
  // The name is the first word; text after it would show in the name column.
  std::string name = file_parts.value;
  std::size_t name_end = 0;
  while (name_end < name.size() && !is_blank(name[name_end])) ++name_end;
  if (name_end < name.size()) {
    changes.push_back({"text-after-name",
                       "text after the name on line " + line_number(file_index) + " dropped (" +
                           quoted(name.substr(name_end + 1)) + ")",
                       static_cast<int>(file_index) + 1});
    name.resize(name_end);
  }
  result.has_file = true;
  result.archive = name;

  std::string out = "File " + name + "\r\n";
  std::size_t used_index = lines.size();  // the Desc line moved up, if any
  if (desc_index < lines.size()) {
    used_index = desc_index;
    if (desc_index != file_index + 1)
      changes.push_back({"desc-moved",
                         std::string("Desc moved ") + (desc_index > file_index ? "up" : "down") +
                             " from line " + line_number(desc_index),
                         static_cast<int>(desc_index) + 1});
    note_form(desc_parts, "Desc", desc_index, changes);
    out += "Desc " + in_code_page(desc_parts.value, page, desc_index, changes) + "\r\n";
  } else if (ldesc_index < lines.size()) {
    changes.push_back({"ldesc-as-desc",
                       "first LDesc used as Desc (line " + line_number(ldesc_index) + ")",
                       static_cast<int>(ldesc_index) + 1});
    out += "Desc " + in_code_page(desc_parts.value, page, ldesc_index, changes) + "\r\n";
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == file_index || i == used_index) continue;
    out += lines[i].text;
    out += "\r\n";
  }
  out.append(bytes, end, std::string::npos);
  // A ticket that kestrel already reads as written keeps its bytes (a last
  // line end or trailing blanks make no difference to it).
  result.bytes = changes.empty() ? bytes : std::move(out);
  return result;
}

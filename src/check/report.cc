// The two forms of the report: readable text with a summary table, and JSON,
// one object per ticket and one summary object, each on its own line.
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

#include "check.h"
#include "diagnose.h"
#include "host_calls.h"
#include "screen_filter.h"

namespace {

constexpr int standard_output = 1;

// One report on its way out, made by the print that writes it: everything
// goes out in one buffer, written with short writes looped. The first
// failure is kept and nothing more is written after it.
struct report_output {
  std::string out;
  int write_error = 0;
  bool on_terminal = false;  // ticket text then shows as kestrel's screen shows it
  screen_effects effects;    // what any line of the report needed reset
};

void flush_output(report_output& output) {
  std::string& out = output.out;
  if (output.write_error == 0 && !out.empty()) {
    write_outcome outcome = write_all(standard_output, out.data(), out.size());
    // A device that takes nothing counts as full.
    if (outcome.count < out.size())
      output.write_error = outcome.error != 0 ? outcome.error : ENOSPC;
  }
  out.clear();
}

// A JSON string of bytes read as CP437 (latin1 false) or as Latin-1.
std::string json_string(const std::string& bytes, bool latin1) {
  std::string to = "\"";
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == '"' || u == '\\') {
      to += '\\';
      to += c;
    } else if (u < 0x20 || u == 0x7F) {
      char piece[8];
      std::snprintf(piece, sizeof piece, "\\u%04X", u);
      to += piece;
    } else if (u < 0x80) {
      to += c;
    } else {
      screen_glyph glyph = utf8_glyph(latin1 ? u : cp437_code_point(u));
      to.append(glyph.bytes, glyph.size);
    }
  }
  return to + "\"";
}

std::string json_text(const std::string& bytes) { return json_string(bytes, false); }

std::string json_finding(const finding& f) {
  std::string to = "{\"code\":" + json_text(f.code);
  if (!f.reason.empty()) to += ",\"reason\":" + json_text(f.reason);
  if (f.line > 0) to += ",\"line\":" + std::to_string(f.line);
  if (f.other_line > 0) to += ",\"other_line\":" + std::to_string(f.other_line);
  return to + ",\"message\":" + json_text(f.message) + "}";
}

std::string json_findings(const std::vector<finding>& findings) {
  std::string to = "[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) to += ',';
    to += json_finding(findings[i]);
  }
  return to + "]";
}

// "name":value members, each value already JSON, joined by commas.
using json_member = std::pair<const char*, std::string>;
std::string json_members(std::initializer_list<json_member> members) {
  std::string to;
  for (const json_member& member : members)
    to += std::string(to.empty() ? "\"" : ",\"") + member.first + "\":" + member.second;
  return to;
}

// Counts by code as a JSON object.
std::string json_counts(const std::map<std::string, std::size_t>& counts) {
  std::string to = "{";
  for (const auto& [code, count] : counts) {
    if (to.size() > 1) to += ',';
    to += json_text(code) + ":" + std::to_string(count);
  }
  return to + "}";
}

// With --prepare: what the preparation changed in a ticket.
std::optional<std::vector<prepare_change>> prepared_changes(const check_report& report,
                                                            const ticket_report& ticket) {
  if (report.prepared == nullptr) return std::nullopt;
  return report.prepared->tickets.changes_of(ticket.name);
}

std::string json_changes(const std::vector<prepare_change>& changes) {
  std::string to = "[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) to += ',';
    to += "{\"change\":" + json_text(changes[i].code);
    if (changes[i].line > 0) to += ",\"line\":" + std::to_string(changes[i].line);
    to += ",\"message\":" + json_text(changes[i].message) + "}";
  }
  return to + "]";
}

struct preparation_summary {
  std::size_t tickets = 0, changed = 0, changes = 0;
  std::map<std::string, std::size_t> by_change;
};

preparation_summary summarise_preparation(const preparation& prepared) {
  preparation_summary s;
  s.tickets = prepared.tickets_written;
  s.changed = prepared.tickets_rewritten;
  s.by_change = prepared.tickets.count_by_code();
  for (const auto& [code, count] : s.by_change) s.changes += count;
  return s;
}

struct summary {
  std::size_t tickets = 0, entries = 0, lines = 0, findings = 0;
  std::map<std::string, std::size_t> by_code;
};

summary summarise(const check_report& report) {
  summary s;
  s.tickets = report.tickets.size();
  s.entries = report.entries;
  s.lines = report.lines;
  s.by_code = report.codes;
  for (const finding& f : report.directory_findings) ++s.by_code[f.code];
  s.findings = finding_count(report);
  return s;
}

// Ticket text on the report goes out as kestrel's screen shows it: on a
// terminal through the screen filter, so that a sender's escape sequences
// show as glyphs; to a file or pipe as the bytes they are. A line whose text
// set display attributes or turned line wrap off is followed by the reset,
// so that the rest of the report shows as it would without it.
void show_ticket_text(report_output& output, const std::string& bytes) {
  std::string& out = output.out;
  if (!output.on_terminal) {
    out += bytes;
    return;
  }
  char shown[screen_filter_bound(256)];
  screen_effects effects;
  for (std::size_t at = 0; at < bytes.size(); at += 256) {
    std::size_t piece = std::min<std::size_t>(256, bytes.size() - at);
    std::size_t count = filter_for_screen(bytes.data() + at, piece, detect_screen_encoding(),
                                          screen_controls::text, shown, sizeof shown);
    note_screen_effects(shown, count, effects);
    out.append(shown, count);
  }
  if (!effects.any()) return;
  screen_reset reset = reset_for(effects);
  out.append(reset.bytes, reset.size);
  output.effects.attributes = output.effects.attributes || effects.attributes;
  output.effects.wrap_off = output.effects.wrap_off || effects.wrap_off;
}

// One line of the report that carries outside text (a name from the
// directory, a message quoting ticket bytes): the text goes to a terminal
// as kestrel's screen would show it.
void show_report_line(report_output& output, const std::string& prefix, const std::string& text) {
  output.out += prefix;
  show_ticket_text(output, text);
  output.out += '\n';
}

// A row of the text summary, and the rows of its counts by code below it.
void summary_row(report_output& output, const char* label, std::size_t count) {
  char row[96];
  std::snprintf(row, sizeof row, "  %-20s %8zu\n", label, count);
  output.out += row;
}

void code_rows(report_output& output, const std::map<std::string, std::size_t>& counts) {
  char row[96];
  for (const auto& [code, count] : counts) {
    std::snprintf(row, sizeof row, "    %-18s %8zu\n", code.c_str(), count);
    output.out += row;
  }
}

// The end of a report on which some line needed the reset: the same reset
// once more, for the shell prompt after it.
void reset_at_end(report_output& output) {
  screen_reset reset = reset_for(output.effects);
  output.out.append(reset.bytes, reset.size);
}

// A ticket's record that could not be read back: the report is not whole,
// which is said as for a write of it that failed.
void note_read_back(report_output& output, const ticket_reader& tickets) {
  if (tickets.error() != 0 && output.write_error == 0) output.write_error = tickets.error();
}

}  // namespace

int print_text_report(const check_report& report, bool quiet) {
  report_output output;
  output.on_terminal = host().isatty(standard_output) == 1;
  std::string& out = output.out;
  ticket_reader tickets(report);
  ticket_report ticket;
  while (tickets.next_ticket(ticket)) {
    if (quiet) {
      if (ticket.findings.empty()) continue;
      show_report_line(output, "", ticket.name);
      for (const finding& f : ticket.findings)
        show_report_line(output, "  " + f.code + ": ", f.message);
      out += "\n";
      if (out.size() > 1 << 16) flush_output(output);
      continue;
    }
    show_report_line(output, "", ticket.name);
    if (ticket.lines.empty()) out += "  (no entry)\n";
    for (const std::string& line : ticket.lines) show_report_line(output, "  ", line);
    if (const auto changes = prepared_changes(report, ticket); changes && !changes->empty()) {
      std::string joined;
      for (const prepare_change& change : *changes)
        joined += (joined.empty() ? "" : "; ") + change.message;
      show_report_line(output, "  prepared: ", joined);
    }
    for (const finding& f : ticket.findings)
      show_report_line(output, "  " + f.code + ": ", f.message);
    out += "\n";
    if (out.size() > 1 << 16) flush_output(output);
  }
  note_read_back(output, tickets);
  for (const finding& f : report.directory_findings)
    show_report_line(output, f.code + ": ", f.message);
  if (!report.directory_findings.empty()) out += "\n";
  summary s = summarise(report);
  out += "Summary\n";
  summary_row(output, "tickets", s.tickets);
  summary_row(output, "entries", s.entries);
  summary_row(output, "listing lines", s.lines);
  summary_row(output, "findings", s.findings);
  code_rows(output, s.by_code);
  if (report.prepared != nullptr) {
    preparation_summary p = summarise_preparation(*report.prepared);
    summary_row(output, "prepared tickets", p.tickets);
    summary_row(output, "tickets changed", p.changed);
    summary_row(output, "changes", p.changes);
    code_rows(output, p.by_change);
    summary_row(output, "archives linked", report.prepared->linked);
    if (report.prepared->cloned != 0)
      summary_row(output, "archives cloned", report.prepared->cloned);
    summary_row(output, "archives copied", report.prepared->copied);
    if (!report.prepared->link_refused.empty())
      show_report_line(output, "  hard links refused: ", report.prepared->link_refused);
    for (const prepare_change& note : report.prepared->not_copied)
      show_report_line(output, "  " + note.code + ": ", note.message);
  }
  reset_at_end(output);
  flush_output(output);
  return output.write_error;
}

namespace {

std::string json_ticket(const check_report& report, const ticket_report& ticket) {
  std::string to = "{\"type\":\"ticket\",\"name\":" + json_text(ticket.name) +
                   ",\"entry\":" + (ticket.has_entry ? "true" : "false");
  if (ticket.has_entry) {
    to += ",\"file_line\":" + std::to_string(ticket.file_line) +
          ",\"archive\":{\"lookup\":" + json_text(ticket.lookup_name) +
          ",\"found\":" + (ticket.archive_found ? json_text(ticket.archive_name) : "null");
    if (ticket.archive_found) to += ",\"size\":" + std::to_string(ticket.archive_size);
    to += "}";
  }
  to += ",\"lines\":[";
  for (std::size_t i = 0; i < ticket.lines.size(); ++i) {
    if (i > 0) to += ',';
    to += "{\"text\":" + json_text(ticket.lines[i]);
    to += ",\"bytes\":" + json_string(ticket.lines[i], true) + "}";
  }
  to += "],\"findings\":" + json_findings(ticket.findings);
  if (const auto changes = prepared_changes(report, ticket))
    to += ",\"prepared\":" + json_changes(*changes);
  return to + "}";
}

// With --prepare: its counts and the entries it did not copy.
std::string json_preparation(const preparation& prepared) {
  preparation_summary p = summarise_preparation(prepared);
  std::string to = "{";
  to += json_members(
      {{"tickets", std::to_string(p.tickets)},
       {"changed", std::to_string(p.changed)},
       {"changes", std::to_string(p.changes)},
       {"by_change", json_counts(p.by_change)},
       {"linked", std::to_string(prepared.linked)},
       {"cloned", std::to_string(prepared.cloned)},
       {"copied", std::to_string(prepared.copied)},
       {"link_refused",
        prepared.link_refused.empty() ? std::string("null") : json_text(prepared.link_refused)},
       {"replaced", prepared.replaced ? "true" : "false"}});
  to += ",\"not_copied\":[";
  for (std::size_t i = 0; i < prepared.not_copied.size(); ++i) {
    const prepare_change& note = prepared.not_copied[i];
    to += std::string(i > 0 ? "," : "") + "{\"code\":" + json_text(note.code) +
          ",\"message\":" + json_text(note.message) + "}";
  }
  return to + "]}";
}

std::string json_summary(const check_report& report) {
  summary s = summarise(report);
  // Built up by appending: "{" + a temporary string draws a false -Wrestrict
  // from GCC 12 in a Release build.
  std::string to = "{";
  to += json_members({{"type", "\"summary\""},
                      {"tickets", std::to_string(s.tickets)},
                      {"entries", std::to_string(s.entries)},
                      {"lines", std::to_string(s.lines)},
                      {"findings", std::to_string(s.findings)},
                      {"by_code", json_counts(s.by_code)},
                      {"directory_findings", json_findings(report.directory_findings)}});
  if (report.prepared != nullptr) to += ",\"prepared\":" + json_preparation(*report.prepared);
  return to + "}";
}

}  // namespace

// One document, {"tickets":[...],"summary":{...}}, one ticket to a line; or,
// as JSON Lines, the same objects one to a line with the summary last.
int print_json_report(const check_report& report, bool json_lines) {
  report_output output;
  std::string& out = output.out;
  if (!json_lines) out += "{\"tickets\":[";
  ticket_reader tickets(report);
  ticket_report ticket;
  for (std::size_t i = 0; tickets.next_ticket(ticket); ++i) {
    if (!json_lines) out += i == 0 ? "\n" : ",\n";
    out += json_ticket(report, ticket);
    if (json_lines) out += '\n';
    if (out.size() > 1 << 16) flush_output(output);
  }
  note_read_back(output, tickets);
  if (json_lines)
    out += json_summary(report) + "\n";
  else
    out += "\n],\n\"summary\":" + json_summary(report) + "}\n";
  flush_output(output);
  return output.write_error;
}

// kestrel-check: the read-only companion of kestrel. It walks the ticket files
// of the current directory with the conversion's own steps, collects the
// listing lines kestrel would write, and explains each entry with findings.
// Here is the report they fill and the options of a run; the walk, the
// findings, the CRC workers and the printed report each have their own unit.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "name_pool.h"
#include "preparation.h"
#include "ticket_report.h"
#include "ticket_store.h"

// A name on a File line kestrel does not read as one: the ticket and line.
struct unread_name {
  std::string ticket;
  int line;
  std::string text;
  bool mended;  // the ticket's first File line that names a file: --prepare lists it
};

// What the report keeps of each ticket in memory: the names the findings of
// the whole directory need, interned.
struct kept_ticket {
  name_pool::id name;
  name_pool::id archive;  // the archive found, else the name looked up
  bool has_entry;
  bool archive_found;
};

struct check_report {
  // Each ticket's lines and own findings, in walk order; the findings that
  // wait for the whole directory are kept below and put in place as the
  // tickets are read back (ticket_reader).
  ticket_store tickets;
  name_pool names;
  std::deque<kept_ticket> kept;  // by ticket number, in walk order
  // The counts of the summary over the tickets' findings (late ones too).
  std::size_t entries = 0, lines = 0, ticket_findings = 0;
  std::map<std::string, std::size_t> codes;
  // The Crc lines to check once the CRCs are known: the ticket, the line,
  // the value it gives, and where among its findings a mismatch goes; once
  // checked, only the mismatches stay, with what the archive gave.
  struct crc_check {
    std::uint64_t stated;
    std::uint32_t ticket;
    std::int32_t line;
    std::uint32_t at;
    std::uint32_t crc = 0;
    bool readable = false;
  };
  std::deque<crc_check> crc_checks;
  // The tickets that name an archive another ticket names too, and for each
  // the group of them in walk order.
  std::map<std::uint32_t, std::uint32_t> duplicate_of;
  std::vector<std::vector<std::uint32_t>> duplicate_groups;
  // What takes the place of "fetch the archive again" in a ticket's
  // archive-missing finding, in the order found.
  std::multimap<std::uint32_t, std::string> archive_pointers;
  std::vector<finding> directory_findings;  // orphan-archive, archive-unread, skipped-name
  bool read_error = false;                  // the directory itself could not be read
  std::int16_t search_code = 0;
  int search_errno = 0;                   // the host error behind it, 0 when none was given
  int directory_errno = 0;                // the second read, of every name, failed
  const preparation* prepared = nullptr;  // with --prepare: what it changed
  // The names on File lines that kestrel's lookup did not take, by name in
  // upper case, gathered as each ticket is diagnosed.
  std::map<std::string, unread_name> unread_names;
  // With CRCs, the missing archives whose tickets give a Size and a Crc: a
  // file of the directory under another name may be one of them.
  struct wanted_archive {
    std::uint32_t ticket;
    std::uint64_t size;
    std::uint64_t crc;
    bool found = false;
  };
  std::vector<wanted_archive> wanted;
  // The names of File lines longer than kestrel reads, in upper case, with
  // the ticket, its line and the name kestrel looks up instead.
  struct cut_name {
    std::uint32_t ticket;
    int line;
    std::string lookup;
  };
  std::map<std::string, cut_name> cut_names;
};

struct check_options {
  bool json = false;        // --json or --json-lines
  bool json_lines = false;  // --json-lines: one object to a line instead of one document
  bool crc = true;
  bool quiet = false;               // --quiet: the text report's findings and summary only
  const char* prepare = nullptr;    // --prepare OUT
  const char* code_page = nullptr;  // --code-page N
  const char* files_bbs = nullptr;  // --files-bbs FORM
  // A large directory's tickets read ahead of the walk; not where the report
  // takes them from the copy's held bytes.
  bool read_ahead = true;
};

// kestrel-check: the read-only companion of kestrel. It walks the ticket files
// of the current directory with the conversion's own steps, collects the
// listing lines kestrel would write, and explains each entry with findings.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "preparation.h"

// One explanation. code is stable for scripts; message is a plain sentence;
// line is the ticket line it is about (0: none), other_line a second one.
struct finding {
  std::string code;
  std::string message;
  int line = 0;
  int other_line = 0;
  std::string reason;  // a finer code for no-file-line and desc-not-next
};

struct ticket_report {
  std::string name;          // as the directory search reported it
  bool opened = false;       // the ticket's open reported "00"
  int records = 0;           // records read through read_record
  bool has_entry = false;    // a File line was found
  int file_line = 0;         // its record number
  std::string file_record;   // the File record, 80 bytes
  std::string desc_record;   // the record after the File line, 80 bytes
  bool desc_listed = false;  // that record is a Desc line
  int desc_dropped = 0;      // characters of a long Desc text not written
  std::string lookup_name;   // what the archive lookup searched for
  bool archive_found = false;
  std::string archive_name;  // the entry the lookup found
  std::uint64_t archive_size = 0;
  std::vector<std::string> lines;  // predicted listing lines, 79 bytes each
  std::vector<finding> findings;
  // The ticket's bytes as the text-file service loaded them, when one load
  // held the whole file; otherwise the findings read the file once more.
  // Dropped, with the records, once the ticket's own findings are made.
  bool bytes_captured = false;
  std::string bytes;
  bool diagnosed = false;  // its own findings are made; the CRC ones wait for the CRCs
  // The Crc lines to check once the CRCs are known: the line, the value it
  // gives, and where among the findings a mismatch goes.
  struct crc_check {
    int line;
    std::uint64_t stated;
    std::size_t at;
  };
  std::vector<crc_check> crc_checks;
};

// A name on a File line kestrel does not read as one: the ticket and line.
struct unread_name {
  std::string ticket;
  int line;
  std::string text;
  bool mended;  // the ticket's first File line that names a file: --prepare lists it
};

struct check_report {
  std::deque<ticket_report> tickets;        // no copy of them all as they grow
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
    ticket_report* ticket;
    std::uint64_t size;
    std::uint64_t crc;
    bool found = false;
  };
  std::vector<wanted_archive> wanted;
  // The names of File lines longer than kestrel reads, in upper case, with
  // the ticket, its line and the name kestrel looks up instead.
  struct cut_name {
    ticket_report* ticket;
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
};

// CRC-32s of archives, worked out by one thread per processor once the walk
// is done. submit notes a name once; finish reads them all and returns the
// table (nullopt for an archive that could not be read).
using crc_table = std::map<std::string, std::optional<std::uint32_t>>;
void start_crc_workers();
void submit_crc(const std::string& archive);
const crc_table& finish_crc_workers();

// Walks the current directory as kestrel does; never writes a file. With
// crc, every archive found is noted for the CRC workers. With options, each
// ticket's own findings are made as it is walked, so that its bytes need
// not be kept.
check_report walk_directory(bool crc, const check_options* options = nullptr);

// A ticket's own findings (but for the CRC ones), made from its bytes and
// records, which are then dropped; the names it leaves unread go to report.
void diagnose_ticket(check_report& report, ticket_report& ticket, const check_options& options);

// Adds the findings of every ticket not diagnosed yet, the CRC findings, and
// those of the whole directory; crcs holds the archives' CRC-32s, empty with
// --no-crc.
void diagnose(check_report& report, const check_options& options, const crc_table& crcs);

// The two forms of output, to standard output. Each returns the errno of
// the first write of the report that failed, 0 when every byte went out.
// With quiet, the text report leaves out the entry lines: only the tickets
// with findings, each with its name and findings, then the summary.
int print_text_report(const check_report& report, bool quiet = false);
int print_json_report(const check_report& report, bool json_lines);

// Reads a whole file into bytes; false when it could not be read.
bool read_whole_file(const std::string& name, std::string& bytes);

// Number of findings in the whole report.
std::size_t finding_count(const check_report& report);

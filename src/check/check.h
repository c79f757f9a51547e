// kestrel-check: the read-only companion of kestrel. It walks the ticket files
// of the current directory with the conversion's own steps, collects the
// listing lines kestrel would write, and explains each entry with findings.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
};

// CRC-32s of archives, worked out by one thread per processor once the walk
// is done. submit notes a name; finish reads each name once and returns the
// table.
class crc_table {
 public:
  // Notes archive among those to read.
  void add(std::string_view archive);
  // Reads every archive noted, with threads threads.
  void read_all(std::size_t threads);
  // nullptr for an archive not noted; else its CRC-32, or nullopt for an
  // archive that could not be read.
  const std::optional<std::uint32_t>* crc_of(std::string_view archive) const;

 private:
  name_pool names_;
  std::vector<name_pool::id> noted_;                // in the order noted; by name once read
  std::vector<std::optional<std::uint32_t>> crcs_;  // by the place of the name in noted_
};
void start_crc_workers();
void submit_crc(const std::string& archive);
const crc_table& finish_crc_workers();

// Walks the current directory as kestrel does; never writes a file there.
// Each ticket's own findings are made as it is walked, and the ticket kept
// in the report. With options.crc, every archive found is noted for the CRC
// workers.
check_report walk_directory(const check_options& options);

// A ticket's own findings (but for the CRC ones), made from its bytes and
// records, which are then dropped; the names it leaves unread go to report,
// under the number of the ticket kept next.
void diagnose_ticket(check_report& report, ticket_report& ticket, const check_options& options);

// Checks the Crc lines against crcs (empty with --no-crc) and adds the
// findings of the whole directory.
void diagnose(check_report& report, const crc_table& crcs);

// The tickets of a report in walk order, each with all its findings in
// place.
class ticket_reader {
 public:
  explicit ticket_reader(const check_report& report);
  // The next ticket into ticket; false after the last, or when the kept
  // records could not be read back (error() tells its errno).
  bool next_ticket(ticket_report& ticket);
  int error() const { return records_.error(); }

 private:
  const check_report& report_;
  ticket_store::reader records_;
  std::uint32_t number_ = 0;
  std::size_t crc_at_ = 0;
};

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

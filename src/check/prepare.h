// kestrel-check --prepare OUT: a copy of the inbound in which every ticket is
// written the way kestrel reads it (File first, its Desc right after it,
// CR LF line ends), and every other file kestrel's lookups could find is a
// hard link (or a copy with the same last-write time). The inbound itself is
// never changed.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files_bbs.h"

// The output of a conversion into a code page: its bytes, and how many
// characters the code page lacks (each written as '?').
struct code_page_text {
  std::string bytes;
  std::size_t missing = 0;
};

// A DOS code page (437, 850, 866, or any the C library's iconv knows as
// CPnnn), for converting UTF-8 descriptions into it.
class code_page {
 public:
  code_page() = default;
  ~code_page();
  code_page(const code_page&) = delete;
  code_page& operator=(const code_page&) = delete;
  // False when number is not a number or iconv does not know CPnumber.
  bool load(const std::string& number);
  const std::string& number() const { return number_; }
  code_page_text convert(const std::string& utf8) const;

 private:
  iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
  std::string number_;
};

// True when text is valid UTF-8 and not plain ASCII: the only text a code
// page converts. Other bytes are taken as already in the code page.
bool needs_code_page(const std::string& text);

// One thing the preparation changed in a ticket, or one entry it did not
// copy. code is stable for scripts; line is the original ticket's line it is
// about (0: none), counted as an editor shows the lines.
struct prepare_change {
  std::string code;
  std::string message;
  int line = 0;
};

struct prepared_ticket {
  std::string bytes;                    // what is written to OUT
  std::vector<prepare_change> changes;  // empty when the bytes are the original ones
  bool has_file = false;                // a File keyword was found
  std::string archive;                  // the name on it, as written
  // The ticket's Size and Crc, when it gives them as numbers.
  bool has_size = false, has_crc = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// Text for a message: printable bytes as they are, the others as \xNN; after
// limit characters, "...".
std::string printable_bytes(const std::string& text, std::size_t limit = SIZE_MAX);

// The same in double quotes, for ticket text in a message.
std::string quoted_bytes(const std::string& text, std::size_t limit);

// The ticket of the given bytes, written so that kestrel reads what the
// sender meant; with a code page, a UTF-8 Desc converted into it. A ticket
// without a File keyword comes back unchanged.
prepared_ticket prepare_ticket(const std::string& bytes, const code_page* page = nullptr);

class held_tickets;

// What a whole preparation did.
struct preparation {
  std::map<std::string, std::vector<prepare_change>> tickets;  // by ticket name
  std::vector<prepare_change> not_copied;                      // entries of the inbound left out
  std::size_t tickets_written = 0;
  std::size_t tickets_rewritten = 0;  // written with other bytes than the inbound's
  std::size_t linked = 0;
  std::size_t cloned = 0;  // copies that share the archive's data (a reflink)
  std::size_t copied = 0;
  std::string link_refused;  // why the first hard link was refused; "" when none was
  bool replaced = false;     // OUT held an earlier copy, exchanged for this one
  // The tickets as written, for the report over OUT; empty when the copy's
  // file system could not hold them.
  std::shared_ptr<held_tickets> held;
};

// The file that --prepare leaves in OUT to know it again. Its name is not of
// the 8.3 form, so kestrel never lists it.
constexpr char prepared_marker[] = ".kestrel-prepared";

// Makes out (relative to the current directory: absent, an empty directory,
// or a copy an earlier preparation made) a prepared copy of directory
// (nullptr: the current one), and leaves the current directory in out. An
// earlier copy is replaced whole: the new one is made beside it under a
// hidden name and exchanged with it in one step. On failure a message is on
// standard error, out is as it was, nothing is left beside it, and the
// result is false. With list, the copy holds FILES.BBS in that form, written
// before the copy takes OUT's place.
bool prepare_directory(const char* out, const char* directory, const code_page* page,
                       const files_bbs_form* list, preparation& result);

// kestrel-check --prepare OUT: a copy of the inbound in which every ticket is
// written the way kestrel reads it (File first, its Desc right after it,
// CR LF line ends), and every other file kestrel's lookups could find is a
// hard link (or a copy with the same last-write time). The inbound itself is
// never changed. The plan of the night is what the preparation reads from
// the inbound and keeps of it (every ticket prepared and written, the
// archive each names as kestrel's lookup finds it, the duplicates left out,
// the archives found under another name by their Size and Crc).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "code_page.h"
#include "files_bbs.h"
#include "name_pool.h"
#include "preparation.h"
#include "prepare_ticket.h"
#include "prepared_copy.h"

// What the plan keeps of a ticket's Size and Crc, when it gives them as
// numbers, and whether it has a File line.
struct ticket_card {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool has_file = false;
  bool has_size = false, has_crc = false;
};

// A name the directory search reports (of DOS form: 12 characters at most),
// kept in place of a std::string of 32 bytes.
class short_name {
 public:
  short_name() = default;
  explicit short_name(std::string_view name) {
    name.copy(text_, std::min(name.size(), sizeof text_ - 1));
  }
  std::string str() const { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_[0] == '\0'; }

 private:
  char text_[13] = {};
};

// One ticket of the inbound, read and written into the copy; its text is
// not kept, and its names are numbers of the plan's (night_plan::name), so
// that a record takes a few dozen bytes however many tickets there are.
struct ticket_plan {
  static constexpr std::uint32_t no_renamed = UINT32_MAX;
  static constexpr std::uint32_t none = UINT32_MAX;

  std::uint32_t name = none;           // the ticket's own
  std::uint32_t archive_found = none;  // the archive kestrel's lookup finds; none
  name_pool::id archive = 0;           // the name on its File line as written
  std::uint32_t renamed = no_renamed;  // the inbound's file linked under its name, in night_plan
  std::int64_t written_seconds = 0;    // its last-write time
  std::uint32_t written_nanoseconds = 0;
  bool rewritten = false;  // written with other bytes than the inbound's
  bool left_out = false;   // a duplicate, taken back out of the copy
  ticket_card ticket;
};

struct night_plan {
  std::vector<ticket_plan> tickets;
  std::vector<std::uint32_t> others;  // the entries that are not tickets, in the inbound's names
  std::vector<std::string> renamed;   // the renamed archives found, by ticket_plan::renamed
  std::set<std::string> taken;        // the renamed archives, linked under their tickets' names
  std::set<std::string> unlinked;     // other files kestrel takes for a kept ticket's archive
  // The CRC-32s of the inbound's files the plan read (nullopt: unreadable).
  std::map<std::string, std::optional<std::uint32_t>> crcs;

  // The names a ticket's numbers stand for: the inbound's names the plan was
  // made from, then the names a lookup found beside them (the directory
  // changed since it was read).
  const std::vector<short_name>* names = nullptr;
  std::vector<short_name> found_beside;
  name_pool file_lines;  // the names the tickets' File lines give

  std::string_view name(std::uint32_t number) const {
    if (number == ticket_plan::none) return {};
    return number < names->size() ? (*names)[number].view()
                                  : found_beside[number - names->size()].view();
  }
  std::string_view file_line(const ticket_plan& ticket) const {
    return file_lines.at(ticket.archive);
  }
};

// Reads the tickets among names (the entries the directory search reports in
// inbound, the current directory) and writes each into out as it is read;
// then settles duplicates (taken back out of out) and renamed archives.
// False (message said) when a ticket cannot be read or written or an ending
// signal is pending.
bool plan_night(prepared_copy& out, int inbound, const std::vector<short_name>& names,
                const code_page* page, night_plan& plan, preparation& result);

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

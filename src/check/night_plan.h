// The plan of the night: what the preparation reads from the inbound before
// it writes anything (every ticket prepared, the archive each names as
// kestrel's lookup finds it, the duplicates left out, the archives found
// under another name by their Size and Crc).
#pragma once

#include <time.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "prepare.h"

// One ticket of the inbound, read and prepared, before anything is written.
struct ticket_plan {
  std::string name;
  struct timespec written {};  // its last-write time
  prepared_ticket ticket;
  std::string archive_found;  // the archive kestrel's lookup finds; "" none
  std::string archive_key;    // that name in upper case
  bool rewritten = false;     // written with other bytes than the inbound's
  bool left_out = false;      // a duplicate
  std::string renamed_from;   // the inbound's file linked under the ticket's name
};

struct night_plan {
  std::vector<ticket_plan> tickets;
  std::vector<std::string> others;  // the entries that are not tickets
  std::set<std::string> taken;      // the renamed archives, linked under their tickets' names
  std::set<std::string> unlinked;   // other files kestrel takes for a kept ticket's archive
};

// Reads the tickets among names (the entries the directory search reports in
// inbound, the current directory), settles duplicates and renamed archives;
// false (message said) when a ticket cannot be read or an ending signal is
// pending.
bool plan_night(int inbound, const std::vector<std::string>& names, const code_page* page,
                night_plan& plan, preparation& result);

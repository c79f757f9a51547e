// What a whole preparation did: filled by the plan of the night and by the
// copy it makes, read by the report.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "prepare_ticket.h"
#include "ticket_changes.h"

class held_tickets;

struct preparation {
  ticket_changes tickets;  // by ticket name

  std::vector<prepare_change> not_copied;  // entries of the inbound left out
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

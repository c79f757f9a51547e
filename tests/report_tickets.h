// The tickets of a report as it shows them, in walk order, for tests that
// look at them one by one.
#pragma once

#include <vector>

#include "check.h"
#include "diagnose.h"

inline std::vector<ticket_report> report_tickets(const check_report& report) {
  std::vector<ticket_report> tickets;
  ticket_reader reader(report);
  for (ticket_report ticket; reader.next_ticket(ticket);) tickets.push_back(ticket);
  return tickets;
}

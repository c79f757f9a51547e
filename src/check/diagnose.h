// The findings: what each ticket and the whole directory are told, and the
// tickets read back with their findings in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "crc_workers.h"
#include "ticket_report.h"
#include "ticket_store.h"

// A ticket's own findings (but for the CRC ones), made from its bytes and
// records, which are then dropped; the names it leaves unread go to report,
// under the number of the ticket kept next.
void diagnose_ticket(check_report& report, ticket_report& ticket, const check_options& options);

// Checks the Crc lines against crcs (empty with --no-crc), which then go,
// and adds the findings of the whole directory.
void diagnose(check_report& report, crc_table crcs);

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

// Number of findings in the whole report.
std::size_t finding_count(const check_report& report);

// The walk of a large directory hands the findings of its tickets to a
// second thread: the report, text and JSON, is byte for byte the one the
// walk makes alone, over batches handed over whole and a last one cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "crc_workers.h"
#include "diagnose.h"
#include "report.h"
#include "report_text.h"
#include "scratch_dir.h"
#include "services_state.h"
#include "walk.h"

namespace {

// Tickets of the forms the findings differ on, in turn: clean, LF line
// ends, Desc before File, a Size that differs, an archive another ticket
// names too, an archive that is not there, a Desc cut past position 80.
void put_tickets(const scratch_dir& dir, int count) {
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "T%07d", i);
    const std::string archive = std::string("A") + (name + 1) + ".ZIP";
    std::string ticket;
    switch (i % 7) {
      case 0:
        ticket = "File " + archive + "\r\nDesc clean\r\nSize 5\r\n";
        break;
      case 1:
        ticket = "Area X\nFile " + archive + "\nDesc lf only\n";
        break;
      case 2:
        ticket = "Desc first\r\nFile " + archive + "\r\n";
        break;
      case 3:
        ticket = "File " + archive + "\r\nDesc d\r\n Size 999\r\n";
        break;
      case 4:
        ticket = "File A0000000.ZIP\r\nDesc the same archive\r\n";
        break;
      case 5:
        ticket = "File GONE" + std::to_string(i % 1000) + ".ZIP\r\nDesc gone\r\n";
        break;
      default:
        ticket = "File " + archive + "\r\nDesc " + std::string(90, 'x') + "\r\n";
        break;
    }
    dir.put(std::string(name) + ".TIC", ticket);
    if (i % 7 != 4 && i % 7 != 5) dir.put(archive, "12345");
  }
  dir.put("ORPHAN.ZIP", "o");
}

// The report of the current directory, text then JSON, with the findings'
// thread taking over after tickets.
std::string report_with_thread_after(std::size_t tickets) {
  walk_in_one_thread_up_to(tickets);
  std::string out = text_and_json_report();
  walk_in_one_thread_up_to(1024);
  return out;
}

TEST(WalkThreads, ReportIsTheOneTheWalkMakesAlone) {
  scratch_dir dir;
  put_tickets(dir, 700);  // two whole batches and a part of a third after the first 100
  scoped_cwd in(dir.path());
  const std::string alone = report_with_thread_after(SIZE_MAX);
  ASSERT_NE(alone.find("duplicate-archive"), std::string::npos);
  ASSERT_NE(alone.find("size-mismatch"), std::string::npos);
  EXPECT_EQ(report_with_thread_after(100), alone);
  EXPECT_EQ(report_with_thread_after(0), alone);
}

}  // namespace

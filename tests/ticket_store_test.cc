// The report's records of its tickets come back as they went in, in order,
// whether they went to the file of no name, stayed in memory because no
// such file could be made, or went partly to a file that then took no more.
#include "ticket_store.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_host.h"
#include "scratch_dir.h"

namespace {

// Tickets of every shape the report keeps: no entry, lines and findings of
// many lengths (some longer than one piece of the file), bytes of every
// value.
std::vector<ticket_report> sample_tickets() {
  std::vector<ticket_report> tickets;
  for (int i = 0; i < 3000; ++i) {
    ticket_report t;
    t.name = "T" + std::to_string(i) + ".TIC";
    t.has_entry = i % 7 != 0;
    t.file_line = i % 13;
    t.lookup_name = i % 5 == 0 ? "" : "A" + std::to_string(i) + ".ZIP";
    t.archive_found = i % 3 != 0;
    t.archive_name = t.archive_found ? t.lookup_name : "";
    t.archive_size = static_cast<std::uint64_t>(i) * 0x1000000001ULL;
    for (int l = 0; l < i % 4; ++l) t.lines.push_back(std::string(79, static_cast<char>(i + l)));
    for (int f = 0; f < i % 3; ++f)
      t.findings.push_back({"code" + std::to_string(f), std::string(i % 200, '\0') + "message",
                            f + 1, -f, f % 2 ? "reason" : ""});
    tickets.push_back(t);
  }
  tickets[1234].lines.push_back(std::string(100000, 'x'));  // longer than a piece
  return tickets;
}

std::string shown(const ticket_report& t) {
  std::string to = t.name + "|" + std::to_string(t.has_entry) + std::to_string(t.file_line) + "|" +
                   t.lookup_name + "|" + std::to_string(t.archive_found) + t.archive_name + "|" +
                   std::to_string(t.archive_size);
  for (const std::string& line : t.lines) to += "|" + line;
  for (const finding& f : t.findings)
    to += "|" + f.code + "," + f.reason + "," + f.message + "," + std::to_string(f.line) + "," +
          std::to_string(f.other_line);
  return to;
}

std::vector<std::string> read_back(const ticket_store& store) {
  std::vector<std::string> got;
  ticket_store::reader reader(store);
  // One record read over another: nothing of the one before stays.
  ticket_report t;
  while (reader.next_record(t)) got.push_back(shown(t));
  EXPECT_EQ(reader.error(), 0);
  return got;
}

struct store_case {
  const char* name;
  host_op fail_op;  // count_of_ops: none
  int fail_at_call;
  bool to_file;  // some records reach the file
};

TEST(TicketStore, RecordsComeBackInOrder) {
  const store_case cases[] = {
      {"ToTheFile", host_op::count_of_ops, 0, true},
      {"NoFileCanBeMade", host_op::open, 1, false},
      {"FileTakesNoMoreAfterAPiece", host_op::write, 2, true},
  };
  const std::vector<ticket_report> tickets = sample_tickets();
  std::vector<std::string> expected;
  for (const ticket_report& t : tickets) expected.push_back(shown(t));
  for (const store_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir spill;
    const char* before = std::getenv("TMPDIR");
    std::string kept = before != nullptr ? before : "";
    ::setenv("TMPDIR", spill.path().c_str(), 1);
    fake_host host;
    host.fail_op = c.fail_op;
    host.fail_at_call = c.fail_at_call;
    host.fail_errno = c.fail_op == host_op::open ? EOPNOTSUPP : ENOSPC;
    host.fail_from_then_on = true;
    {
      scoped_host fake(host);
      ticket_store store;
      for (const ticket_report& t : tickets) store.add(t);
      EXPECT_EQ(store.size(), tickets.size());
      EXPECT_EQ(read_back(store), expected);
      // Read twice, and after a move: the same records.
      ticket_store moved = std::move(store);
      EXPECT_EQ(read_back(moved), expected);
      EXPECT_EQ(host.count(host_op::write) > 0, c.to_file);
    }
    // The file has no name: nothing is left in its directory.
    DIR* directory = ::opendir(spill.path().c_str());
    ASSERT_NE(directory, nullptr);
    int entries = 0;
    while (struct dirent* entry = ::readdir(directory))
      entries += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    ::closedir(directory);
    EXPECT_EQ(entries, 0);
    if (before != nullptr)
      ::setenv("TMPDIR", kept.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
}

}  // namespace

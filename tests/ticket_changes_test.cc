// The preparation's changes kept compactly: each ticket's changes back as
// they were set, in order, whatever was set, added or taken out around them.
#include "ticket_changes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> messages(const std::vector<prepare_change>& changes) {
  std::vector<std::string> texts;
  for (const prepare_change& change : changes)
    texts.push_back(change.code + "@" + std::to_string(change.line) + ": " + change.message);
  return texts;
}

TEST(TicketChanges, EachTicketsChangesComeBackAsSet) {
  ticket_changes kept;
  kept.note("B.TIC", {{"file-moved-up", "File moved up from line 5", 5},
                      {"crlf-restored", "CR LF restored (lines ended with LF alone)", 0}});
  kept.note("A.TIC", {});  // a clean ticket
  kept.note("C.TIC", {{"file-moved-up", "File moved up from line 2", 2}});
  kept.note("D.TIC", {{"header-dropped", "record header dropped", 0}});
  // Looked up once (sorted), then changed further.
  EXPECT_EQ(messages(kept.changes_of("C.TIC")),
            (std::vector<std::string>{"file-moved-up@2: File moved up from line 2"}));
  kept.erase("D.TIC");
  kept.add("C.TIC", {"archive-renamed", "archive found as C.ZI0 by its Size and Crc", 0});
  kept.add("A.TIC", {"archive-renamed", "archive found as A.ZI0 by its Size and Crc", 0});
  EXPECT_EQ(
      messages(kept.changes_of("B.TIC")),
      (std::vector<std::string>{"file-moved-up@5: File moved up from line 5",
                                "crlf-restored@0: CR LF restored (lines ended with LF alone)"}));
  EXPECT_EQ(
      messages(kept.changes_of("C.TIC")),
      (std::vector<std::string>{"file-moved-up@2: File moved up from line 2",
                                "archive-renamed@0: archive found as C.ZI0 by its Size and Crc"}));
  EXPECT_EQ(
      messages(kept.changes_of("A.TIC")),
      (std::vector<std::string>{"archive-renamed@0: archive found as A.ZI0 by its Size and Crc"}));
  EXPECT_TRUE(kept.changes_of("D.TIC").empty());
  EXPECT_TRUE(kept.changes_of("E.TIC").empty());
  EXPECT_EQ(kept.count_by_code(),
            (std::map<std::string, std::size_t>{
                {"archive-renamed", 2}, {"crlf-restored", 1}, {"file-moved-up", 2}}));
}

// Messages many tickets share are kept once; with thousands of other
// messages clashing in the table, each ticket still gets its own text.
TEST(TicketChanges, SharedAndDistinctMessagesComeBackExactly) {
  ticket_changes kept;
  auto name = [](int i) { return "T" + std::to_string(i) + ".TIC"; };
  auto message = [](int i) {
    return i % 3 == 0 ? "File moved up from line " + std::to_string(i % 7)
                      : "text after the name on line 2 dropped (\"x" + std::to_string(i) + "\")";
  };
  for (int i = 0; i < 5000; ++i) kept.note(name(i), {{"any", message(i), i}});
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(messages(kept.changes_of(name(i))),
              (std::vector<std::string>{"any@" + std::to_string(i) + ": " + message(i)}));
}

}  // namespace

// The plan of a night: renamed archives found by their Size and Crc, with as
// few reads of the inbound as that takes.
#include "night_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_host.h"
#include "scratch_dir.h"

namespace {

// The CRC-32 of bytes, bit by bit: the test's own reckoning.
std::string crc_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08X", ~crc);
  return text;
}

// Prepares root's in into root's OUT, with the host in use: true, or a
// failure with what it said on standard error.
testing::AssertionResult prepared_in(const scratch_dir& root, preparation& result) {
  scoped_cwd here(root.path());
  testing::internal::CaptureStderr();
  bool prepared = prepare_directory("OUT", "in", nullptr, nullptr, result);
  std::string errors = testing::internal::GetCapturedStderr();
  if (!prepared) return testing::AssertionFailure() << errors;
  return testing::AssertionSuccess();
}

// A renamed archive is looked for only among files of the ticket's size,
// and each of them is read once however many tickets look.
TEST(PrepareRenamed, OnlyFilesOfTheSizeAreReadAndEachOnce) {
  scratch_dir root;
  ::mkdir(root.at("in").c_str(), 0777);
  const std::string wanted = "the archive", other = "another one", bigger = "a bigger archive";
  const std::string size_and_crc = "Size 11\r\nCrc " + crc_of(wanted) + "\r\n";
  root.put("in/T.TIC", "File FOO.ZIP\r\nDesc t\r\n" + size_and_crc);
  root.put("in/U.TIC", "File BAR.ZIP\r\nDesc u\r\n" + size_and_crc);
  root.put("in/A.ZI0", other);
  root.put("in/B.ZI0", wanted);
  root.put("in/C.BIG", bigger);
  scoped_cwd here(root.path());
  fake_host counting;
  preparation result;
  testing::internal::CaptureStderr();
  bool prepared;
  {
    scoped_host fake(counting);
    prepared = prepare_directory("OUT", "in", nullptr, nullptr, result);
  }
  std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  ASSERT_TRUE(prepared) << errors;
  EXPECT_EQ(counting.count(host_op::open), 2) << "A.ZI0 and B.ZI0, once each";
  EXPECT_EQ(root.get("OUT/FOO.ZIP"), wanted);
  EXPECT_FALSE(root.exists("OUT/BAR.ZIP")) << "B.ZI0 is taken once";
  EXPECT_FALSE(root.exists("OUT/B.ZI0"));
  EXPECT_EQ(root.get("OUT/A.ZI0"), other);
  ASSERT_EQ(result.tickets.changes_of("T.TIC").size(), 1u);
  EXPECT_EQ(result.tickets.changes_of("T.TIC")[0].message,
            "archive found as B.ZI0 by its Size and Crc");
  EXPECT_TRUE(result.tickets.changes_of("U.TIC").empty());
}

// A file that a ticket names (here in another letter case, as kestrel's
// lookup finds it) is no other ticket's renamed archive; of the files of the
// Size and Crc, the first by name that no ticket names is taken.
TEST(PrepareRenamed, AFileATicketNamesIsNeverTaken) {
  scratch_dir root;
  ::mkdir(root.at("in").c_str(), 0777);
  const std::string wanted = "the archive";
  const std::string size_and_crc = "Size 11\r\nCrc " + crc_of(wanted) + "\r\n";
  root.put("in/T.TIC", "File FOO.ZIP\r\nDesc t\r\n" + size_and_crc);
  root.put("in/V.TIC", "File a.zi0\r\nDesc v\r\n");
  root.put("in/A.ZI0", wanted);
  root.put("in/B.ZI0", wanted);
  root.put("in/C.ZI0", wanted);
  preparation result;
  ASSERT_TRUE(prepared_in(root, result));
  ASSERT_EQ(result.tickets.changes_of("T.TIC").size(), 1u);
  EXPECT_EQ(result.tickets.changes_of("T.TIC")[0].message,
            "archive found as B.ZI0 by its Size and Crc");
  EXPECT_EQ(root.get("OUT/FOO.ZIP"), wanted);
  EXPECT_TRUE(root.exists("OUT/A.ZI0")) << "V.TIC's archive";
  EXPECT_FALSE(root.exists("OUT/B.ZI0"));
  EXPECT_TRUE(root.exists("OUT/C.ZI0"));
}

// FOO.ZIP and foo.zip are one name to kestrel's lookup, which lists the
// first in directory order for every ticket that names either. The copy
// keeps one ticket for that name and only the file it describes by its Size
// and Crc, so that kestrel lists that file there, whichever came first in
// the inbound; the other spelling and its ticket are left out, each with a
// message that says why and what to do.
TEST(PrepareSpellings, OneFileForOneNameAsKestrelLooksItUp) {
  const std::string upper_bytes = "first", lower_bytes = "second!";
  const std::string upper_card = "Size 5\r\nCrc " + crc_of(upper_bytes) + "\r\n";
  const std::string lower_card = "Size 7\r\nCrc " + crc_of(lower_bytes) + "\r\n";
  struct row {
    const char* what;
    int upper_year, lower_year;  // last-write years of T1.TIC and T2.TIC
    const char* kept_ticket;
    const char* kept_file;
    const char* dropped_file;
  };
  const std::vector<row> rows = {
      {"the newer ticket describes the file found second", 2001, 2002, "T2.TIC", "foo.zip",
       "FOO.ZIP"},
      {"the newer ticket describes the file found first", 2003, 2002, "T1.TIC", "FOO.ZIP",
       "foo.zip"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_dir root;
    ::mkdir(root.at("in").c_str(), 0777);
    root.put("in/FOO.ZIP", upper_bytes);
    root.put("in/foo.zip", lower_bytes);
    root.put("in/T1.TIC", "File FOO.ZIP\r\nDesc upper\r\n" + upper_card);
    root.put("in/T2.TIC", "File foo.zip\r\nDesc lower\r\n" + lower_card);
    root.put("in/T3.TIC", "File foo.zip\r\nDesc no size\r\n");
    root.set_time("in/T1.TIC", r.upper_year, 1, 1);
    root.set_time("in/T2.TIC", r.lower_year, 1, 1);
    root.set_time("in/T3.TIC", 1999, 1, 1);
    preparation result;
    ASSERT_TRUE(prepared_in(root, result));
    const bool upper_kept = std::string(r.kept_file) == "FOO.ZIP";
    const std::string dropped_ticket = upper_kept ? "T2.TIC" : "T1.TIC";
    EXPECT_TRUE(root.exists(std::string("OUT/") + r.kept_ticket));
    EXPECT_FALSE(root.exists("OUT/" + dropped_ticket));
    EXPECT_FALSE(root.exists("OUT/T3.TIC"));
    EXPECT_EQ(root.get(std::string("OUT/") + r.kept_file), upper_kept ? upper_bytes : lower_bytes);
    EXPECT_FALSE(root.exists(std::string("OUT/") + r.dropped_file));
    std::vector<std::string> notes;
    for (const prepare_change& note : result.not_copied)
      notes.push_back(note.code + ": " + note.message);
    const std::string kept_file = r.kept_file, dropped_file = r.dropped_file;
    EXPECT_EQ(notes,
              (std::vector<std::string>{
                  "same-name: " + dropped_file + " is not copied: kestrel takes it for " +
                      kept_file + ", which " + r.kept_ticket +
                      " describes; give it another 8.3 name, and its ticket's File line too, "
                      "to list it",
                  "same-name: " + dropped_ticket + ": its archive " + dropped_file +
                      " is not copied (kestrel takes it for " + kept_file + "): left out",
                  "duplicate: T3.TIC: duplicate of " + std::string(r.kept_ticket) + ": left out"}));
  }
}

}  // namespace

// Directory search over real scratch directories; fake_host counts the
// directory reads and injects host failures.
#include "directory_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child_state.h"
#include "directory_cache.h"
#include "fake_host.h"
#include "return_code.h"
#include "scratch_dir.h"
#include "search_block.h"
#include "services_state.h"

namespace {

// Sets the pattern field as the callers do: zero bytes, then the text.
void start(const std::string& text, search_block& block) {
  char pattern[pattern_length] = {};
  std::memcpy(pattern, text.data(), std::min(text.size(), pattern_length));
  find_first(pattern, block);
}

std::string name_of(const search_block& block) {
  return std::string(block.file_name, strnlen(block.file_name, sizeof block.file_name));
}

// Every name a search reports, find_first then find_next until it fails.
std::vector<std::string> all_matches(const std::string& text) {
  std::vector<std::string> names;
  search_block block{};
  start(text, block);
  while (return_code == 0 && names.size() < 1000) {
    names.push_back(name_of(block));
    find_next(block);
  }
  return names;
}

// Looks name up in a cleared block as the archive lookup does: its size, or
// -1 when it is not found.
long long looked_up_size(const std::string& name, std::string* found_name = nullptr) {
  search_block block{};
  start(name, block);
  if (return_code != 0) return -1;
  if (found_name != nullptr) *found_name = name_of(block);
  return static_cast<long long>(found_size(block));
}

// The ticket enumeration: "*.TIC" by find_first, then by find_next_name to
// the end. How many it found, and how many stats it took after the first.
struct ticket_walk {
  int found;
  int stats;
};

ticket_walk walk_tickets(const fake_host& fake) {
  search_block block{};
  start("*.TIC", block);
  if (return_code != 0) return {0, 0};
  int stats_at_start = fake.count(host_op::stat);
  int found = 1;
  for (find_next_name(block); return_code == 0; find_next_name(block)) ++found;
  return {found, fake.count(host_op::stat) - stats_at_start};
}

// The names of wanted in the order the directory lists them.
std::vector<std::string> in_directory_order(const std::string& path,
                                            const std::set<std::string>& wanted) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return names;
  while (struct dirent* entry = ::readdir(directory))
    if (wanted.count(entry->d_name)) names.push_back(entry->d_name);
  ::closedir(directory);
  return names;
}

// Bytes 21 to 56, the part of the block that changes only on a match.
std::vector<std::uint8_t> result_bytes(const search_block& block) {
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&block);
  return std::vector<std::uint8_t>(bytes + 21, bytes + sizeof block);
}

// A scratch directory whose subdirectory work/ is the current directory, so
// that a test can put things just outside it.
class SearchTest : public testing::Test {
 protected:
  static std::string make_work(const scratch_dir& dir) {
    ::mkdir(dir.at("work").c_str(), 0755);
    return dir.at("work");
  }
  void put(const std::string& name, const std::string& bytes = "x") const {
    outer.put("work/" + name, bytes);
  }
  std::string at(const std::string& name) const { return outer.at("work/" + name); }

  scratch_dir outer;
  std::string work = make_work(outer);
  scoped_cwd cwd{work};

  // Each case runs in a directory of its own, with the index or, when
  // KESTREL_PLAIN_DIRECTORY_READING is set (the PlainTwin test), the plain
  // reading.
  void SetUp() override { use_plain_directory_reading(plain_reading_asked()); }
  void TearDown() override { use_plain_directory_reading(false); }
  static bool plain_reading_asked() {
    return std::getenv("KESTREL_PLAIN_DIRECTORY_READING") != nullptr;
  }
};

// ---------------------------------------------------------------------------
// Which entries are reported: each alone in the directory, found (or not) by
// "*.TIC" and by its own name alike.

struct entry_case {
  const char* name;
  const char* entry;
  void (*make)(const std::string& path);
  bool reported;
  std::uint8_t attribute;
};
void PrintTo(const entry_case& c, std::ostream* out) { *out << c.name; }

void regular_file(const std::string& path) { std::ofstream(path) << "ticket"; }
void file_with_mode(const std::string& path, mode_t mode) {
  regular_file(path);
  ::chmod(path.c_str(), mode);
}

const entry_case entry_cases[] = {
    {"Ordinary", "ORD.TIC", regular_file, true, 0x20},
    {"ReadOnly", "RO.TIC", [](const std::string& p) { file_with_mode(p, 0444); }, true, 0x21},
    {"WritableByGroupOnly", "GW.TIC", [](const std::string& p) { file_with_mode(p, 0464); }, true,
     0x20},
    {"LowerCaseAsStored", "lower.tic", regular_file, true, 0x20},
    {"MixedCaseAsStored", "MiXeD.TiC", regular_file, true, 0x20},
    {"SymlinkToFile", "LINK.TIC",
     [](const std::string& p) {
       regular_file(p + ".target");
       ASSERT_EQ(0, ::symlink((std::filesystem::path(p).filename().string() + ".target").c_str(),
                              p.c_str()));
     },
     true, 0x20},
    {"HiddenDotName", ".TIC", regular_file, false, 0},
    {"Directory", "DIR.TIC", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false, 0},
    {"Fifo", "FIFO.TIC", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, false, 0},
    {"SymlinkToDirectory", "LDIR.TIC",
     [](const std::string& p) {
       ::mkdir((p + ".d").c_str(), 0755);
       ASSERT_EQ(
           0, ::symlink((std::filesystem::path(p).filename().string() + ".d").c_str(), p.c_str()));
     },
     false, 0},
    {"DanglingLink", "DANGLE.TIC",
     [](const std::string& p) { ASSERT_EQ(0, ::symlink("nowhere", p.c_str())); }, false, 0},
    {"BaseOverEight", "LONGNAMEX.TIC", regular_file, false, 0},
    {"ExtensionOverThree", "LONG.TICK", regular_file, false, 0},
    {"Blank", "A B.TIC", regular_file, false, 0},
    {"SecondDot", "A.B.TIC", regular_file, false, 0},
    {"NonAscii", "\xC3\xA9.TIC", regular_file, false, 0},
    {"Plus", "A+B.TIC", regular_file, false, 0},
};

class EntryKindTest : public SearchTest, public testing::WithParamInterface<entry_case> {};

TEST_P(EntryKindTest, ReportedOnlyWhenRegularFileOfDosForm) {
  const entry_case& c = GetParam();
  c.make(at(c.entry));
  for (const std::string& pattern : {std::string("*.TIC"), std::string(c.entry)}) {
    SCOPED_TRACE(pattern);
    search_block block{};
    start(pattern, block);
    if (!c.reported) {
      EXPECT_EQ(search_no_more_files, return_code);
      EXPECT_EQ(std::vector<std::uint8_t>(36, 0), result_bytes(block));
      continue;
    }
    ASSERT_EQ(0, return_code);
    EXPECT_EQ(c.entry, name_of(block));
    EXPECT_EQ(c.attribute, block.found_attribute);
    EXPECT_EQ(c.attribute, get_u16(block.attribute_word));
    EXPECT_EQ(6u, get_u32(block.file_size));
    find_next(block);
    EXPECT_EQ(search_no_more_files, return_code);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryKindTest, testing::ValuesIn(entry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTest, AllKindsTogetherGiveTheFilesInDirectoryOrder) {
  std::set<std::string> expected;
  for (const entry_case& c : entry_cases) {
    c.make(at(c.entry));
    if (c.reported) expected.insert(c.entry);
  }
  EXPECT_EQ(in_directory_order(work, expected), all_matches("*.TIC"));
}

TEST_F(SearchTest, PaddedPatternReportsTheSameAsPlain) {
  for (const char* name : {"C.TIC", "A.TIC", "b.tic", "D.TXT", "E.TIC"}) put(name);
  std::vector<std::string> plain = all_matches("*.TIC");
  EXPECT_EQ(in_directory_order(work, {"C.TIC", "A.TIC", "b.tic", "E.TIC"}), plain);
  EXPECT_EQ(plain, all_matches("*.TIC" + std::string(74, ' ')));
}

TEST_F(SearchTest, CaseVariantsOfOneNameAreAllReportedInDirectoryOrder) {
  put("foo.zip", "aa");
  put("FOO.ZIP", "bbbb");
  put("Foo.Zip", "cccccc");
  EXPECT_EQ(in_directory_order(work, {"foo.zip", "FOO.ZIP", "Foo.Zip"}), all_matches("fOO.zIP"));
}

// ---------------------------------------------------------------------------
// Blocks and their contents.

TEST_F(SearchTest, SecondBlockLeavesTheFirstSearchUndisturbed) {
  for (const char* name : {"A.TIC", "B.TIC", "C.TIC", "A.ZIP"}) put(name);
  std::vector<std::string> expected = in_directory_order(work, {"A.TIC", "B.TIC", "C.TIC"});
  std::vector<std::string> seen;
  search_block tickets{};
  for (start("*.TIC", tickets); return_code == 0; find_next(tickets)) {
    seen.push_back(name_of(tickets));
    search_block archive{};
    start("A.ZIP", archive);
    EXPECT_EQ(0, return_code);
    EXPECT_EQ("A.ZIP", name_of(archive));
  }
  EXPECT_EQ(expected, seen);
}

TEST_F(SearchTest, FailedFindNextKeepsTheLastMatch) {
  put("ONLY.TIC", "12345");
  search_block block{};
  start("*.TIC", block);
  ASSERT_EQ(0, return_code);
  std::vector<std::uint8_t> before = result_bytes(block);
  find_next(block);
  EXPECT_EQ(search_no_more_files, return_code);
  EXPECT_EQ(before, result_bytes(block));
  EXPECT_EQ("ONLY.TIC", name_of(block));
  EXPECT_EQ(5u, found_size(block));
  find_next(block);
  EXPECT_EQ(search_no_more_files, return_code);
}

TEST_F(SearchTest, EmptyPatternMatchesNothingAndLeavesTheBlock) {
  put("A.TIC");
  for (const std::string& text : {std::string(), std::string(79, ' ')}) {
    SCOPED_TRACE(text.size());
    search_block block;
    std::memset(&block, 0x5A, sizeof block);
    std::vector<std::uint8_t> before = result_bytes(block);
    char pattern[pattern_length] = {};
    std::memcpy(pattern, text.data(), text.size());
    find_first(pattern, block);
    EXPECT_EQ(search_no_more_files, return_code);
    EXPECT_EQ(before, result_bytes(block));
  }
}

TEST_F(SearchTest, TicketRenamedDuringTheRunIsNeverReportedTwice) {
  for (const char* name : {"A.TIC", "B.TIC", "C.TIC"}) put(name);
  std::vector<std::string> order = in_directory_order(work, {"A.TIC", "B.TIC", "C.TIC"});
  search_block block{};
  start("*.TIC", block);
  ASSERT_EQ(0, return_code);
  std::vector<std::string> seen{name_of(block)};
  // The first one reported moves to a new name, one not reported yet goes.
  std::filesystem::rename(at(order[0]), at("Z.TIC"));
  std::filesystem::remove(at(order[2]));
  for (find_next(block); return_code == 0; find_next(block)) seen.push_back(name_of(block));
  EXPECT_EQ((std::vector<std::string>{order[0], order[1]}), seen);
}

// A plain name finds the first entry of its key in directory order, however
// either is spelled; a name spelled as its key alone is answered by its own
// stat, which must give the same answers. Again with more lower-case names
// than the index keeps track of.
TEST_F(SearchTest, PlainNameFindsTheFirstEntryOfItsKeyHoweverSpelled) {
  for (const char* name : {"FOO.ZIP", "bar.zip", "Baz.Zip", "BAZ.ZIP", "QUX."}) put(name);
  std::string first_baz = in_directory_order(work, {"Baz.Zip", "BAZ.ZIP"})[0];
  struct lookup {
    const char* pattern;
    std::string found;  // empty: not found
  };
  const lookup lookups[] = {{"FOO.ZIP", "FOO.ZIP"}, {"foo.zip", "FOO.ZIP"}, {"BAR.ZIP", "bar.zip"},
                            {"BAZ.ZIP", first_baz}, {"baz.zip", first_baz}, {"QUX", "QUX."},
                            {"QUX.", "QUX."},       {"NONE.ZIP", ""}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "few lower-case names" : "many lower-case names");
    for (const lookup& l : lookups) {
      search_block block{};
      start(l.pattern, block);
      EXPECT_EQ(l.found.empty() ? search_no_more_files : 0, return_code) << l.pattern;
      EXPECT_EQ(l.found, name_of(block)) << l.pattern;
      EXPECT_EQ(l.found.empty() ? 0u : 1u, found_size(block)) << l.pattern;
    }
    for (int i = 0; i < 1030; ++i) put("l" + std::to_string(i) + ".zip");
  }
}

// While the watch vouches for the index, the name-only search takes the
// kind from it: a quiet directory of tickets is walked without one stat, and
// a link is the one entry still stat'ed.
TEST_F(SearchTest, NameSearchInAQuietDirectoryTakesNoStat) {
  constexpr int tickets = 50;
  for (int i = 0; i < tickets; ++i) put("T" + std::to_string(i) + ".TIC");
  std::filesystem::create_symlink("T0.TIC", at("LINK.TIC"));
  fake_host fake;
  scoped_host use(fake);
  ticket_walk walk = walk_tickets(fake);
  EXPECT_EQ(tickets + 1, walk.found);
  struct statfs about {};
  ASSERT_EQ(0, ::statfs(".", &about));
  if (about.f_type != 0xEF53 && about.f_type != 0x01021994)
    GTEST_SKIP() << "the stat count holds for ext4 and tmpfs; this is type " << about.f_type;
  EXPECT_LE(walk.stats, 1) << "only the link";
}

// The ticket the enumeration just reported is answered by its name; every
// other name is looked up, so a FIFO among the tickets is never taken for
// the file reported before it.
TEST_F(SearchTest, NameStandingOfTheReportedTicketAndOfOthers) {
  put("A.TIC");
  ASSERT_EQ(0, ::mkfifo(at("C.TIC").c_str(), 0644));
  search_block block{};
  start("*.TIC", block);
  ASSERT_EQ(0, return_code);
  if (directory_name_standing("A.TIC") == entry_standing::unknown)
    GTEST_SKIP() << "the watch does not vouch for the index on this file system";
  EXPECT_EQ(entry_standing::regular, directory_name_standing("A.TIC"));
  EXPECT_EQ(entry_standing::not_a_file, directory_name_standing("C.TIC"));
  EXPECT_EQ(entry_standing::not_a_file, directory_name_standing("a.TIC")) << "another spelling";
  EXPECT_EQ(entry_standing::unknown, directory_name_standing("LONGNAME.TICKET"));
  EXPECT_EQ(entry_standing::regular, directory_name_standing("A.TIC"));
}

TEST_F(SearchTest, DroppedSearchesLeaveNoDescriptorBehind) {
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  put("A.TIC");
  ::mkdir(at("OTHER").c_str(), 0755);
  std::ofstream(at("OTHER/B.TIC")) << "b";
  search_block warm{};
  start("*.TIC", warm);  // the index and its watch exist from here on
  auto before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    // Every switch of directory rebuilds the index.
    std::filesystem::current_path(i % 2 ? work : at("OTHER"));
    reset_services();
    search_block block{};
    start("*.TIC", block);
    EXPECT_EQ(0, return_code);
  }
  std::filesystem::current_path(work);
  reset_services();
  EXPECT_LE(open_descriptors(), before);
}

// What the watch makes of the directory's file system, as the host reports
// it: only a local one that matches names byte for byte lets a name spelled
// as its key be looked up by its own stat, and only a local one lets the
// kinds read serve.
struct file_system_case {
  const char* name;
  long fs_type;
  int inode_flags;
  host_op refused;  // count_of_ops: none
  bool kinds_serve;
  bool own_stat_answers;
};
void PrintTo(const file_system_case& c, std::ostream* out) { *out << c.name; }

constexpr long ext4_magic = 0xEF53;
constexpr long nfs_magic = 0x6969;

class FileSystemTest : public SearchTest, public testing::WithParamInterface<file_system_case> {};

TEST_P(FileSystemTest, WhatTheWatchVouchesFor) {
  const file_system_case& c = GetParam();
  constexpr int tickets = 20;
  for (int i = 0; i < tickets; ++i) put("T" + std::to_string(i) + ".TIC");
  // A name not of DOS form that a directory folding case takes for K.ZIP.
  put("\xE2\x84\xAA.ZIP", "kelvin");
  fake_host fake;
  fake.reported_fs_type = c.fs_type;
  fake.reported_inode_flags = c.inode_flags;
  fake.fail_op = c.refused;
  fake.fail_at_call = 1;
  fake.fail_from_then_on = true;
  fake.fail_errno = ENOSYS;
  if ((c.inode_flags & FS_CASEFOLD_FL) != 0) {
    fake.stat_alias_from = "K.ZIP";
    fake.stat_alias_to = "\xE2\x84\xAA.ZIP";
  }
  scoped_host use(fake);
  ticket_walk walk = walk_tickets(fake);
  EXPECT_EQ(tickets, walk.found);
  EXPECT_EQ(c.kinds_serve ? 0 : tickets - 1, walk.stats);

  int stats = fake.count(host_op::stat);
  EXPECT_EQ(-1, looked_up_size("K.ZIP"));
  EXPECT_EQ(c.own_stat_answers ? 1 : 0, fake.count(host_op::stat) - stats);
}

INSTANTIATE_TEST_SUITE_P(
    Watch, FileSystemTest,
    testing::Values(file_system_case{"Local", ext4_magic, 0, host_op::count_of_ops, true, true},
                    file_system_case{"Network", nfs_magic, 0, host_op::count_of_ops, false, false},
                    file_system_case{"TypeUnknown", ext4_magic, 0, host_op::statfs, false, false},
                    file_system_case{"FoldsCase", ext4_magic, FS_CASEFOLD_FL, host_op::count_of_ops,
                                     true, false},
                    file_system_case{"FlagsUnknown", ext4_magic, 0, host_op::get_inode_flags, true,
                                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGIO is the kernel's word that notices were lost: the next lookup reads
// the directory again.
TEST_F(SearchTest, LostNoticesMakeTheNextLookupReadTheDirectory) {
  put("A.ZIP");
  fake_host fake;
  fake.reported_fs_type = ext4_magic;
  scoped_host use(fake);
  search_block block{};
  start("A.ZIP", block);
  ASSERT_EQ(0, return_code);
  int reads = fake.count(host_op::readdir);
  start("A.ZIP", block);
  EXPECT_EQ(reads, fake.count(host_op::readdir));
  ASSERT_EQ(0, ::raise(SIGIO));
  start("A.ZIP", block);
  EXPECT_EQ(0, return_code);
  EXPECT_LT(reads, fake.count(host_op::readdir));
}

// ---------------------------------------------------------------------------
// Date and time of the last write, unpacked and packed.

struct time_case {
  const char* name;
  int year, month, day, hour, minute, second;  // as written, local time
  int expected_second;
  std::uint16_t packed_date, packed_time;
};
void PrintTo(const time_case& c, std::ostream* out) { *out << c.name; }

class LastWriteTimeTest : public SearchTest, public testing::WithParamInterface<time_case> {};

TEST_P(LastWriteTimeTest, UnpackedAndPacked) {
  const time_case& c = GetParam();
  put("T.ZIP");
  outer.set_time("work/T.ZIP", c.year, c.month, c.day, c.hour, c.minute, c.second);
  search_block block{};
  start("T.ZIP", block);
  ASSERT_EQ(0, return_code);
  EXPECT_EQ(c.year, get_u16(block.year));
  EXPECT_EQ(c.month, get_u16(block.month));
  EXPECT_EQ(c.day, get_u16(block.day));
  EXPECT_EQ(c.hour, get_u16(block.hour));
  EXPECT_EQ(c.minute, get_u16(block.minute));
  EXPECT_EQ(c.expected_second, get_u16(block.second));
  EXPECT_EQ(c.packed_date, get_u16(block.found_date));
  EXPECT_EQ(c.packed_time, get_u16(block.found_time));
}

INSTANTIATE_TEST_SUITE_P(
    Dates, LastWriteTimeTest,
    testing::Values(time_case{"July1994At58", 1994, 7, 4, 13, 45, 58, 58, 0x1CE4, 0x6DBD},
                    time_case{"July1994At59", 1994, 7, 4, 13, 45, 59, 58, 0x1CE4, 0x6DBD},
                    time_case{"FirstDay1980", 1980, 1, 1, 0, 0, 0, 0, 0x0021, 0x0000},
                    time_case{"LastDay2000", 2000, 12, 31, 23, 59, 58, 58, 0x299F, 0xBF7D},
                    // Outside what the packed fields hold: they clamp, the
                    // unpacked numbers keep the real date.
                    time_case{"Year1975", 1975, 6, 15, 12, 30, 10, 10, 0x0021, 0x0000},
                    time_case{"Year2110", 2110, 3, 1, 8, 0, 0, 0, 0xFF9F, 0xBF7D}),
    [](const auto& info) { return std::string(info.param.name); });

// Two last writes 16 seconds apart, looked up in turn, each keep their own
// time.
TEST_F(SearchTest, LastWritesSixteenSecondsApartKeepTheirOwnTimes) {
  put("A.ZIP");
  put("B.ZIP");
  outer.set_time("work/A.ZIP", 1999, 5, 6, 7, 8, 10);
  outer.set_time("work/B.ZIP", 1999, 5, 6, 7, 8, 26);
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, second] : {std::pair{"A.ZIP", 10}, std::pair{"B.ZIP", 26}}) {
      SCOPED_TRACE(name);
      search_block block{};
      start(name, block);
      ASSERT_EQ(0, return_code);
      EXPECT_EQ(second, get_u16(block.second));
      EXPECT_EQ(8, get_u16(block.minute));
    }
  }
}

// ---------------------------------------------------------------------------
// Patterns.

struct pattern_case {
  const char* name;
  const char* pattern;
  std::set<std::string> expected;
};
void PrintTo(const pattern_case& c, std::ostream* out) { *out << c.name; }

const std::set<std::string> all_files = {"FO.ZIP", "FOO.ZIP", "FOOD.ZIP",     "BAR.TIC",
                                         "x.tic",  "README",  "TOOLONGN.ZIP", "F.Z"};

class PatternTest : public SearchTest, public testing::WithParamInterface<pattern_case> {};

TEST_P(PatternTest, ReportsExactlyTheMatches) {
  const pattern_case& c = GetParam();
  for (const std::string& name : all_files) put(name);
  outer.put("PARENT.ZIP", "outside");
  put("passwd");
  EXPECT_EQ(in_directory_order(work, c.expected), all_matches(c.pattern));
}

INSTANTIATE_TEST_SUITE_P(
    Wildcards, PatternTest,
    testing::Values(pattern_case{"QuestionMatchesPadding", "FO?.ZIP", {"FO.ZIP", "FOO.ZIP"}},
                    pattern_case{"TwoQuestions", "FO??.ZIP", {"FO.ZIP", "FOO.ZIP", "FOOD.ZIP"}},
                    pattern_case{"StarDotTic", "*.TIC", {"BAR.TIC", "x.tic"}},
                    pattern_case{"LowerCasePattern", "*.tic", {"BAR.TIC", "x.tic"}},
                    pattern_case{"StarAloneHasBlankExtension", "*", {"README", "passwd"}},
                    pattern_case{"StarDotStar",
                                 "*.*",
                                 {"FO.ZIP", "FOO.ZIP", "FOOD.ZIP", "BAR.TIC", "x.tic", "README",
                                  "TOOLONGN.ZIP", "F.Z", "passwd"}},
                    pattern_case{"AfterStarIgnored", "F*X.ZIP", {"FO.ZIP", "FOO.ZIP", "FOOD.ZIP"}},
                    pattern_case{"AnyExtension", "FOO.*", {"FOO.ZIP"}},
                    pattern_case{"SingleCharacters", "?.?", {"F.Z"}},
                    pattern_case{"PlainNameAnyCase", "food.ZIP", {"FOOD.ZIP"}},
                    pattern_case{"DotWithEmptyExtension", "README.", {"README"}},
                    pattern_case{"TrailingBlanksDropped", "BAR.TIC   ", {"BAR.TIC"}},
                    pattern_case{"NoSuchName", "FOOX.ZIP", {}},
                    pattern_case{"BaseOverEightNotCut", "TOOLONGNAME.ZIP", {}},
                    pattern_case{"ExtensionOverThreeNotCut", "FOO.ZIPX", {}},
                    pattern_case{"SecondDot", "FOO.ZIP.ZIP", {}},
                    pattern_case{"CharacterOutsideSet", "FO+.ZIP", {}},
                    pattern_case{"EmptyBase", ".ZIP", {}},
                    pattern_case{"LeadingBlank", " FOO.ZIP", {}},
                    pattern_case{"ParentDirectory", "../PARENT.ZIP", {}},
                    pattern_case{"ParentBackslash", "..\\PARENT.ZIP", {}},
                    pattern_case{"AbsolutePath", "/etc/passwd", {}},
                    pattern_case{"Drive", "C:FOO.ZIP", {}}, pattern_case{"Backslash", "a\\b", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Return codes and host failures.

TEST_F(SearchTest, NothingMatchingGives18) {
  put("A.ZIP");
  search_block block{};
  start("*.TIC", block);
  EXPECT_EQ(search_no_more_files, return_code);
}

TEST_F(SearchTest, DirectoryRemovedUnderTheProcessGives3) {
  put("A.TIC");
  search_block block{};
  start("*.TIC", block);
  ASSERT_EQ(0, return_code);
  std::filesystem::remove_all(work);
  for (const char* pattern : {"*.TIC", "A.TIC"}) {
    SCOPED_TRACE(pattern);
    search_block again{};
    start(pattern, again);
    EXPECT_EQ(search_path_not_found, return_code);
  }
}

TEST_F(SearchTest, UnreadableDirectoryGives5) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  put("A.TIC");
  ::chmod(work.c_str(), 0);
  search_block block{};
  start("*.TIC", block);
  EXPECT_EQ(search_access_denied, return_code);
}

struct fault_case {
  const char* name;
  host_op op;
  int fail_at_call;
  int error;
  std::int16_t expected;
};
void PrintTo(const fault_case& c, std::ostream* out) { *out << c.name; }

class SearchFaultTest : public SearchTest, public testing::WithParamInterface<fault_case> {};

TEST_P(SearchFaultTest, ReturnCodeThenRecovery) {
  const fault_case& c = GetParam();
  put("A.TIC");
  {
    fake_host fake;
    fake.fail_op = c.op;
    fake.fail_at_call = c.fail_at_call;
    fake.fail_errno = c.error;
    scoped_host use(fake);
    search_block block{};
    start("*.TIC", block);
    EXPECT_EQ(c.expected, return_code);
    EXPECT_EQ(std::vector<std::uint8_t>(36, 0), result_bytes(block));
  }
  search_block block{};
  start("*.TIC", block);
  EXPECT_EQ(0, return_code);
  EXPECT_EQ("A.TIC", name_of(block));
}

INSTANTIATE_TEST_SUITE_P(
    HostFaults, SearchFaultTest,
    testing::Values(fault_case{"OpendirAccessDenied", host_op::opendir, 1, EACCES, 5},
                    fault_case{"OpendirNotThere", host_op::opendir, 1, ENOENT, 3},
                    fault_case{"OpendirNoDescriptors", host_op::opendir, 1, EMFILE, 4},
                    fault_case{"ReaddirIoError", host_op::readdir, 2, EIO, 31},
                    fault_case{"StatOfDirectoryDenied", host_op::stat, 1, EACCES, 5},
                    fault_case{"StatOfEntryDenied", host_op::stat, 2, EACCES, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// A change of the current directory through change_directory: the searches
// follow it, with nothing else for the caller to do, whichever spelling the
// names have.
TEST_F(SearchTest, SearchesFollowTheCurrentDirectory) {
  put("x.zip", "in work");
  ASSERT_EQ(0, ::mkdir(outer.at("other").c_str(), 0755));
  outer.put("other/y.zip", "in the other one");
  EXPECT_EQ(7, looked_up_size("X.ZIP"));
  EXPECT_EQ(-1, looked_up_size("Y.ZIP"));
  ASSERT_EQ(0, change_directory(outer.at("other").c_str()));
  EXPECT_EQ(16, looked_up_size("Y.ZIP"));
  EXPECT_EQ(-1, looked_up_size("X.ZIP"));
  int work_fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(work_fd, 0);
  ASSERT_EQ(0, change_directory_to(work_fd));
  ::close(work_fd);
  EXPECT_EQ(7, looked_up_size("X.ZIP"));
  EXPECT_EQ(-1, looked_up_size("Y.ZIP"));
}

// The index, its hash and the match lists take their memory from the host.
// Each, refused, gives the insufficient-memory code and leaves the block as
// it was; the next search with memory works. before, when not null, is
// searched first with memory, so that only the table pattern needs is asked.
struct memory_case {
  const char* name;
  const char* entry;
  const char* before;
  const char* pattern;
};
void PrintTo(const memory_case& c, std::ostream* out) { *out << c.name; }

class SearchMemoryTest : public SearchTest, public testing::WithParamInterface<memory_case> {};

TEST_P(SearchMemoryTest, RefusedMemoryGives8ThenRecovery) {
  const memory_case& c = GetParam();
  put(c.entry);
  reset_services();
  search_block block{};
  if (c.before != nullptr) start(c.before, block);
  {
    fake_host fake;
    fake.fail_op = host_op::allocate;
    fake.fail_at_call = 1;
    fake.fail_from_then_on = true;
    scoped_host use(fake);
    search_block refused{};
    start(c.pattern, refused);
    EXPECT_EQ(search_insufficient_memory, return_code);
    EXPECT_EQ(ENOMEM, directory_search_error());
    EXPECT_EQ(std::vector<std::uint8_t>(36, 0), result_bytes(refused));
    EXPECT_GE(fake.count(host_op::allocate), 1);
  }
  search_block again{};
  start(c.pattern, again);
  EXPECT_EQ(0, return_code);
  EXPECT_EQ(c.entry, name_of(again));
}

INSTANTIATE_TEST_SUITE_P(Tables, SearchMemoryTest,
                         testing::Values(memory_case{"IndexOfTheScan", "A.TIC", nullptr, "*.TIC"},
                                         memory_case{"MatchList", "A.TIC", "*.ZZZ", "*.TIC"},
                                         // A name spelled otherwise than its key is looked up
                                         // through the hash.
                                         memory_case{"HashOfAPlainName", "a.tic", "*.ZZZ",
                                                     "A.TIC"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A walk whose match list was given up for newer patterns makes a new one at
// its next step: refused, that step gives the insufficient-memory code, and
// the next step with memory goes on from where the walk stood.
TEST_F(SearchTest, WalkWhoseListWasGivenUpWithoutMemoryGives8ThenGoesOn) {
  put("A.TIC");
  put("B.TIC");
  reset_services();
  search_block walk{};
  start("*.TIC", walk);
  ASSERT_EQ(0, return_code);
  std::vector<std::string> names{name_of(walk)};
  // More newer patterns than the cache keeps lists.
  for (int i = 0; i < 16; ++i) {
    search_block other{};
    start("*.Z" + std::to_string(i), other);
  }
  {
    fake_host fake;
    fake.fail_op = host_op::allocate;
    fake.fail_at_call = 1;
    fake.fail_from_then_on = true;
    scoped_host use(fake);
    find_next(walk);
    EXPECT_EQ(search_insufficient_memory, return_code);
    EXPECT_EQ(ENOMEM, directory_search_error());
    EXPECT_GE(fake.count(host_op::allocate), 1);
  }
  find_next(walk);
  ASSERT_EQ(0, return_code);
  names.push_back(name_of(walk));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"A.TIC", "B.TIC"}), names);
  find_next(walk);
  EXPECT_EQ(search_no_more_files, return_code);
}

// Without memory for the hash a name's standing is unknown, so that the
// caller stats it, never "not a file".
TEST_F(SearchTest, StandingWithoutMemoryForTheHashIsUnknown) {
  put("a.tic");
  reset_services();
  search_block block{};
  start("*.ZZZ", block);
  if (directory_name_standing("a.tic") == entry_standing::unknown)
    GTEST_SKIP() << "no notification vouches for the directory here";
  // The same directory read afresh, its hash not made yet.
  reset_services();
  start("*.ZZZ", block);
  {
    fake_host fake;
    fake.fail_op = host_op::allocate;
    fake.fail_at_call = 1;
    fake.fail_from_then_on = true;
    scoped_host use(fake);
    EXPECT_EQ(entry_standing::unknown, directory_name_standing("a.tic"));
    EXPECT_GE(fake.count(host_op::allocate), 1);
  }
  EXPECT_EQ(entry_standing::regular, directory_name_standing("a.tic"));
}

TEST_F(SearchTest, SparseFileOfFiveGigabytesKeepsItsWholeSize) {
  put("BIG.ZIP", "");
  constexpr std::uint64_t five_gib = 5ull << 30;
  ASSERT_EQ(0, ::truncate(at("BIG.ZIP").c_str(), static_cast<off_t>(five_gib)));
  search_block block{};
  start("BIG.ZIP", block);
  ASSERT_EQ(0, return_code);
  EXPECT_EQ(five_gib, found_size(block));
  EXPECT_EQ(static_cast<std::uint32_t>(five_gib), get_u32(block.file_size));
  // A smaller match in the same block leaves no high bits behind.
  put("SMALL.ZIP", "abc");
  start("SMALL.ZIP", block);
  EXPECT_EQ(3u, found_size(block));
}

// ---------------------------------------------------------------------------
// Exactness and cost, with the change notification and with the fallback
// without it.

enum class change_signal {
  notification,
  no_notification,  // the host refuses the notification call
  no_watch,         // the host refuses to open the directory for it
  sigio_blocked,
  no_signal_mask,  // the host refuses to tell the blocked signals
  no_sigaction     // the host refuses the SIGIO action
};

struct signal_case {
  const char* name;
  change_signal signal;
};
void PrintTo(const signal_case& c, std::ostream* out) { *out << c.name; }

class ChangeSignalTest : public SearchTest, public testing::WithParamInterface<signal_case> {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    if (GetParam().signal == change_signal::no_notification) fail(host_op::fcntl);
    if (GetParam().signal == change_signal::no_watch) fail(host_op::open_directory);
    if (GetParam().signal == change_signal::sigio_blocked) block_sigio(SIG_BLOCK);
    if (GetParam().signal == change_signal::no_signal_mask) fail(host_op::sigprocmask);
    if (GetParam().signal == change_signal::no_sigaction) fail(host_op::sigaction);
  }
  void TearDown() override {
    if (GetParam().signal == change_signal::sigio_blocked) block_sigio(SIG_UNBLOCK);
  }
  // A run started with SIGIO blocked never hears the watch's signal.
  static void block_sigio(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    ::sigprocmask(how, &set, nullptr);
  }
  void fail(host_op op) {
    fake.fail_op = op;
    fake.fail_at_call = 1;
    fake.fail_from_then_on = true;
    fake.fail_errno = ENOSPC;
  }
  // Waits for the file system's coarse clock to move past the directory's
  // last change, as a real run's directory has; without the notification the index
  // counts as unverified until it has.
  void let_clock_pass() const {
    struct stat directory {};
    ASSERT_EQ(0, ::stat(work.c_str(), &directory));
    EXPECT_TRUE(eventually([&] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > directory.st_ctim.tv_sec ||
             (now.tv_sec == directory.st_ctim.tv_sec && now.tv_nsec > directory.st_ctim.tv_nsec);
    }));
  }

  // A directory of many archives: A0000.ZIP on, the i-th of i % 7 bytes.
  static constexpr int archives = 2000;
  static std::string archive(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "A%04d.ZIP", i);
    return std::string(name);
  }
  void put_archives() const {
    for (int i = 0; i < archives; ++i) put(archive(i), std::string(i % 7, 'a'));
  }

  fake_host fake;
  scoped_host use{fake};
};

TEST_P(ChangeSignalTest, ChangesBetweenLookupsAreSeen) {
  put("OLD.ZIP", "old");
  std::string found;
  EXPECT_EQ(-1, looked_up_size("NEW.ZIP"));
  EXPECT_EQ(-1, looked_up_size("*.ZQ"));
  put("NEW.ZIP", "0123456789");
  EXPECT_EQ(10, looked_up_size("NEW.ZIP"));
  EXPECT_EQ(10, looked_up_size("N*.ZIP"));
  put("NEW.ZIP", std::string(20, 'n'));
  outer.set_time("work/NEW.ZIP", 2001, 2, 3);
  search_block block{};
  start("NEW.ZIP", block);
  EXPECT_EQ(20u, found_size(block));
  EXPECT_EQ(2001, get_u16(block.year));
  std::filesystem::remove(at("NEW.ZIP"));
  EXPECT_EQ(-1, looked_up_size("NEW.ZIP"));
  EXPECT_EQ(-1, looked_up_size("N*.ZIP"));
  put("new.zip", "abc");
  EXPECT_EQ(3, looked_up_size("NEW.ZIP", &found));
  EXPECT_EQ("new.zip", found);
  std::filesystem::rename(at("new.zip"), at("OTHER.ZIP"));
  EXPECT_EQ(-1, looked_up_size("NEW.ZIP"));
  EXPECT_EQ(3, looked_up_size("OTHER.ZIP"));
  put("X.ZQ", "q");
  EXPECT_EQ(1, looked_up_size("*.ZQ"));
  std::filesystem::remove(at("OLD.ZIP"));
  std::filesystem::create_directory(at("OLD.ZIP"));
  EXPECT_EQ(-1, looked_up_size("OLD.ZIP"));
}

// Changes that follow each other within one tick of the file system's clock
// carry equal time stamps; each must still be seen.
TEST_P(ChangeSignalTest, RapidChangesAreAllSeen) {
  for (int i = 0; i < 300; ++i) {
    std::string name = "R" + std::to_string(i) + ".ZIP";
    SCOPED_TRACE(name);
    put(name, std::string(static_cast<std::size_t>(i), 'r'));
    ASSERT_EQ(i, looked_up_size(name));
    ASSERT_EQ(i, looked_up_size("R" + std::to_string(i) + ".*"));
    std::filesystem::remove(at(name));
    ASSERT_EQ(-1, looked_up_size(name));
  }
}

TEST_P(ChangeSignalTest, LookupsCostLinearDirectoryReads) {
  put_archives();
  let_clock_pass();
  for (int i = 0; i < archives; ++i) {
    SCOPED_TRACE(archive(i));
    ASSERT_EQ(i % 7, looked_up_size(archive(i)));
    ASSERT_EQ(-1, looked_up_size("*.QQQ"));
    if (i == archives / 2) {
      put("MIDDLE.ZIP", "middle");
      ASSERT_EQ(6, looked_up_size("middle.zip"));
      let_clock_pass();
    }
  }
  // Two scans of 2,001 names plus "." and "..": one at the start, one after
  // the file made in the middle.
  EXPECT_LE(fake.count(host_op::readdir), 3 * (archives + 4));
}

// A mailer writing during the run: a name made and one removed before every
// lookup. The directory is read again only as often as the lookups pay for
// (a scan of its 2,000 names every 1,000 lookups at most); every archive there
// throughout is still found with its size of the moment, one spelled in lower
// case included, and so is one made meanwhile under the name looked up.
TEST_P(ChangeSignalTest, LookupsWhileTheDirectoryKeepsChangingCostLinearReads) {
  put_archives();
  put("low.zip", "lower");
  ASSERT_EQ(0, looked_up_size(archive(0)));
  int reads_at_start = fake.count(host_op::readdir);
  for (int i = 0; i < archives; ++i) {
    SCOPED_TRACE(archive(i));
    put("M" + std::to_string(i) + ".TIC", "churn");
    if (i > 0) std::filesystem::remove(at("M" + std::to_string(i - 1) + ".TIC"));
    ASSERT_EQ(i % 7, looked_up_size(archive(i)));
    if (i % 100 == 0) {
      put(archive(i), std::string(i % 7 + 1, 'b'));
      ASSERT_EQ(i % 7 + 1, looked_up_size(archive(i)));
      ASSERT_EQ(5, looked_up_size("LOW.ZIP"));
      put("NEW" + std::to_string(i) + ".ZIP", "new");
      ASSERT_EQ(3, looked_up_size("NEW" + std::to_string(i) + ".ZIP"));
    }
  }
  // 2,060 lookups of a directory of about 2,040 names: at most three scans.
  EXPECT_LE(fake.count(host_op::readdir) - reads_at_start, 3 * (archives + 64));
}

// The name-only search of the ticket enumeration: a ticket gone, turned into
// a FIFO or a directory by its turn is passed over, a link is still followed,
// and the other result fields are zero.
TEST_P(ChangeSignalTest, NameSearchSkipsWhatIsNoLongerAFileByItsTurn) {
  std::set<std::string> names;
  for (char c = 'A'; c <= 'F'; ++c) names.insert(std::string(1, c) + ".TIC");
  for (const std::string& name : names) put(name, "ticket");
  let_clock_pass();
  std::vector<std::string> order = in_directory_order(work, names);
  search_block block{};
  start("*.TIC", block);
  ASSERT_EQ(0, return_code);
  ASSERT_EQ(order[0], name_of(block));
  std::filesystem::remove(at(order[1]));
  std::filesystem::remove(at(order[2]));
  ASSERT_EQ(0, ::mkfifo(at(order[2]).c_str(), 0644));
  std::filesystem::remove(at(order[3]));
  std::filesystem::create_directory(at(order[3]));
  std::filesystem::remove(at(order[4]));
  put("TARGET", "linked");
  std::filesystem::create_symlink("TARGET", at(order[4]));
  std::vector<std::string> seen;
  for (find_next_name(block); return_code == 0; find_next_name(block)) {
    seen.push_back(name_of(block));
    std::vector<std::uint8_t> rest = result_bytes(block);
    rest.erase(rest.begin() + 9, rest.begin() + 22);  // file_name, bytes 30 to 42
    EXPECT_EQ(std::vector<std::uint8_t>(rest.size(), 0), rest) << name_of(block);
  }
  EXPECT_EQ(search_no_more_files, return_code);
  EXPECT_EQ((std::vector<std::string>{order[4], order[5]}), seen);
}

// The listing's hidden file made beside the old listing changes nothing the
// index holds, and costs no re-read when the notification tells of nothing
// else; a change made just before it or just after it is still seen, and
// the named file is looked at through the hidden one.
TEST_P(ChangeSignalTest, OwnHiddenFileAloneCostsNoRereadOthersAreSeen) {
  put("A.TIC");
  put("PCBDIR", "old");
  const char* hidden = ".PCBDIR.h1dd3n";
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order == 0 ? "alone" : order == 1 ? "other change before" : "other change after");
    // Spelled in lower case, so that only an index that holds it finds it.
    const std::string other = "new" + std::to_string(order) + ".zip";
    ASSERT_EQ(-1, looked_up_size("NONE.ZIP"));
    int reads = fake.count(host_op::readdir);
    if (order == 1) put(other, "new");
    put(hidden, "hidden");
    note_own_file(hidden, "PCBDIR");
    if (order == 2) put(other, "new");
    EXPECT_EQ(6, looked_up_size("PCBDIR"));
    EXPECT_EQ(order == 0 ? -1 : 3, looked_up_size("NEW" + std::to_string(order) + ".ZIP"));
    if (order == 0 && GetParam().signal == change_signal::notification) {
      EXPECT_EQ(reads, fake.count(host_op::readdir));
    }
    end_own_file();
    std::filesystem::remove(at(hidden));
    EXPECT_EQ(3, looked_up_size("PCBDIR"));
  }
}

// The cache keeps copies of the own file's names: the caller's may change.
TEST_F(SearchTest, OwnFileNamesAreTheCachesCopies) {
  put("PCBDIR", "old");
  std::string hidden = ".PCBDIR.xyz789";
  std::string named = "PCBDIR";
  put(hidden, "hidden");
  note_own_file(hidden.c_str(), named.c_str());
  hidden.assign(hidden.size(), '-');
  named.assign(named.size(), '-');
  EXPECT_EQ(6, looked_up_size("PCBDIR"));
  end_own_file();
  EXPECT_EQ(3, looked_up_size("PCBDIR"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ChangeSignalTest,
                         testing::Values(signal_case{"Notification", change_signal::notification},
                                         signal_case{"NotificationRefused",
                                                     change_signal::no_notification},
                                         signal_case{"WatchRefused", change_signal::no_watch},
                                         signal_case{"SigioBlocked", change_signal::sigio_blocked},
                                         signal_case{"MaskRefused", change_signal::no_signal_mask},
                                         signal_case{"ActionRefused", change_signal::no_sigaction}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

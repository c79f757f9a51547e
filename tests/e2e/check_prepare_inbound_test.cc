// kestrel-check --prepare end to end on what real inbound directories hold:
// links, renamed and duplicated archives, and what must come of each in OUT.
#include "check_support.h"

namespace {

// The suffix is compared in upper case, so t.tic counts as well. More than 4 characters are
// required, so substr cannot start before the name and a bare ".TIC" is no ticket.
bool has_tic_extension(const std::string& name) {
  return name.size() > 4 && upper_case(name.substr(name.size() - 4)) == ".TIC";
}

// One inbound directory: its files ("-> target" makes a symbolic link), the
// options, and what must come of it in OUT.
struct inbound_case {
  // Ends the GoogleTest name of the case, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // The order matters for tickets: a later one gets a newer date, which decides between duplicates
  // that give no Size.
  file_list files;
  std::vector<std::string> options;
  // OUT's entries: name, and the inbound entry whose file it must be
  // ("" : it must not be there).
  std::vector<std::pair<std::string, std::string>> entries;
  // Compared as a whole after sorting, so an extra or missing line fails but the order does not
  // matter.
  std::vector<std::string> listing;  // PCBDIR's lines from kestrel in OUT, trimmed
  // Each must be found as a full line; an empty list checks nothing about the report.
  std::vector<std::string> notes;    // the report's prepared: lines and not-copied notes
};

// GoogleTest calls this to show a failing parameter by its name.
void PrintTo(const inbound_case& c, std::ostream* out) { *out << c.name; }

std::string sized_ticket(const std::string& name, const std::string& archive,
                         const std::string& desc = "A file") {
  return "File " + name + "\r\nDesc " + desc + "\r\nSize " + std::to_string(archive.size()) +
         "\r\nCrc " + hex8(crc32_of(archive)) + "\r\n";
}

const std::string foo = "the archive";  // 11 bytes

// The same length as foo on purpose: Size alone cannot tell them apart, so
// SameSizeOtherCrcNotTaken rests on the Crc.
const std::string other = "another one";  // 11 bytes, another CRC

std::vector<inbound_case> inbound_cases() {
  // The 11 is foo's length and the date is the one the test sets on archives; the description
  // starts at column 33, counted from 0.
  const std::string foo_line = "FOO.ZIP            11  03-03-94  A file";
  // Expected where no archive is found for the ticket: 999 and a zero date stand there even though
  // the ticket says Size 11.
  const std::string missing_line = "FOO.ZIP           999  00-00-00  A file";
  // In NamedByAnotherTicketNotTaken the Size and Crc do match, but U.TIC names FOO.ZI0, so T.TIC
  // may not claim it. In DuplicateKeepsTheOneThatMatches the older T1.TIC wins because its Size
  // and Crc fit FOO.ZIP. Some literals are split before an "e" because a hex escape would take
  // that letter as another digit.
  return {
      {"RenamedZi0",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"FOO.ZI0", foo}},
       {},
       {{"FOO.ZIP", "FOO.ZI0"}, {"FOO.ZI0", ""}},
       {foo_line},
       {"  prepared: archive found as FOO.ZI0 by its Size and Crc"}},
      {"RenamedWithANumber",
       {{"T.TIC", sized_ticket("foo.zip", foo)}, {"foo.zip.1", foo}},
       {},
       {{"foo.zip", "foo.zip.1"}},
       {"foo.zip            11  03-03-94  A file"},
       {"  prepared: archive found as foo.zip.1 by its Size and Crc"}},
      {"RenamedInAnotherCase",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"foo.zi0", foo}},
       {},
       {{"FOO.ZIP", "foo.zi0"}},
       {foo_line},
       {"  prepared: archive found as foo.zi0 by its Size and Crc"}},
      {"OtherCaseIsFoundByTheLookup",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"Foo.Zip", foo}},
       {},
       {{"Foo.Zip", "Foo.Zip"}, {"FOO.ZIP", ""}},
       {foo_line},
       {}},
      {"SameSizeOtherCrcNotTaken",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"FOO.ZI0", other}},
       {},
       {{"FOO.ZIP", ""}, {"FOO.ZI0", "FOO.ZI0"}},
       {missing_line},
       {}},
      {"NamedByAnotherTicketNotTaken",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)},
        {"U.TIC", "File FOO.ZI0\r\nDesc the other\r\n"},
        {"FOO.ZI0", foo}},
       {},
       {{"FOO.ZIP", ""}, {"FOO.ZI0", "FOO.ZI0"}},
       {missing_line, "FOO.ZI0            11  03-03-94  the other"},
       {}},
      {"DuplicateKeepsTheOneThatMatches",
       {{"T1.TIC", sized_ticket("FOO.ZIP", foo, "matching")},
        {"T2.TIC", sized_ticket("FOO.ZIP", other, "newer")},
        {"FOO.ZIP", foo}},
       {},
       {{"T1.TIC", "-"}, {"T2.TIC", ""}, {"FOO.ZIP", "FOO.ZIP"}},
       {"FOO.ZIP            11  03-03-94  matching"},
       {"  duplicate: T2.TIC: duplicate of T1.TIC: left out"}},
      {"DuplicateWithoutSizeKeepsTheNewest",
       {{"T1.TIC", "File FOO.ZIP\r\nDesc older\r\n"},
        {"T2.TIC", "File foo.zip\r\nDesc newer\r\n"},
        {"FOO.ZIP", foo}},
       {},
       {{"T1.TIC", ""}, {"T2.TIC", "-"}},
       {"foo.zip            11  03-03-94  newer"},
       {"  duplicate: T1.TIC: duplicate of T2.TIC: left out"}},
      {"SymbolicLinks",
       {{"T.TIC", "File LINK.ZIP\r\nDesc A file\r\n"},
        {"U.TIC", "File GONE.ZIP\r\nDesc gone\r\n"},
        {"FOO.ZIP", foo},
        {"LINK.ZIP", "-> FOO.ZIP"},
        {"GONE.ZIP", "-> NOWHERE.ZIP"}},
       {},
       {{"LINK.ZIP", "FOO.ZIP"}, {"GONE.ZIP", ""}},
       {"LINK.ZIP           11  03-03-94  A file", "GONE.ZIP          999  00-00-00  gone"},
       {}},
      {"CodePage437",
       {{"T.TIC",
         "File FOO.ZIP\r\nDesc Gr\xC3\xBC\xC3\x9F"
         "e aus M\xC3\xBCnchen\r\n"},
        {"FOO.ZIP", foo}},
       {"--code-page", "437"},
       {},
       {"FOO.ZIP            11  03-03-94  Gr\x81\xE1"
        "e aus M\x81nchen"},
       {"  prepared: Desc on line 2 converted from UTF-8 to code page 437"}},
      {"CodePageMissingCharacter",
       {{"T.TIC", "File FOO.ZIP\r\nDesc 5 \xE2\x82\xAC, caf\xC3\xA9\r\n"}, {"FOO.ZIP", foo}},
       {"--code-page=437"},
       {},
       {"FOO.ZIP            11  03-03-94  5 ?, caf\x82"},
       {"  prepared: Desc on line 2 converted from UTF-8 to code page 437; 1 character of the "
        "Desc on line 2 not in code page 437, written as ?"}},
      {"CodePageKeepsOtherBytes",
       {{"T.TIC", "File FOO.ZIP\r\nDesc caf\x82 \xB0\r\n"}, {"FOO.ZIP", foo}},
       {"--code-page", "866"},
       {},
       {"FOO.ZIP            11  03-03-94  caf\x82 \xB0"},
       {}},
      {"NoCodePageNoChange",
       {{"T.TIC",
         "File FOO.ZIP\r\nDesc Gr\xC3\xBC\xC3\x9F"
         "e aus M\xC3\xBCnchen\r\n"},
        {"FOO.ZIP", foo}},
       {},
       {{"T.TIC", "-"}},
       {"FOO.ZIP            11  03-03-94  Gr\xC3\xBC\xC3\x9F"
        "e aus M\xC3\xBCnchen"},
       {}},
  };
}

class CheckPrepareInbound : public testing::TestWithParam<inbound_case> {};

TEST_P(CheckPrepareInbound, OutHoldsWhatKestrelShouldList) {
  const inbound_case& c = GetParam();
  run_dir inbound, out;
  int day = 1;
  for (const auto& [name, bytes] : c.files) {
    // The target is what follows the 3-character mark and is relative to the inbound, so "->
    // FOO.ZIP" points to its neighbour. It need not exist, as with NOWHERE.ZIP. The continue keeps
    // put and set_time away from links.
    if (bytes.rfind("-> ", 0) == 0) {
      ASSERT_EQ(::symlink(bytes.substr(3).c_str(), inbound.at(name).c_str()), 0);
      continue;
    }
    inbound.put(name, bytes);
    // Tickets a day apart in the order given; archives on 3 March 1994.
    if (has_tic_extension(name))
      inbound.set_time(name, 2020, 1, day++);
    else
      inbound.set_time(name, 1994, 3, 3);
  }
  // Taken once all files and dates are set, so any later difference comes from the preparation.
  std::map<std::string, std::string> before = tree_of(inbound.work());
  std::vector<std::string> arguments{"--prepare", out.work()};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  run_result prepare = run_check(inbound, arguments);
  ASSERT_EQ(prepare.exit_status, 0) << prepare.errors;
  EXPECT_EQ(tree_of(inbound.work()), before) << "the inbound changed";
  // The second value has three meanings: empty for a name that must be absent, "-" for a regular
  // file whose origin is not compared, otherwise the inbound file that must share its inode.
  for (const auto& [name, from] : c.entries) {
    SCOPED_TRACE(name);
    struct stat copy {
    }, original{};
    if (from.empty()) {
      EXPECT_FALSE(out.exists(name));
      continue;
    }
    // lstat does not follow links, so a symbolic link left in OUT fails the regular-file check;
    // LINK.ZIP must be FOO.ZIP's own file.
    ASSERT_EQ(::lstat(out.at(name).c_str(), &copy), 0);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    if (from == "-") continue;  // a ticket written anew
    ASSERT_EQ(::stat(inbound.at(from).c_str(), &original), 0);
    // Holds only while both directories are on one file system, since a hard link cannot cross to
    // another.
    EXPECT_EQ(copy.st_ino, original.st_ino) << "not linked to " << from;
  }
  std::vector<std::string> listing = listing_of(out);
  for (std::string& line : listing) line = trimmed(line);
  std::sort(listing.begin(), listing.end());
  std::vector<std::string> wanted = c.listing;
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(listing, wanted);
  // The line breaks on both sides demand the whole line, so changes reported together must be
  // given as one note joined by "; ", as in CodePageMissingCharacter.
  for (const std::string& note : c.notes)
    EXPECT_NE(prepare.screen.find("\n" + note + "\n"), std::string::npos) << prepare.screen;
  // The prediction still holds in OUT.
  ::unlink(out.at("PCBDIR").c_str());
  // The listing from the run above is removed first, so this check starts without it.
  expect_prediction_matches_listing(out);
}

INSTANTIATE_TEST_SUITE_P(Inbounds, CheckPrepareInbound, testing::ValuesIn(inbound_cases()),
                         [](const testing::TestParamInfo<inbound_case>& info) {
                           // Names each test after its case instead of its index, so one can be
                           // picked with a filter.
                           return std::string(info.param.name);
                         });

}  // namespace

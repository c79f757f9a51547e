// End-to-end ticket scan: which line is the File line, whether the line after
// it is a Desc line, tickets that cannot be read, and the real tickets in
// tests/fixtures/real.
#include <string>

#include "e2e_support.h"

namespace {

// A listing record as the screen shows it: 79 characters and CR LF.
std::string record(std::string_view name, std::string_view size, std::string_view date,
                   std::string_view description) {
  return listing_record(name, size, date, description) + "\r\n";
}

// Expected wherever the line right after the File line is not a Desc line. It must stay above
// missing_foo, since constants at namespace scope in one source file are initialized in the order
// they are written.
const std::string default_desc = "No Desc line found in .TIC file.";
// The tests put only the ticket in the run directory, not FOO.ZIP itself, and the size and date
// expected for it are then 999 and 00-00-00.
const std::string missing_foo = record("FOO.ZIP", "999", "00-00-00", default_desc);
struct scan_case {
  const char* name;
  // The raw bytes of T.TIC. A std::string can hold the NUL that two of the tickets have in their
  // first four bytes.
  std::string ticket;
  std::string expected_entries;  // screen lines before the count line
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of a dump of the object's bytes.
void PrintTo(const scan_case& c, std::ostream* out) { *out << c.name; }

class TicketScanTest : public testing::TestWithParam<scan_case> {};

// Each case gets a fresh run directory with a single ticket, so the whole screen is known in
// advance: the expected entry or message, then the count line and banner.
TEST_P(TicketScanTest, Screen) {
  const scan_case& c = GetParam();
  run_dir dir;
  dir.put("T.TIC", c.ticket);
  run_result run = run_kestrel(dir);
  // The count is 1 for the not-found cases too, because it counts tickets and not the files
  // listed.
  EXPECT_TRUE(same_bytes(c.expected_entries + count_and_banner(1), run.screen));
  EXPECT_EQ(18, run.exit_status);
  EXPECT_EQ("", run.errors);
}

// The File line in CtrlZEndsTheTicket is a separate literal because a hex escape takes every hex
// digit that follows, so the F of File would join \x1A. The header cases pass the length 4 because
// their literal contains a NUL, where the constructor without a length would stop. In
// TabAfterFileKeyword the tab after four characters fills up to column 8, four blanks: one
// separates keyword and name, the other three stay in the name. BareFileAndDescLines shows that a
// Desc line without text still counts, giving an empty description and not the default one.
INSTANTIATE_TEST_SUITE_P(
    Tickets, TicketScanTest,
    testing::Values(
        scan_case{"DescRightAfterFile", "Area X\r\nFile FOO.ZIP\r\nDesc A file\r\n",
                  record("FOO.ZIP", "999", "00-00-00", "A file")},
        scan_case{"OtherLineBetweenFileAndDesc",
                  "File FOO.ZIP\r\nReplaces FOO.ZIP\r\nDesc A file\r\n", missing_foo},
        scan_case{"DescBeforeFile", "Desc A file\r\nFile FOO.ZIP\r\n", missing_foo},
        scan_case{"FileIsLastLine", "Area X\r\nFile FOO.ZIP\r\n", missing_foo},
        scan_case{"FileIsLastLineWithoutLineEnd", "Area X\r\nFile FOO.ZIP", missing_foo},
        scan_case{"KeywordCaseMatters", "file FOO.ZIP\r\nFILE FOO.ZIP\r\nFileX\r\nDesc x\r\n",
                  std::string(not_found_message)},
        scan_case{"LeadingBlankIsNotAFileLine", " File FOO.ZIP\r\nDesc x\r\n",
                  std::string(not_found_message)},
        scan_case{"EmptyTicket", "", std::string(not_found_message)},
        scan_case{"FirstOfTwoFileLinesCounts",
                  "File FOO.ZIP\r\nArea X\r\nFile BAR.ZIP\r\nDesc Bar\r\n", missing_foo},
        scan_case{"SecondFileLineFollowedByDesc",
                  "Area X\r\nFile FOO.ZIP\r\nDesc Foo\r\nFile BAR.ZIP\r\nDesc Bar\r\n",
                  record("FOO.ZIP", "999", "00-00-00", "Foo")},
        scan_case{"LfOnlyTicketIsOneRecord", "Area X\nFile FOO.ZIP\nDesc A file\n",
                  std::string(not_found_message)},
        scan_case{
            "LfOnlyTicketBeginningWithFile", "File FOO.ZIP\nDesc A file\n",
            record("FOO.ZIP Desc ", "999", "00-00-00", default_desc)},  // LF listed as a blank
        scan_case{"TabAfterFileKeyword", "File\tFOO.ZIP\r\nDesc A file\r\n",
                  record("   FOO.ZIP", "999", "00-00-00", "A file")},
        scan_case{"BareFileAndDescLines", "File\r\nDesc\r\n", record("", "999", "00-00-00", "")},
        scan_case{"CtrlZEndsTheTicket",
                  "Area X\r\n\x1A"
                  "File FOO.ZIP\r\nDesc x\r\n",
                  std::string(not_found_message)},
        scan_case{"HeaderOfFittingLengthIsSkipped",
                  std::string("T\x1A\x50\x00", 4) + "File FOO.ZIP\r\nDesc A file\r\n",
                  record("FOO.ZIP", "999", "00-00-00", "A file")},
        scan_case{"RefusedHeaderGivesNotFound",
                  std::string("X\x1A\x50\x00", 4) + "File FOO.ZIP\r\nDesc x\r\n",
                  std::string(not_found_message)}),
    [](const auto& info) { return std::string(info.param.name); });

// The real tickets, copied under 8.3 names. Only the project's own
// kestrel-replaces.tic has CR LF line ends; the others read as one 80-byte
// record that begins with another keyword, so they give the not-found message.
enum class line_ends { as_is, crlf, lf };  // what the run gets

// One fixture run with one form of line ends. The same file may appear in several rows, so that
// only the line ends account for a different result.
struct fixture_case {
  const char* name;
  const char* file;
  line_ends ends;
  std::string expected_entries;
  // All of PCBDIR: each entry ends in a lone CR, and \x1A closes the file. A ticket that gives no
  // entry leaves \x1A alone.
  std::string expected_listing;
};

void PrintTo(const fixture_case& c, std::ostream* out) { *out << c.name; }

class RealTicketTest : public testing::TestWithParam<fixture_case> {};

// Returns a copy of the ticket with the wanted line ends, and as_is copies every byte. The crlf
// form expects LF-only input: "a\nb" becomes "a\r\nb", but an existing CR LF would become CR CR
// LF.
std::string with_line_ends(const std::string& bytes, line_ends ends) {
  std::string out;
  for (char c : bytes) {
    // Drops every CR, including one that has no LF after it.
    if (ends == line_ends::lf && c == '\r') continue;
    if (ends == line_ends::crlf && c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_P(RealTicketTest, ScreenAndListing) {
  const fixture_case& c = GetParam();
  std::string bytes;
  // Stops here if the fixture cannot be read. An empty ticket also gives the not-found message, so
  // going on could make the rows that expect nf look right for the wrong reason.
  ASSERT_TRUE(read_fixture(c.file, bytes));
  run_dir dir;
  dir.put("R01.TIC", with_line_ends(bytes, c.ends));
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(c.expected_entries + count_and_banner(1), run.screen));
  // The screen and the listing are checked separately because a not-found message appears on the
  // screen but leaves no entry in PCBDIR.
  EXPECT_TRUE(same_bytes(c.expected_listing, dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
  EXPECT_EQ("", run.errors);
}

// Short form for the table below, already a std::string as expected_entries needs.
const std::string nf(not_found_message);

// The rows ending in CrLf and HobbynetCrLfFileIsLast repeat fixtures that give nf as they are.
// With CR LF their File line is found, which shows that the line ends alone caused the message.
// The names become part of the test names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealTicketTest,
    testing::Values(
        fixture_case{"ReplacesCrLf", "kestrel-replaces.tic", line_ends::as_is,
                     record("KTEST01.ZIP", "999", "00-00-00", default_desc),
                     "KTEST01.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A"},
        // The same ticket with its CRs lost in transit.
        fixture_case{"ReplacesLf", "kestrel-replaces.tic", line_ends::lf, nf, "\x1A"},
        fixture_case{"WwivFsxInfo", "wwiv-fsxinfo.tic", line_ends::as_is, nf, "\x1A"},
        fixture_case{"WwivHobbynet", "wwiv-HOBBYNET.tic", line_ends::as_is, nf, "\x1A"},
        fixture_case{"WwivSample", "wwiv-sample.tic", line_ends::as_is, nf, "\x1A"},
        fixture_case{"GoldenApod", "golden-AP200111.tic", line_ends::as_is, nf, "\x1A"},
        fixture_case{"BinktermSample", "binkterm-sample.tic", line_ends::as_is, nf, "\x1A"},
        fixture_case{"BinktermSampleV2", "binkterm-sample_v2.tic", line_ends::as_is, nf, "\x1A"},
        fixture_case{"BinktermNewArea", "binkterm-new_area.tic", line_ends::as_is, nf, "\x1A"},
        fixture_case{"BinktermRecipe", "binkterm-proposal-recipe.tic", line_ends::as_is, nf,
                     "\x1A"},
        fixture_case{"GoldenApodCrLf", "golden-AP200111.tic", line_ends::crlf,
                     record("AP200111.ZIP", "999", "00-00-00", default_desc),
                     "AP200111.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A"},
        fixture_case{"BinktermSampleCrLf", "binkterm-sample.tic", line_ends::crlf,
                     record("sample.txt", "999", "00-00-00", "Sample test file for TIC processing"),
                     "sample.txt\t  999  00-00-00  Sample test file for TIC processing\r\x1A"},
        fixture_case{"HobbynetCrLfFileIsLast", "wwiv-HOBBYNET.tic", line_ends::crlf,
                     record("HOBBYNET.ZIP", "999", "00-00-00", default_desc),
                     "HOBBYNET.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Ten tickets in one run, of which only the first has CR LF line ends and gives an entry. The
// checks hold in whatever order the run takes the tickets.
TEST(RealTickets, AllTogetherCountEveryTicket) {
  const std::pair<const char*, line_ends> files[] = {
      {"kestrel-replaces.tic", line_ends::as_is},
      {"kestrel-replaces.tic", line_ends::lf},
      {"wwiv-fsxinfo.tic", line_ends::as_is},
      {"wwiv-HOBBYNET.tic", line_ends::as_is},
      {"wwiv-sample.tic", line_ends::as_is},
      {"golden-AP200111.tic", line_ends::as_is},
      {"binkterm-sample.tic", line_ends::as_is},
      {"binkterm-sample_v2.tic", line_ends::as_is},
      {"binkterm-new_area.tic", line_ends::as_is},
      {"binkterm-proposal-recipe.tic", line_ends::as_is}};
  run_dir dir;
  int n = 0;
  for (const auto& [file, ends] : files) {
    std::string bytes;
    ASSERT_TRUE(read_fixture(file, bytes));
    ++n;
    // Gives R01.TIC to R09.TIC, then R10.TIC. Numbering keeps the two forms of
    // kestrel-replaces.tic apart, which would otherwise share a name.
    dir.put(std::string(n < 10 ? "R0" : "R") + std::to_string(n) + ".TIC",
            with_line_ends(bytes, ends));
  }
  run_result run = run_kestrel(dir);
  // Compares only the tail of the screen, as the entry may stand anywhere among the nine messages
  // before it.
  EXPECT_TRUE(same_bytes(count_and_banner(10),
                         run.screen.substr(run.screen.size() - count_and_banner(10).size())));
  // One entry, nine not-found messages and the tail must add up to the whole screen, so a missing
  // or extra message shows in the length without fixing the order.
  EXPECT_EQ(record("KTEST01.ZIP", "999", "00-00-00", default_desc).size() +
                9 * not_found_message.size() + count_and_banner(10).size(),
            run.screen.size());
  // Nine tickets add nothing to the listing, so its content is the same as for the first ticket
  // alone.
  EXPECT_TRUE(same_bytes("KTEST01.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A",
                         dir.get("PCBDIR")));
  // Tickets without a usable File line do not change the exit status.
  EXPECT_EQ(18, run.exit_status);
}

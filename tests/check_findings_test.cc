// kestrel-check's findings, one table: for each finding code and reason the
// exact message, and the boundary on each side of it (a 12- and a
// 13-character name, a description that just fits and one character more,
// CR LF, LF and CR line ends). Each case is one ticket T.TIC, with the
// archives FOO.ZIP (5 bytes) and SAMPLE.ZIP (3 bytes) beside it.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
#include "crc_workers.h"
#include "diagnose.h"
#include "directory_search.h"
#include "host_calls.h"
#include "report_tickets.h"
#include "scratch_dir.h"
#include "services_state.h"
#include "walk.h"

namespace {

// One finding as a case predicts it, in the five fields the tests compare. A walk's findings are
// copied into this form before the comparison, so anything else a finding may carry is not tested
// here.
struct expected_finding {
  std::string code;
  std::string reason;
  // Lines count from 1. Findings about the ticket as a whole, such as the reasons "absent",
  // "empty" and "unreadable", have 0.
  int line;
  // The second line a finding refers to, or 0. What it means depends on the code: for
  // desc-not-next it is the File line, for extra-desc the Desc line that was listed, for
  // ldesc-ignored the last LDesc line not listed. TwoLDescs therefore has 3 and 4, while OneLDesc
  // has 3 twice.
  int other_line;
  std::string message;
};

// Vector equality, and so EXPECT_EQ on two lists of findings, is built on this operator. A field
// added to the struct must be added here and in PrintTo as well, or a difference in it passes
// unnoticed or cannot be seen in the failure.
bool operator==(const expected_finding& a, const expected_finding& b) {
  return a.code == b.code && a.reason == b.reason && a.line == b.line &&
         a.other_line == b.other_line && a.message == b.message;
}

// GoogleTest finds this function by argument-dependent lookup and uses it when a comparison fails;
// without it a finding would be shown as raw bytes. The output has the shape of a table entry, but
// the strings are not escaped, so quotes inside a message appear bare.
void PrintTo(const expected_finding& f, std::ostream* out) {
  *out << "{\"" << f.code << "\", \"" << f.reason << "\", " << f.line << ", " << f.other_line
       << ", \"" << f.message << "\"}";
}

// One row of a table: the ticket to write and what the walk must say about it. Rows are
// aggregates, so the order of the fields is the order of the values in every row of both tables.
struct findings_case {
  const char* name;
  std::string ticket;  // the bytes of T.TIC
  // The complete list in the order of the report, not a selection. An empty list is a claim of its
  // own: the ticket must have no finding at all, which is how the "just fits" side of a boundary
  // is tested.
  std::vector<expected_finding> findings;
  // The default lets a row end after its findings. An empty list means that the listing is not
  // compared, not that it must be empty; the rows for tickets without an entry leave it out.
  std::vector<std::string> lines = {};  // the predicted listing lines, when given
};

// The name alone identifies a row. The ticket's bytes include control characters and the lists are
// long, so printing the whole parameter would bury the failure.
void PrintTo(const findings_case& c, std::ostream* out) { *out << c.name; }

// Walks a scratch directory holding the case's ticket and the two archives,
// as kestrel-check does with --no-crc.
ticket_report walk_case(const findings_case& c) {
  // Made first because in is built on its path. Locals are destroyed in reverse order, so dir
  // outlives in.
  scratch_dir dir;
  dir.put("T.TIC", c.ticket);
  // The five bytes are what the tables count on: the size column shows 5, "Size 5" agrees and
  // "Size 6" gives size-mismatch.
  dir.put("FOO.ZIP", "12345");
  dir.put("SAMPLE.ZIP", "abc");
  // The listing shows this date as 03-03-94. Setting it by hand keeps the predicted lines the same
  // on whatever day the test runs.
  dir.set_time("FOO.ZIP", 1994, 3, 3);
  dir.set_time("SAMPLE.ZIP", 2005, 7, 1);
  scoped_cwd in(dir.path());
  // Services keep state across calls, such as the open files and the spare buffer of text_file.cc,
  // and cases may share one process. The reset before the walk clears what an earlier test left;
  // the one after it leaves nothing for the next. The report is read after that second reset, so
  // it must not depend on the services' state.
  reset_services();
  check_options options;
  options.crc = false;
  check_report report = walk_directory(options);
  // With CRCs switched off there is nothing to hand over, so the table is empty. The rows expect
  // only findings that come from the ticket's text, the names and the sizes.
  diagnose(report, crc_table{});
  reset_services();
  std::vector<ticket_report> tickets = report_tickets(report);
  // A fatal ASSERT can only be used in a function that returns void, so this check lets the
  // function go on. The return below therefore tests for an empty list itself, as front() on one
  // would be undefined.
  EXPECT_EQ(1u, tickets.size());
  return tickets.empty() ? ticket_report{} : tickets.front();
}

// The fixture holds nothing; it exists so that one test body can be instantiated over two tables,
// findings_cases and reading_cases.
class FindingsTest : public testing::TestWithParam<findings_case> {};

// Runs one row: writes its ticket, walks the directory, brings the findings into the predicted
// form and compares. Only the ticket's own findings are looked at. SAMPLE.ZIP, which no row names,
// may well be a matter for the directory's findings, and those do not reach this test.
TEST_P(FindingsTest, MessagesAndBoundaries) {
  const findings_case& c = GetParam();
  ticket_report ticket = walk_case(c);
  std::vector<expected_finding> found;
  for (const finding& f : ticket.findings)
    found.push_back({f.code, f.reason, f.line, f.other_line, f.message});
  EXPECT_EQ(c.findings, found);
  if (!c.lines.empty()) {
    // Lines are compared with their trailing blanks and continuation lines. In TextToPosition80
    // the 5 characters of "Desc " and 75 of text fill the 80-byte record: 45 go on the entry's
    // line and 30 on the continuation. One character more lies past the record and gives desc-cut,
    // with the listing unchanged.
    EXPECT_EQ(c.lines, ticket.lines);
  }
}

// Each message stands whole on a line of its own, as the report prints it.
// clang-format off
const findings_case findings_cases[] = {
    {"NameOf12Characters",
     "File ABCDEFGH.ZIP\r\nDesc twelve\r\n",
     {{"archive-missing", "", 1, 0,
       R"(The archive "ABCDEFGH.ZIP" named on line 1 is not in the directory; the entry shows size 999 and date 00-00-00. Fetch the archive again, or delete the ticket.)"}},
     {"ABCDEFGH.ZIP      999  00-00-00  twelve                                        "}},
    {"NameOf13Characters",
     "File ABCDEFGHI.ZIP\r\nDesc thirteen\r\n",
     {{"archive-missing", "", 1, 0,
       R"(The archive "ABCDEFGHI.ZIP" named on line 1 is not in the directory; the entry shows size 999 and date 00-00-00. Fetch the archive again, or delete the ticket.)"},
      {"name-cut", "long-name", 1, 0,
       R"(The name "ABCDEFGHI.ZIP" on line 1 has 13 characters; the name column shows "ABCDEFGHI.ZIP" and the lookup uses "ABCDEFGHI.ZIP". Rename the archive, and its File line, to an 8.3 name.)"}},
     {"ABCDEFGHI.ZIP     999  00-00-00  thirteen                                      "}},
    {"TextAfterTheNameColumn",
     "File FOO.ZIP      X\r\nDesc d\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  d                                             "}},
    {"TextInTheNameColumn",
     "File FOO.ZIP     X\r\nDesc d\r\n",
     {{"name-cut", "trailing-text", 1, 0,
       R"(Text after the name on line 1 shows in the name column: "FOO.ZIP     X". --prepare drops the text after the name.)"}},
     {"FOO.ZIP     X       5  03-03-94  d                                             "}},
    {"DescriptionJustFits",
     "File FOO.ZIP\r\nDesc dddddddddddddddddddddddddddddddddddddddddddde\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  dddddddddddddddddddddddddddddddddddddddddddde "}},
    {"DescriptionOneMore",
     "File FOO.ZIP\r\nDesc ddddddddddddddddddddddddddddddddddddddddddddef\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  dddddddddddddddddddddddddddddddddddddddddddde ",
      "                               | f                                             "}},
    {"ContinuationJustFits",
     "File FOO.ZIP\r\nDesc a yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  a                                             ",
      "                               | yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy "}},
    {"ContinuationOneMore",
     "File FOO.ZIP\r\nDesc a yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\r\n",
     {{"desc-cut", "", 2, 0,
       R"(1 character of the description on line 2 is not listed: 1 past the continuation line ("y").)"}},
     {"FOO.ZIP             5  03-03-94  a                                             ",
      "                               | yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy "}},
    {"TextToPosition80",
     "File FOO.ZIP\r\nDesc "
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx ",
      "                               | xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                "}},
    {"TextToPosition81",
     "File FOO.ZIP\r\nDesc "
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n",
     {{"desc-cut", "", 2, 0,
       R"(1 character of the description on line 2 is not listed: 1 past position 80 of the line, where the record ends.)"}},
     {"FOO.ZIP             5  03-03-94  xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx ",
      "                               | xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                "}},
    {"TabToPosition73",
     "File FOO.ZIP\r\nDesc "
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\tz\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx ",
      "                               | xxxxxxxxxxxxxxxxxxxxx z                       "}},
    {"TabToPosition81",
     "File FOO.ZIP\r\nDesc "
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\tz\r\n",
     {{"desc-cut", "", 2, 0,
       R"(1 character of the description on line 2 is not listed: 1 past position 80 of the line, where the record ends.)"}},
     {"FOO.ZIP             5  03-03-94  xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx ",
      "                               | xxxxxxxxxxxxxxxxxxxxxx                        "}},
    {"ControlByteAtCharacter3",
     "File FOO.ZIP\r\nDesc ab\x01"
     "c\x7F"
     "\r\n",
     {{"control-bytes", "", 2, 0,
       R"(The description on line 2 holds 2 control bytes (the first, 01h, at its character 3); they reach the listing and redirected output as they are; a terminal shows them as glyphs and acts on colour only.)"}}},
    {"ControlByteAtCharacter1",
     "File FOO.ZIP\r\nDesc \x1B"
     "\r\n",
     {{"control-bytes", "", 2, 0,
       R"(The description on line 2 holds 1 control byte (the first, 1Bh, at its character 1); they reach the listing and redirected output as they are; a terminal shows them as glyphs and acts on colour only.)"}}},
    {"LineBreaksListedAsBlanks",
     "File FOO.ZIP\r\nDesc a\nb\x0B"
     "c\x0C"
     "d\x07\r\n",
     {{"control-bytes", "", 2, 0,
       R"(The description on line 2 holds 4 control bytes (the first, 0Ah, at its character 2); LF, VT and FF are written as blanks in the listing, on the screen and in redirected output, so that they add no line; the others reach the listing and redirected output as they are; a terminal shows them as glyphs and acts on colour only.)"}},
     {"FOO.ZIP             5  03-03-94  a b c d\x07"
      "                                      "}},
    {"OnlyLineBreaks",
     "File FOO.ZIP\r\nDesc first\nFAKE.ZIP    12345  01-01-99  injected\r\n",
     {{"control-bytes", "", 2, 0,
       R"(The description on line 2 holds 1 control byte (the first, 0Ah, at its character 6); LF, VT and FF are written as blanks in the listing, on the screen and in redirected output, so that they add no line.)"}},
     {"FOO.ZIP             5  03-03-94  first FAKE.ZIP    12345  01-01-99  injected   "}},
    {"CrLf",
     "Area X\r\nFile FOO.ZIP\r\nDesc d\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  d                                             "}},
    {"CrOnly",
     "Area X\rFile FOO.ZIP\rDesc d\r",
     {},
     {"FOO.ZIP             5  03-03-94  d                                             "}},
    {"LfOnly",
     "Area X\nFile FOO.ZIP\nDesc d\n",
     {{"no-file-line", "lf-only", 2, 0,
       R"(The lines end with LF and no CR, so the whole ticket reads as one line that does not begin with "File " (line 2 reads "File FOO.ZIP"); it has no entry. --prepare lists it with its Desc.)"}}},
    {"LfBeforeTheFileLine",
     "Area X\r\nOrigin 1\nFile FOO.ZIP\r\nDesc d\r\n",
     {{"no-file-line", "lf-only", 3, 0,
       R"(Line 3 is a File line, but the line before it ends with LF and no CR, so it is read as part of that line; the ticket has no entry. --prepare lists it with its Desc.)"}}},
    {"FileLeadingBlank",
     "Area X\r\n File FOO.ZIP\r\nDesc d\r\n",
     {{"no-file-line", "leading-blank", 2, 0,
       R"(The File line, line 2, begins with a blank (" File FOO.ZIP"); only "File " at the start of a line is read, so the ticket has no entry. --prepare lists it with its Desc.)"}}},
    {"FileOtherCase",
     "Area X\r\nFILE FOO.ZIP\r\nDesc d\r\n",
     {{"no-file-line", "other-case", 2, 0,
       R"(Line 2 writes the keyword in another letter case ("FILE FOO.ZIP"); only "File " in this case is read, so the ticket has no entry. --prepare lists it with its Desc.)"}}},
    {"FileTabbed",
     "Area X\r\nFile\tFOO.ZIP\r\nDesc d\r\n",
     {{"archive-missing", "tab-separator", 2, 0,
       R"(The File line (line 2) has a TAB after "File", which kestrel reads as blanks, so it looks up no name; the entry shows size 999 and date 00-00-00. --prepare lists it with its archive.)"}},
     {"   FOO.ZIP        999  00-00-00  d                                             "}},
    {"FileAbsentCrOnly",
     "Area X\rDesc d\r",
     {{"no-file-line", "absent", 0, 0,
       R"(No line begins with "File ", so the ticket has no entry. Fetch it again, or delete it.)"}}},
    {"FileAbsent",
     "Area X\r\nDesc d\r\n",
     {{"no-file-line", "absent", 0, 0,
       R"(No line begins with "File ", so the ticket has no entry. Fetch it again, or delete it.)"}}},
    {"Empty",
     "",
     {{"no-file-line", "empty", 0, 0,
       R"(The ticket is empty, so it has no entry. Fetch it again, or delete it.)"}}},
    {"DescLeadingBlank",
     "File FOO.ZIP\r\n Desc d\r\n",
     {{"desc-not-next", "leading-blank", 2, 1,
       R"(A Desc line exists (line 2) but not right after the File line (line 1): it begins with a blank (" Desc d"); so the default description is listed. --prepare lists it with its Desc.)"}},
     {"FOO.ZIP             5  03-03-94  No Desc line found in .TIC file.              "}},
    {"DescLeadingBlankOneLineDown",
     "File FOO.ZIP\r\nArea X\r\n Desc d\r\n",
     {{"desc-not-next", "not-next", 3, 1,
       R"(A Desc line exists (line 3) but not right after the File line (line 1): line 2 comes between them ("Area X"); so the default description is listed. --prepare lists it with its Desc.)"}},
     {"FOO.ZIP             5  03-03-94  No Desc line found in .TIC file.              "}},
    {"DescOtherCase",
     "File FOO.ZIP\r\nDESC d\r\n",
     {{"desc-not-next", "other-case", 2, 1,
       R"(A Desc line exists (line 2) but not right after the File line (line 1): it writes the keyword in another letter case ("DESC d"); so the default description is listed. --prepare lists it with its Desc.)"}},
     {"FOO.ZIP             5  03-03-94  No Desc line found in .TIC file.              "}},
    {"DescTabbed",
     "File FOO.ZIP\r\nDesc\td\r\n",
     {},
     {"FOO.ZIP             5  03-03-94     d                                          "}},
    {"DescBeforeFile",
     "Desc d\r\nFile FOO.ZIP\r\n",
     {{"desc-not-next", "before-file", 1, 2,
       R"(A Desc line exists (line 1) but not right after the File line (line 2): it comes before the File line; so the default description is listed. --prepare lists it with its Desc.)"}},
     {"FOO.ZIP             5  03-03-94  No Desc line found in .TIC file.              "}},
    {"DescNotNext",
     "File FOO.ZIP\r\nArea X\r\nDesc d\r\n",
     {{"desc-not-next", "not-next", 3, 1,
       R"(A Desc line exists (line 3) but not right after the File line (line 1): line 2 comes between them ("Area X"); so the default description is listed. --prepare lists it with its Desc.)"}},
     {"FOO.ZIP             5  03-03-94  No Desc line found in .TIC file.              "}},
    {"DescAfterLf",
     "File FOO.ZIP\nDesc d\r\n",
     {{"desc-not-next", "lf-only", 2, 1,
       R"(A Desc line exists (line 2) but not right after the File line (line 1): it follows an LF without CR, so it is read as part of the File line; so the default description is listed. --prepare lists it with its Desc.)"},
      {"archive-missing", "", 1, 0,
       R"(The archive "FOO.ZIP\x0ADesc" named on line 1 is not in the directory; the entry shows size 999 and date 00-00-00. Fetch the archive again, or delete the ticket.)"}},
     {"FOO.ZIP Desc      999  00-00-00  No Desc line found in .TIC file.              "}},
    {"ExtraDesc",
     "File FOO.ZIP\r\nDesc a\r\nDesc b\r\n",
     {{"extra-desc", "", 3, 2,
       R"(The Desc line on line 3 is not listed: only the line right after the File line is taken.)"}},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
    {"OneLDesc",
     "File FOO.ZIP\r\nDesc a\r\nLDesc b\r\n",
     {{"ldesc-ignored", "", 3, 3,
       R"(LDesc line 3 is not listed: the listing takes one Desc line.)"}},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
    {"TwoLDescs",
     "File FOO.ZIP\r\nDesc a\r\nLDesc b\r\nLDesc c\r\n",
     {{"ldesc-ignored", "", 3, 4,
       R"(LDesc lines 3, 4 are not listed: the listing takes one Desc line.)"}},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
    {"LDescTakenAsDescNotIgnored",
     "File FOO.ZIP\r\nDesc Long one\r\nLDesc  Long one\r\nLDesc two\r\n",
     {{"ldesc-ignored", "", 4, 4,
       R"(LDesc line 4 is not listed: the listing takes one Desc line.)"}},
     {"FOO.ZIP             5  03-03-94  Long one                                      "}},
    {"LDescWithoutDesc",
     "File FOO.ZIP\r\nLDesc Long one\r\n",
     {{"ldesc-ignored", "", 2, 2,
       R"(LDesc line 2 is not listed: the listing takes one Desc line. --prepare lists the first as its Desc.)"}},
     {"FOO.ZIP             5  03-03-94  No Desc line found in .TIC file.              "}},
    {"NoArchiveName",
     "File \r\nDesc a\r\n",
     {{"archive-missing", "no-name", 1, 0,
       R"(The File line (line 1) names no archive; the entry shows size 999 and date 00-00-00. Write the archive's name after "File ".)"}},
     {"                  999  00-00-00  a                                             "}},
    {"ArchiveMissing",
     "File BAR.ZIP\r\nDesc a\r\n",
     {{"archive-missing", "", 1, 0,
       R"(The archive "BAR.ZIP" named on line 1 is not in the directory; the entry shows size 999 and date 00-00-00. Fetch the archive again, or delete the ticket.)"}},
     {"BAR.ZIP           999  00-00-00  a                                             "}},
    {"SizeAgrees",
     "File FOO.ZIP\r\nDesc a\r\nSize 5\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
    {"SizeDiffers",
     "File FOO.ZIP\r\nDesc a\r\nSize 6\r\n",
     {{"size-mismatch", "", 3, 0,
       R"(Line 3 gives the size 6, but FOO.ZIP holds 5 bytes. Fetch the archive again, or delete the ticket.)"}},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
    // Size and Crc read as the preparation reads them: after blanks, and
    // only a number alone.
    {"SizeAfterABlankDiffers",
     "File FOO.ZIP\r\nDesc a\r\n Size 999\r\n",
     {{"size-mismatch", "", 3, 0,
       R"(Line 3 gives the size 999, but FOO.ZIP holds 5 bytes. Fetch the archive again, or delete the ticket.)"}},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
    {"SizeNotANumberAlone",
     "File FOO.ZIP\r\nDesc a\r\nSize 6kB\r\n",
     {},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Codes, FindingsTest, testing::ValuesIn(findings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record header for records of length: "t", Ctrl-Z, the length in 16
// bits. It is no line: the lines after it are checked as any others.
std::string record_header(unsigned char length) {
  // For length 80 the bytes are 74h 1Ah 50h 00h, which header_of reads low byte first as 80, so
  // the data starts at byte 4. For 79 the header does not fit and the file is refused. The zero
  // high byte is added as a char, since as a C string it would add nothing; lengths above 255
  // cannot be expressed.
  return std::string("t\x1A", 2) + static_cast<char>(length) + '\0';
}

// What kestrel reads otherwise than an editor shows it: a keyword alone on
// a line that ends with LF only, and a record header.
const findings_case reading_cases[] = {
    {"FileAloneEndedByLf",
     "Area X\r\nFile\nFOO.ZIP\r\nDesc d\r\n",
     {{"no-file-line", "lf-only", 2, 0,
       R"(Line 2 ("File") ends with LF and no CR, so the line after it is read as part of it and it is not read as the File line; the ticket has no entry. Put the archive's name on the File line itself.)"}}},
    {"DescAloneEndedByLf",
     "File FOO.ZIP\r\nDesc\nA file\r\n",
     {{"desc-not-next", "lf-only", 2, 1,
       R"(A Desc line exists (line 2) but not right after the File line (line 1): it ends with LF and no CR, so the line after it is read as part of it; so the default description is listed. Put the description on the Desc line itself.)"}},
     {"FOO.ZIP             5  03-03-94  No Desc line found in .TIC file.              "}},
    {"RecordHeaderThenSizeDiffers",
     record_header(80) + "File FOO.ZIP\r\nDesc a\r\nSize 6\r\n",
     {{"size-mismatch", "", 3, 0,
       R"(Line 3 gives the size 6, but FOO.ZIP holds 5 bytes. Fetch the archive again, or delete the ticket.)"}},
     {"FOO.ZIP             5  03-03-94  a                                             "}},
    {"RecordHeaderOfAnotherLength",
     record_header(79) + "File FOO.ZIP\r\n",
     {{"no-file-line", "unreadable", 0, 0,
       R"(The ticket could not be read, so it has no entry. Make it readable, or fetch it again.)"}}},
};

// A second instantiation of the same test body. The prefix keeps its tests apart from those of
// Codes, and the row's name becomes the last part of the test's name, so names must be unique
// within a table and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Reading, FindingsTest, testing::ValuesIn(reading_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The report of a directory holding one good ticket, its archive and the
// given files, walked and diagnosed as kestrel-check does.
check_report report_beside_one_ticket(
    const std::vector<std::pair<std::string, std::string>>& files) {
  // T.TIC and FOO.ZIP match each other and should add nothing to the directory's findings, so what
  // a test finds there comes from the files it passed in.
  scratch_dir dir;
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc a\r\n");
  dir.put("FOO.ZIP", "12345");
  // Names are written exactly as given. The case with foo.zip beside FOO.ZIP needs a file system
  // that tells upper and lower case apart; elsewhere the two would be one file.
  for (const auto& [name, bytes] : files) dir.put(name, bytes);
  scoped_cwd in(dir.path());
  reset_services();
  // The options keep their defaults here, unlike in walk_case, which turns crc off. The table
  // given to diagnose is empty all the same, yet callers expect a renamed archive to be recognised
  // by its Size and Crc, so that match must not depend on a table filled by the caller.
  check_report report = walk_directory(check_options{});
  diagnose(report, crc_table{});
  reset_services();
  // The callers read the report after dir and in have been destroyed, so its texts have to be
  // complete by now and not need the files any more.
  return report;
}

// Directory entries beside one good ticket: a name that ends in .TIC in any
// case, even one that is nothing else, is a ticket kestrel never reads; any
// other file no ticket names is an orphan.
TEST(DirectoryFindingsTest, TicketNamesKestrelNeverReads) {
  // One file name and the single directory finding it must cause.
  struct name_case {
    const char* name;
    const char* code;
    const char* reason;
    const char* message;
  };
  // The names stand on both sides of two boundaries. ".TIC" has no base name and "NINECHARS" has
  // nine characters where eight are allowed, so both are tickets of a wrong form. "TIC" lacks the
  // dot and "A.TICK" has a letter too many, so neither ends in .TIC and both are plain orphans.
  const name_case cases[] = {
      {".TIC", "skipped-name", "not-8.3",
       R"(".TIC" is never read: its name is not of the 8.3 form; rename it to one (up to 8 characters, a dot, 3).)"},
      {".tic", "skipped-name", "not-8.3",
       R"(".tic" is never read: its name is not of the 8.3 form; rename it to one (up to 8 characters, a dot, 3).)"},
      {"NINECHARS.TIC", "skipped-name", "not-8.3",
       R"("NINECHARS.TIC" is never read: its name is not of the 8.3 form; rename it to one (up to 8 characters, a dot, 3).)"},
      {"TIC", "orphan-archive", "",
       R"("TIC" is named by no ticket, so it is not listed. Fetch its ticket, or delete it.)"},
      {"A.TICK", "orphan-archive", "",
       R"("A.TICK" is named by no ticket, so it is not listed. Fetch its ticket, or delete it.)"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file holds the same single byte, so the different findings can only come from the
    // names.
    check_report report = report_beside_one_ticket({{c.name, "x"}});
    // Fatal, because front() below needs an element. Exactly one also shows that the good ticket
    // and its archive caused no finding, and that a file is not reported under two codes.
    ASSERT_EQ(1u, report.directory_findings.size());
    const finding& found = report.directory_findings.front();
    EXPECT_EQ(c.code, found.code);
    EXPECT_EQ(c.reason, found.reason);
    EXPECT_EQ(c.message, found.message);
  }
}

// Files that kestrel's own lookups treat otherwise than a plain orphan: each
// finding says what kestrel does with the file and what the sysop can do.
TEST(DirectoryFindingsTest, WhatKestrelMakesOfAFileNoTicketFinds) {
  // Like name_case, but with several files for each case, as some findings need a second ticket,
  // X.TIC, that fails to find its archive.
  struct file_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* code;
    const char* reason;
    std::string message;              // "" for a name found by either spelling
    std::string ticket_message = "";  // the archive-missing finding of X.TIC, when given
  };
  // Each case rests on one fact. The hidden listing is what a run leaves when it stops before the
  // close that would rename it. The long name is cut to 13 characters, "averylongfile", which
  // matches no file. 352441C2 is the CRC-32 of "abc", so with Size 3 the contents of renamed.zi0
  // identify it as GONE.ZIP although the names have nothing in common.
  const file_case cases[] = {
      {"KilledRunsHiddenListing",
       {{".PCBDIR.mfxERp", "half a listing"}},
       "listing-leftover",
       "",
       R"(".PCBDIR.mfxERp" is the hidden file of a kestrel run that was stopped before it ended (or of a run still going): kestrel never lists or reads it, and PCBDIR is whole. Delete it once no kestrel runs here.)"},
      {"NameCutByTheTicket",
       {{"X.TIC", "File averylongfilename.zip\r\nDesc long\r\n"}, {"averylongfilename.zip", "x"}},
       "archive-unread",
       "long-name",
       R"("averylongfilename.zip" is named on line 1 of X.TIC, but kestrel cuts the name and looks up "averylongfile", so it is not listed. Rename it, and its File line, to an 8.3 name.)",
       R"(The archive "averylongfile" named on line 1 is not in the directory; the entry shows size 999 and date 00-00-00. "averylongfilename.zip" is there under the whole name: rename it, and the File line, to an 8.3 name.)"},
      {"RenamedFoundBySizeAndCrc",
       {{"X.TIC", "File GONE.ZIP\r\nDesc r\r\nSize 3\r\nCrc 352441C2\r\n"}, {"renamed.zi0", "abc"}},
       "archive-renamed",
       "",
       R"("renamed.zi0" has the Size and Crc that X.TIC gives for "GONE.ZIP"; kestrel does not list it under this name. --prepare links it as "GONE.ZIP"; or rename it so.)",
       R"(The archive "GONE.ZIP" named on line 1 is not in the directory; the entry shows size 999 and date 00-00-00. "renamed.zi0" has its Size and Crc: --prepare links it under this name; or rename it so.)"},
      {"OtherSpellingOfAListedName", {{"foo.zip", "1234"}}, "archive-same-name", "", ""},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    check_report report = report_beside_one_ticket(c.files);
    // Holds for the cases with X.TIC too: its archive-missing finding belongs to the ticket and is
    // not counted among the directory's.
    ASSERT_EQ(1u, report.directory_findings.size());
    const finding& found = report.directory_findings.front();
    EXPECT_EQ(c.code, found.code);
    EXPECT_EQ(c.reason, found.reason);
    std::string expected = c.message;
    // Only the case with two spellings has no fixed text, as its message depends on which of them
    // the lookup met first. The text is then built from the report itself.
    if (expected.empty()) {
      // Either spelling may come first in directory order; the listed one is
      // the one the lookup found.
      const std::string listed = report_tickets(report).front().archive_name;
      // T.TIC is the only ticket in this case, so the first ticket is the right one to ask. If the
      // lookup found "foo.zip", the message must call "FOO.ZIP" the one never listed, and the
      // other way round.
      const std::string other = listed == "FOO.ZIP" ? "foo.zip" : "FOO.ZIP";
      expected = "\"" + other + "\" and \"" + listed + "\" are one name to kestrel: it lists \"" +
                 listed + "\", the first in directory order, for T.TIC, and never \"" + other +
                 "\". Delete or rename one of them.";
    }
    EXPECT_EQ(expected, found.message);
    // Cases without a ticket_message pass no X.TIC, so there is no second ticket to look at.
    if (c.ticket_message.empty()) continue;
    for (const ticket_report& ticket : report_tickets(report))
      if (ticket.name == "X.TIC") {
        ASSERT_FALSE(ticket.findings.empty());
        // Only the first finding is compared, since others may follow it: in NameOf13Characters a
        // long name gives name-cut after archive-missing.
        EXPECT_EQ(c.ticket_message, ticket.findings.front().message);
      }
  }
}

// A ticket whose archive is there both under the whole name it gives and
// under another name of its Size and Crc: its finding points to one file,
// whole, and the directory's findings name both.
TEST(DirectoryFindingsTest, OnePointerForATicketWhoseArchiveIsThereTwice) {
  // Both ways to the archive are open at once. The whole name on the File line exists as a file,
  // but holds one byte and so cannot match Size 3; renamed.zi0 holds "abc", which matches both
  // Size and Crc.
  check_report report = report_beside_one_ticket(
      {{"X.TIC", "File averylongfilename.zip\r\nDesc long\r\nSize 3\r\nCrc 352441C2\r\n"},
       {"averylongfilename.zip", "x"},
       {"renamed.zi0", "abc"}});
  std::vector<std::string> codes;
  for (const finding& f : report.directory_findings) codes.push_back(f.code);
  // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between the two strings would split the macro's argument. Codes are enough here, as the
  // messages are tested in the table of the test before.
  EXPECT_EQ(codes, (std::vector<std::string>{"archive-unread", "archive-renamed"}));
  for (const ticket_report& ticket : report_tickets(report)) {
    if (ticket.name != "X.TIC") continue;
    ASSERT_FALSE(ticket.findings.empty());
    // The file under the whole name wins over the one that matches by Size and Crc, and
    // renamed.zi0 is not mentioned. The comparison is with the full text, so a second pointer
    // added to the message would fail.
    EXPECT_EQ(ticket.findings.front().message,
              R"(The archive "averylongfile" named on line 1 is not in the directory; the entry )"
              R"(shows size 999 and date 00-00-00. "averylongfilename.zip" is there under the )"
              R"(whole name: rename it, and the File line, to an 8.3 name.)");
  }
}

}  // namespace

namespace {

// A host out of descriptors for every thread but the one that made it, as
// when the CRC readers meet the process's limit on open files.
struct starved_readers : host_layer {
  // The base is constructed before the member real, so calls through this layer have to wait until
  // construction is done.
  starved_readers() : host_layer(real) {}
  int open(const char* path, int flags, mode_t mode) override {
    // Compares the thread that is calling now with the one that built the object. Other threads
    // fail on every open, not just on some, so no archive can be read by a reader and the fallback
    // has to serve all of them.
    if (std::this_thread::get_id() != caller) {
      // Fails in the way open(2) does at the process's limit: -1 with errno set. errno belongs to
      // each thread, so readers failing at the same time do not disturb one another or the caller.
      errno = EMFILE;
      return -1;
    }
    return inner_.open(path, flags, mode);
  }
  posix_host real;
  // Set by the thread that constructs the object, which must therefore be the one that calls
  // read_all. It is const, so the readers can compare with it at the same time without a lock.
  const std::thread::id caller = std::this_thread::get_id();
};

// An archive a reader cannot open for want of descriptors is read by the
// calling thread once the readers are done: every CRC is known, none is
// called unreadable.
TEST(CrcReaders, ArchivesAReaderCannotOpenAreReadByTheCaller) {
  scratch_dir dir;
  std::vector<std::string> names;
  // Forty files give four readers several each. Counting from 100 keeps the names at one width,
  // A100.ZIP to A139.ZIP. File i holds i + 1 copies of a letter, so no two have the same contents
  // and a CRC stored under the wrong name would show: A100 holds "a", A126 holds 27 times "a".
  for (int i = 0; i < 40; ++i) {
    names.push_back("A" + std::to_string(100 + i) + ".ZIP");
    dir.put(names.back(),
            std::string(static_cast<std::size_t>(i + 1), static_cast<char>('a' + i % 26)));
  }
  scoped_cwd in(dir.path());
  // Two tables over the same names: alone is read under the ordinary host and supplies the wanted
  // values, starved is read under the failing one.
  crc_table alone, starved;
  // The names go in before the reading, as read_all is given none and works on what the table
  // holds.
  for (const std::string& name : names) {
    alone.add(name);
    starved.add(name);
  }
  alone.read_all(1);
  {
    // Made by the thread that calls read_all, so that this thread's opens still succeed. It is
    // declared before fake and so outlives it, and the inner block ends both before the results
    // are compared.
    starved_readers short_of_descriptors;
    scoped_host fake(short_of_descriptors);
    starved.read_all(4);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // crc_of can lack a value in two ways, by a null pointer or by an empty optional. Both are
    // ruled out before the double dereference below, and for wanted as well as got, so that two
    // missing CRCs cannot pass as equal.
    const std::optional<std::uint32_t>* wanted = alone.crc_of(name);
    const std::optional<std::uint32_t>* got = starved.crc_of(name);
    ASSERT_TRUE(wanted != nullptr && wanted->has_value());
    ASSERT_TRUE(got != nullptr && got->has_value());
    EXPECT_EQ(**got, **wanted);
  }
}

// The findings that wait for the whole directory go where the ticket's own
// would have put them: a CRC mismatch where its line stands, before the
// findings made after it, and duplicate-archive last.
TEST(DirectoryFindingsTest, LateFindingsTakeTheirPlaces) {
  scratch_dir dir;
  // Made to give three findings. "trailing" starts at the ninth character after "File " and so
  // shows in the name column, giving name-cut. The Crc line differs from CBF53A1C, the CRC-32 of
  // "12345". Writing the same ticket twice makes the archive a duplicate.
  const char* ticket = "File FOO.ZIP trailing\r\nDesc a\r\nCrc 00000000\r\n";
  dir.put("A.TIC", ticket);
  dir.put("B.TIC", ticket);
  dir.put("FOO.ZIP", "12345");
  scoped_cwd in(dir.path());
  reset_services();
  check_report report = walk_directory(check_options{});
  // Here the table is filled by hand, unlike in the other directory tests. The name is relative,
  // so the reading has to happen while in keeps the scratch directory current, and before
  // diagnose, which takes the table over; crcs is not used after the move.
  crc_table crcs;
  crcs.add("FOO.ZIP");
  crcs.read_all(2);
  diagnose(report, std::move(crcs));
  reset_services();
  std::vector<ticket_report> tickets = report_tickets(report);
  ASSERT_EQ(tickets.size(), 2u);
  for (const ticket_report& t : tickets) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> codes;
    for (const finding& f : t.findings) codes.push_back(f.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"crc-mismatch", "name-cut", "duplicate-archive"}));
    // The check of the codes above does not stop the test; this one does, so that the indexes 0
    // and 2 below are within the list.
    ASSERT_EQ(t.findings.size(), 3u);
    EXPECT_EQ(t.findings[0].message,
              "Line 3 gives the CRC 00000000, but the archive's CRC-32 is CBF53A1C. Fetch the "
              "archive again, or delete the ticket.");
    // Each ticket must name the other one, whichever order the two are reported in. The
    // std::string around the choice is needed because two character pointers cannot be joined with
    // +.
    EXPECT_EQ(t.findings[2].message,
              "The archive FOO.ZIP is also named by " +
                  std::string(t.name == "A.TIC" ? "B.TIC" : "A.TIC") +
                  ", so it is listed 2 times. --prepare keeps the one ticket whose Size and Crc "
                  "match it, else the newest.");
  }
  // Two tickets with three findings each. FOO.ZIP is named by both, so no orphan finding of the
  // directory adds to the six.
  EXPECT_EQ(finding_count(report), 6u);
  // The totals by code must add up to the same six, which shows that the findings placed late were
  // counted, and counted once.
  EXPECT_EQ(report.codes, (std::map<std::string, std::size_t>{
                              {"crc-mismatch", 2}, {"duplicate-archive", 2}, {"name-cut", 2}}));
}

}  // namespace

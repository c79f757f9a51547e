// End-to-end listing entries: the archive columns (name, size, date or the
// stand-by values) and the description with its wrapping, compared on the
// screen and in PCBDIR byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"

namespace {

// Builds the second screen line of a wrapped entry. The bar falls in column 32, after 31 blanks,
// so the text starts in column 34.
std::string continuation(std::string_view description) {
  std::string line(31, ' ');
  line += "| ";
  line += description;
  // Pads a short text with blanks to 79 columns, but would also cut without warning a text of more
  // than 46 characters, since 33 columns are already taken.
  line.resize(79, ' ');
  return line;
}

// Joins full-width records into the whole expected screen. The count is passed separately because
// it counts entries, not records: a wrapped entry gives two records and still counts as one.
std::string screen_of(std::initializer_list<std::string> records, int count) {
  std::string screen;
  for (const std::string& r : records) screen += r + "\r\n";
  return screen + count_and_banner(count);
}

struct archive_file {
  const char* name;
  // Wide enough for the 5 GiB case, which overflows a 32-bit integer.
  long long size;
  int year, month, day;
};

struct archive_case {
  const char* name;
  // Archives created before the run. An empty list leaves the ticket's name without a match, so
  // the stand-by size 999 and date 00-00-00 are expected.
  std::vector<archive_file> files;
  // The complete ticket line, keyword included, so that a case can also give the keyword with no
  // name after it.
  const char* file_line;
  std::string expected_record;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of a dump of the struct.
void PrintTo(const archive_case& c, std::ostream* out) { *out << c.name; }

class ArchiveColumnsTest : public testing::TestWithParam<archive_case> {};

TEST_P(ArchiveColumnsTest, ScreenLine) {
  const archive_case& c = GetParam();
  run_dir dir;
  dir.put("T.TIC", std::string(c.file_line) + "\r\nDesc A file\r\n");
  for (const archive_file& f : c.files) {
    int fd = ::open(dir.at(f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    // Sets the length without writing any data, so on a file system with sparse files even the 5
    // GiB archive takes almost no disk space.
    ASSERT_EQ(0, ::ftruncate(fd, f.size));
    ::close(fd);
    // Must come after the file is created and resized, because both update the modification time
    // that the date column is compared with.
    dir.set_time(f.name, f.year, f.month, f.day);
  }
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(screen_of({c.expected_record}, 1), run.screen));
  EXPECT_EQ(18, run.exit_status);
}

const std::vector<archive_file> foo_1994 = {{"FOO.ZIP", 12345, 1994, 3, 3}};

// The size column keeps the last seven digits: 12345678 shows as 2345678, and 5 GiB, 5368709120
// bytes, as 8709120. The name column shows the ticket's own text, cut to 13 characters, even when
// a wildcard or another letter case found the archive. Names with a path or drive are listed with
// the stand-by values although FOO.ZIP exists. Years show their last two digits, so 2000 becomes
// 00.
INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveColumnsTest,
    testing::Values(archive_case{"Present", foo_1994, "File FOO.ZIP",
                                 listing_record("FOO.ZIP", "12345", "03-03-94", "A file")},
                    archive_case{"LeapDay2000",
                                 {{"FOO.ZIP", 1, 2000, 2, 29}},
                                 "File FOO.ZIP",
                                 listing_record("FOO.ZIP", "1", "02-29-00", "A file")},
                    archive_case{"Year2005",
                                 {{"FOO.ZIP", 77, 2005, 11, 9}},
                                 "File FOO.ZIP",
                                 listing_record("FOO.ZIP", "77", "11-09-05", "A file")},
                    archive_case{"Missing",
                                 {},
                                 "File FOO.ZIP",
                                 listing_record("FOO.ZIP", "999", "00-00-00", "A file")},
                    archive_case{"ZeroBytes",
                                 {{"FOO.ZIP", 0, 1994, 3, 3}},
                                 "File FOO.ZIP",
                                 listing_record("FOO.ZIP", "0", "03-03-94", "A file")},
                    archive_case{"EightDigitSizeLosesLeadingDigit",
                                 {{"FOO.ZIP", 12345678, 1994, 3, 3}},
                                 "File FOO.ZIP",
                                 listing_record("FOO.ZIP", "2345678", "03-03-94", "A file")},
                    archive_case{"FiveGibibyteSparseFile",
                                 {{"BIG.ZIP", 5LL << 30, 2021, 6, 30}},
                                 "File BIG.ZIP",
                                 listing_record("BIG.ZIP", "8709120", "06-30-21", "A file")},
                    archive_case{"LowerCaseNameFindsUpperCaseArchive", foo_1994, "File foo.zip",
                                 listing_record("foo.zip", "12345", "03-03-94", "A file")},
                    archive_case{"TrailingTextShowsInNameColumn", foo_1994, "File FOO.ZIP 1234",
                                 listing_record("FOO.ZIP 1234", "12345", "03-03-94", "A file")},
                    archive_case{"WildcardTakesFirstMatch", foo_1994, "File *.ZIP",
                                 listing_record("*.ZIP", "12345", "03-03-94", "A file")},
                    archive_case{"NameLongerThanThirteenIsCut",
                                 {{"VERYLONG.ZIP", 5, 1994, 3, 3}},
                                 "File VERYLONGNAME.ZIP",
                                 listing_record("VERYLONGNAME.", "999", "00-00-00", "A file")},
                    archive_case{"ParentDirectoryNameMatchesNothing", foo_1994, "File ../FOO.ZIP",
                                 listing_record("../FOO.ZIP", "999", "00-00-00", "A file")},
                    archive_case{"AbsoluteNameMatchesNothing", foo_1994, "File /etc/passwd",
                                 listing_record("/etc/passwd", "999", "00-00-00", "A file")},
                    archive_case{"DriveNameMatchesNothing", foo_1994, "File C:FOO.ZIP",
                                 listing_record("C:FOO.ZIP", "999", "00-00-00", "A file")},
                    archive_case{"BackslashNameMatchesNothing", foo_1994, "File .\\FOO.ZIP",
                                 listing_record(".\\FOO.ZIP", "999", "00-00-00", "A file")},
                    archive_case{"BareFileLineHasEmptyName", foo_1994, "File",
                                 listing_record("", "999", "00-00-00", "A file")}),
    [](const auto& info) { return std::string(info.param.name); });

struct wrap_case {
  const char* name;
  std::string description;  // the text after "Desc "
  std::string main_part;
  std::string continued;  // empty: no continuation line
};

void PrintTo(const wrap_case& c, std::ostream* out) { *out << c.name; }

class DescriptionWrapTest : public testing::TestWithParam<wrap_case> {};

// No archive is created here, so the name, size and date columns stay constant and only the
// description varies between cases.
TEST_P(DescriptionWrapTest, MainAndContinuationLines) {
  const wrap_case& c = GetParam();
  run_dir dir;
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc " + c.description + "\r\n");
  run_result run = run_kestrel(dir);
  std::string main_line = listing_record("FOO.ZIP", "999", "00-00-00", c.main_part);
  // The entry count stays 1 on both branches, as a continuation line belongs to the same entry.
  if (c.continued.empty())
    EXPECT_TRUE(same_bytes(screen_of({main_line}, 1), run.screen));
  else
    EXPECT_TRUE(same_bytes(screen_of({main_line, continuation(c.continued)}, 1), run.screen));
}

// Cycles through the alphabet so that a character lost or doubled at a cut shows up, which a run
// of one letter could hide. With 'a', position 45 holds 't', as 45 % 26 is 19.
std::string letters(char from, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>(from + i % 26);
  return text;
}

// Trailing blanks are dropped first, and up to 45 characters then stay on one line. Longer text is
// cut after the last blank among the first 45, or at 45 when there is none: 39 letters, a blank
// and 6 letters split into 40 and 6. Only one blank stays before the cut, so a second one opens
// the continuation, which itself holds at most 45 characters. The ticket line counts only up to
// position 80, "Desc " included, which leaves 75 characters: 70 y, a blank and 4 of the 10 z.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, DescriptionWrapTest,
    testing::Values(
        wrap_case{"FortyFiveStayOnOneLine", std::string(40, 'a') + " bbbb",
                  std::string(40, 'a') + " bbbb", ""},
        wrap_case{"FortySixCutAfterLastBlank", std::string(39, 'a') + " " + "bcdefg",
                  std::string(39, 'a') + " ", "bcdefg"},
        wrap_case{"BlankAtFortyFour", std::string(44, 'a') + " ccc", std::string(44, 'a') + " ",
                  "ccc"},
        wrap_case{"BlanksAtFortyFourAndFortyFive", std::string(44, 'a') + "  ddd",
                  std::string(44, 'a') + " ", " ddd"},
        wrap_case{"SeventyFiveWithBlankAtTen", letters('a', 10) + " " + letters('A', 64),
                  letters('a', 10) + " ", letters('A', 45)},
        wrap_case{"EmptyDescription", "", "", ""},
        wrap_case{"OnlyBlanks", std::string(70, ' '), "", ""},
        wrap_case{"NoBlankAtAll", letters('a', 60), letters('a', 45), letters('a', 60).substr(45)},
        wrap_case{"TrailingBlanksDoNotCount", std::string(45, 'x') + std::string(30, ' '),
                  std::string(45, 'x'), ""},
        wrap_case{"TextPastPositionEightyIsCut", std::string(70, 'y') + " zzzzzzzzzz",
                  std::string(45, 'y'), std::string(25, 'y') + " zzzz"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(Listing, ContinuationLineBytesInPcbdir) {
  run_dir dir;
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc " + std::string(40, 'a') + " rest of the text\r\n");
  dir.put("FOO.ZIP", std::string(1234, 'z'));
  dir.set_time("FOO.ZIP", 1993, 1, 2);
  run_result run = run_kestrel(dir);
  // In PCBDIR, runs of blanks that reach a tab stop of 8 become tabs. The name ends at column 7,
  // so one blank leads to 8, the tab to 16 and another blank to 17, where the size starts. Three
  // tabs and 7 blanks make up the 31 columns before the bar. Blanks at the end of a line are
  // dropped, and the last line ends in a carriage return and 0x1A, with no line feed.
  EXPECT_TRUE(same_bytes("FOO.ZIP \t 1234  01-02-93  " + std::string(40, 'a') +
                             "\r\n\t\t\t       | rest of the text\r\x1A",
                         dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
}

// Uses the same name, size and date as the test above, but the apostrophe in the description keeps
// the line free of tabs: the 10 blanks between name and size are written out.
TEST(Listing, QuotesKeepEveryBlank) {
  run_dir dir;
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc Bob's file\r\n");
  dir.put("FOO.ZIP", std::string(1234, 'z'));
  dir.set_time("FOO.ZIP", 1993, 1, 2);
  run_kestrel(dir);
  EXPECT_TRUE(same_bytes("FOO.ZIP          1234  01-02-93  Bob's file\r\x1A", dir.get("PCBDIR")));
}

// End-to-end ticket scan: which line is the File line, whether the line after
// it is a Desc line, tickets that cannot be read, and the real tickets of the
// shared fixtures.
#include <sys/stat.h>

#include <string>

#include "e2e_support.h"

namespace {

// A listing record as the screen shows it: 79 characters and CR LF.
std::string record(std::string_view name, std::string_view size, std::string_view date,
                   std::string_view description) {
  return listing_record(name, size, date, description) + "\r\n";
}

const std::string default_desc = "No Desc line found in .TIC file.";
const std::string missing_foo = record("FOO.ZIP", "999", "00-00-00", default_desc);
constexpr std::string_view not_found_message =
    " \r\nArchive file name not found in .TIC file.\r\n \r\n";

std::string count_and_banner(std::string_view count) {
  return " \r\n" + std::string(count) + " .TIC files processed.\r\n" + std::string(banner_lines);
}

struct scan_case {
  const char* name;
  std::string ticket;
  std::string expected_entries;  // screen lines before the count line
};

void PrintTo(const scan_case& c, std::ostream* out) { *out << c.name; }

class TicketScanTest : public testing::TestWithParam<scan_case> {};

TEST_P(TicketScanTest, Screen) {
  const scan_case& c = GetParam();
  run_dir dir;
  dir.put("T.TIC", c.ticket);
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(c.expected_entries + count_and_banner("0001"), run.screen));
  EXPECT_EQ(18, run.exit_status);
  EXPECT_EQ("", run.errors);
}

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
        scan_case{"LfOnlyTicketBeginningWithFile", "File FOO.ZIP\nDesc A file\n",
                  record("FOO.ZIP\nDesc ", "999", "00-00-00", default_desc)},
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

// The real tickets, copied under 8.3 names. Only one of them has CR LF line
// ends; the others read as one 80-byte record that begins with another
// keyword, so they give the not-found message.
struct fixture_case {
  const char* name;
  const char* file;
  bool crlf;  // converted to CR LF line ends before the run
  std::string expected_entries;
  std::string expected_listing;
};

void PrintTo(const fixture_case& c, std::ostream* out) { *out << c.name; }

// The real tickets sit in the shared folder beside the checkout.
bool fixtures_present() {
  struct stat result {};
  return ::stat(KESTREL_FIXTURES, &result) == 0 && S_ISDIR(result.st_mode);
}

class RealTicketTest : public testing::TestWithParam<fixture_case> {};

std::string with_crlf(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_P(RealTicketTest, ScreenAndListing) {
  const fixture_case& c = GetParam();
  if (!fixtures_present()) GTEST_SKIP() << "no fixtures at " << KESTREL_FIXTURES;
  std::string bytes = slurp(std::string(KESTREL_FIXTURES) + "/" + c.file);
  ASSERT_FALSE(bytes.empty()) << "fixture missing: " << c.file;
  run_dir dir;
  dir.put("R01.TIC", c.crlf ? with_crlf(bytes) : bytes);
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(c.expected_entries + count_and_banner("0001"), run.screen));
  EXPECT_TRUE(same_bytes(c.expected_listing, dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
  EXPECT_EQ("", run.errors);
}

const std::string nf(not_found_message);

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealTicketTest,
    testing::Values(
        fixture_case{"MysticCrLf", "mysticirc-zip-PX50650A.TIC", false,
                     record("AP260418.ZIP", "999", "00-00-00", default_desc),
                     "AP260418.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A"},
        fixture_case{"MysticLf", "mysticirc-PX50650A.TIC", false, nf, "\x1A"},
        fixture_case{"WwivFsxInfo", "wwiv-fsxinfo.tic", false, nf, "\x1A"},
        fixture_case{"WwivHobbynet", "wwiv-HOBBYNET.tic", false, nf, "\x1A"},
        fixture_case{"WwivSample", "wwiv-sample.tic", false, nf, "\x1A"},
        fixture_case{"GoldenApod", "golden-AP200111.tic", false, nf, "\x1A"},
        fixture_case{"BinktermSample", "binkterm-sample.tic", false, nf, "\x1A"},
        fixture_case{"BinktermSampleV2", "binkterm-sample_v2.tic", false, nf, "\x1A"},
        fixture_case{"BinktermNewArea", "binkterm-new_area.tic", false, nf, "\x1A"},
        fixture_case{"BinktermRecipe", "binkterm-proposal-recipe.tic", false, nf, "\x1A"},
        fixture_case{"GoldenApodCrLf", "golden-AP200111.tic", true,
                     record("AP200111.ZIP", "999", "00-00-00", default_desc),
                     "AP200111.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A"},
        fixture_case{"BinktermSampleCrLf", "binkterm-sample.tic", true,
                     record("sample.txt", "999", "00-00-00", "Sample test file for TIC processing"),
                     "sample.txt\t  999  00-00-00  Sample test file for TIC processing\r\x1A"},
        fixture_case{"HobbynetCrLfFileIsLast", "wwiv-HOBBYNET.tic", true,
                     record("HOBBYNET.ZIP", "999", "00-00-00", default_desc),
                     "HOBBYNET.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(RealTickets, AllTogetherCountEveryTicket) {
  const char* files[] = {
      "mysticirc-zip-PX50650A.TIC",  "mysticirc-PX50650A.TIC", "wwiv-fsxinfo.tic",
      "wwiv-HOBBYNET.tic",           "wwiv-sample.tic",        "golden-AP200111.tic",
      "binkterm-sample.tic",         "binkterm-sample_v2.tic", "binkterm-new_area.tic",
      "binkterm-proposal-recipe.tic"};
  if (!fixtures_present()) GTEST_SKIP() << "no fixtures at " << KESTREL_FIXTURES;
  run_dir dir;
  int n = 0;
  for (const char* f : files) {
    std::string bytes = slurp(std::string(KESTREL_FIXTURES) + "/" + f);
    ASSERT_FALSE(bytes.empty()) << f;
    ++n;
    dir.put(std::string(n < 10 ? "R0" : "R") + std::to_string(n) + ".TIC", bytes);
  }
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(count_and_banner("0010"),
                         run.screen.substr(run.screen.size() - count_and_banner("0010").size())));
  EXPECT_EQ(record("AP260418.ZIP", "999", "00-00-00", default_desc).size() +
                9 * not_found_message.size() + count_and_banner("0010").size(),
            run.screen.size());
  EXPECT_TRUE(same_bytes("AP260418.ZIP\t  999  00-00-00  No Desc line found in .TIC file.\r\x1A",
                         dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
}

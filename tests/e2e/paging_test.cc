// End-to-end paging: the prompt after every 23 listing lines of the run,
// with standard input redirected from lines or from an empty file.
#include <string>

#include "e2e_support.h"

namespace {

const std::string entry_line = [] {
  std::string line = "FOO.ZIP           999  00-00-00  A file";
  line.resize(79, ' ');
  return line + "\r\n";
}();
constexpr std::string_view prompt = "Press <ENTER> to continue.\r\n";

void put_tickets(const run_dir& dir, int count) {
  for (int i = 0; i < count; ++i)
    dir.put("T" + std::to_string(i) + ".TIC", "File FOO.ZIP\r\nDesc A file\r\n");
}

std::string pages(int lines) {
  std::string screen;
  for (int i = 1; i <= lines; ++i) {
    screen += entry_line;
    if (i % 23 == 0) screen += prompt;
  }
  return screen;
}

std::string count_and_banner(int count) {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", count);
  return " \r\n" + std::string(number) + " .TIC files processed.\r\n" + std::string(banner_lines);
}

struct paging_case {
  const char* name;
  int lines;
  const char* keyboard;
};

void PrintTo(const paging_case& c, std::ostream* out) { *out << c.name; }

class PagingTest : public testing::TestWithParam<paging_case> {};

TEST_P(PagingTest, PromptAfterEvery23Lines) {
  const paging_case& c = GetParam();
  run_dir dir;
  put_tickets(dir, c.lines);
  run_options options;
  options.keyboard = c.keyboard;
  run_result run = run_kestrel(dir, options);
  EXPECT_TRUE(same_bytes(pages(c.lines) + count_and_banner(c.lines), run.screen));
  EXPECT_EQ(18, run.exit_status);
}

INSTANTIATE_TEST_SUITE_P(Lines, PagingTest,
                         testing::Values(paging_case{"TwentyTwoNeverPause", 22, ""},
                                         paging_case{"TwentyThreePauseOnce", 23, "\r\n"},
                                         paging_case{"FortySixPauseTwice", 46, "\r\n\r\n"},
                                         paging_case{"FortySixFromAnEmptyFile", 46, ""},
                                         paging_case{"TypedTextIsNotEchoedFromAFile", 46,
                                                     "yes\r\nno\r\n"},
                                         paging_case{"SeventyFromCrOnlyLines", 70, "\r\r\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(Paging, NotFoundMessagesDoNotAdvanceTheCount) {
  run_dir dir;
  put_tickets(dir, 22);
  for (int i = 0; i < 5; ++i) dir.put("E" + std::to_string(i) + ".TIC", "Area X\r\n");
  run_options options;
  options.stdin_dev_null = true;
  run_result run = run_kestrel(dir, options);
  EXPECT_EQ(std::string::npos, run.screen.find("Press <ENTER>"));
  EXPECT_EQ(18, run.exit_status);
}

TEST(Paging, MainAndContinuationLinesBothCount) {
  run_dir dir;
  // 12 tickets of two lines each: the pause falls after the 23rd line, a
  // main line, before its continuation.
  for (int i = 0; i < 12; ++i)
    dir.put("T" + std::to_string(i) + ".TIC",
            "File FOO.ZIP\r\nDesc " + std::string(44, 'a') + " tail\r\n");
  run_options options;
  options.stdin_dev_null = true;
  run_result run = run_kestrel(dir, options);
  std::string main_line = "FOO.ZIP           999  00-00-00  " + std::string(44, 'a') + " ";
  main_line.resize(79, ' ');
  std::string cont_line = std::string(31, ' ') + "| tail";
  cont_line.resize(79, ' ');
  std::string expected;
  for (int i = 1; i <= 24; ++i) {
    expected += (i % 2 == 1 ? main_line : cont_line) + "\r\n";
    if (i % 23 == 0) expected += prompt;
  }
  EXPECT_TRUE(same_bytes(expected + count_and_banner(12), run.screen));
}

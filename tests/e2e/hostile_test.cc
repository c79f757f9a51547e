// End-to-end runs over hostile input: ticket files come from remote senders,
// so every byte of them, and the names in the directory they land in, are
// outside input. Each run has standard input from /dev/null and standard
// output and error in files, so no pause waits; each must end within 60
// seconds with exit status 18 and leave PCBDIR exactly as the rules make it.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "e2e_support.h"

namespace {

constexpr int time_limit_seconds = 60;
constexpr int no_more_files = 18;

run_options hostile_options() {
  run_options options;
  options.stdin_dev_null = true;
  options.time_limit_seconds = time_limit_seconds;
  return options;
}

// The run ended by itself, within the time limit, with the no-more-files code.
void expect_clean_end(const run_result& run) {
  EXPECT_FALSE(run.timed_out) << "no end within " << time_limit_seconds << " seconds";
  EXPECT_EQ(no_more_files, run.exit_status);
  EXPECT_EQ("", run.errors);
}

// Writes size bytes of one ticket line without holding them all in memory,
// so the test's own footprint stays that of a small ticket.
void put_long_line(const std::string& path, const std::string& start, std::size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  std::fwrite(start.data(), 1, start.size(), out);
  std::string chunk(1 << 16, 'x');
  for (std::size_t written = start.size(); written < size;) {
    std::size_t take = std::min(chunk.size(), size - written);
    ASSERT_EQ(take, std::fwrite(chunk.data(), 1, take, out));
    written += take;
  }
  std::fclose(out);
}

// One listing line as the screen shows it: name, size, date and description
// in their columns, every field blank-padded.
std::string listing_line(std::string name, const std::string& size, const std::string& date,
                         std::string description) {
  name.resize(13, ' ');
  description.resize(45, ' ');
  return name + " " + size + "  " + date + "  " + description + " ";
}

// Today's date as the listing shows it, MM-DD-YY.
std::string today() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d-%02d-%02d", (local.tm_mon + 1) % 100, local.tm_mday % 100,
                local.tm_year % 100);
  return std::string(text, 8);
}

TEST(Hostile, FiftyMegabyteLineInBoundedMemory) {
  // One line of 50 MB, no line end: the record is its first 80 bytes, the rest
  // is skipped a buffer at a time, and the read after it finds the end.
  run_dir big;
  put_long_line(big.at("BIG.TIC"), "File HUGE.ZIP ", 50u << 20);
  run_result big_run = run_kestrel(big, hostile_options());
  expect_clean_end(big_run);
  const std::string line =
      listing_line("HUGE.ZIP xxxx", "    999", "00-00-00", "No Desc line found in .TIC file.");
  ASSERT_EQ(79u, line.size());
  EXPECT_TRUE(same_bytes(line + "\r\n" + count_and_banner(1), big_run.screen));
  EXPECT_TRUE(same_bytes("HUGE.ZIP xxxx\t  999  00-00-00  No Desc line found in .TIC file.\r\x1a",
                         big.get("PCBDIR")));

  // The same ticket as one short line: the memory of the two runs must not
  // differ by more than a small margin, whatever the size of the ticket.
  run_dir tiny;
  tiny.put("BIG.TIC", "File HUGE.ZIP xxxx");
  run_result tiny_run = run_kestrel(tiny, hostile_options());
  expect_clean_end(tiny_run);
  EXPECT_TRUE(same_bytes(big.get("PCBDIR"), tiny.get("PCBDIR")));
  constexpr long margin_kib = 2048;
  EXPECT_LT(big_run.peak_rss_kib, tiny_run.peak_rss_kib + margin_kib)
      << "peak RSS " << big_run.peak_rss_kib << " KiB for a 50 MB line, " << tiny_run.peak_rss_kib
      << " KiB for a short one";
}

// Random bytes of a fixed seed; "File " at a line start is ruled out so that
// the outcome cannot hang on chance, and so is Ctrl-Z when the bytes must be
// read to their end.
std::string random_bytes(std::size_t size, bool without_end_mark) {
  std::mt19937 generator(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(byte(generator));
    if (without_end_mark && c == '\x1a') c = 'z';
    if (c == 'F') c = 'f';  // no "File " anywhere
  }
  return bytes;
}

TEST(Hostile, RandomBinaryTicketHasNoEntry) {
  run_dir dir;
  dir.put("RANDOM.TIC", random_bytes(256 * 1024, false));
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  EXPECT_TRUE(same_bytes(std::string(not_found_message) + count_and_banner(1), run.screen));
  EXPECT_TRUE(same_bytes("\x1a", dir.get("PCBDIR")));
}

TEST(Hostile, FileLineAfterRandomBinaryBytes) {
  // 256 KiB of binary lines (CR, LF, TAB, NUL, bytes above 7Fh), then the
  // File and Desc lines: only those two lines make the entry.
  run_dir dir;
  dir.put("RANDOM.TIC", random_bytes(256 * 1024, true) + "\rFile R.ZIP\rDesc binary\r");
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  EXPECT_TRUE(same_bytes("R.ZIP\t\t  999  00-00-00  binary\r\x1a", dir.get("PCBDIR")));
}

TEST(Hostile, HundredThousandTicketsInOneDirectory) {
  run_dir dir;
  constexpr int tickets = 100000;
  for (int i = 0; i < tickets; ++i) {
    char name[24];  // room for any int, so the format cannot be cut
    std::snprintf(name, sizeof name, "T%05d.TIC", i);
    int fd = ::open(dir.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  std::string expected;
  for (int i = 0; i < tickets; ++i) expected += not_found_message;
  expected += count_and_banner(100000);
  EXPECT_TRUE(same_bytes(expected, run.screen));
  EXPECT_TRUE(same_bytes("\x1a", dir.get("PCBDIR")));
}

TEST(Hostile, NamesThatAreNotUtf8AreSkipped) {
  run_dir dir;
  const std::string elsewhere = "File OTHER.ZIP\r\nDesc never listed\r\n";
  for (const char* name : {"\xFF.TIC", "A\xFF.TIC", "\xC3\x28.TIC", "\xED\xA0\x80.TIC",
                           "\xC0\xAF.TIC", "\x80\x80\x80.TIC", "B.TIC\xFF"})
    dir.put(name, elsewhere);
  // The one ticket of DOS form names an archive whose name is not UTF-8
  // either; it is there, but no lookup can reach it.
  dir.put("\xFF.ZIP", "archive");
  dir.put("GOOD.TIC", "File \xFF.ZIP\r\nDesc good\r\n");
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  const std::string line = listing_line("\xFF.ZIP", "    999", "00-00-00", "good");
  ASSERT_EQ(79u, line.size());
  EXPECT_TRUE(same_bytes(line + "\r\n" + count_and_banner(1), run.screen));
  EXPECT_TRUE(same_bytes("\xFF.ZIP\t\t  999  00-00-00  good\r\x1a", dir.get("PCBDIR")));
}

struct hostile_name {
  const char* label;
  const char* file_name;     // after "File "
  const char* subdirectory;  // made in the run's directory, the file put in it; or nullptr
  const char* listing;       // PCBDIR as the rules make it
};

// /etc/passwd exists on every Linux host: a lookup that left the current
// directory would show its size and date instead of the stand-by values.
// Each name that can exist has a file behind it, in a subdirectory for a
// relative path, so a lookup that took the name as a path would list it.
const hostile_name hostile_names[] = {
    {"parent_path", "../../etc/passwd", nullptr,
     "../../etc/pas\t  999  00-00-00  hostile name\r\x1a"},
    {"absolute_path", "/etc/passwd", nullptr, "/etc/passwd\t  999  00-00-00  hostile name\r\x1a"},
    {"drive_and_backslash", "C:\\X", nullptr, "C:\\X\t\t  999  00-00-00  hostile name\r\x1a"},
    {"slash", "S/F.ZIP", "S", "S/F.ZIP \t  999  00-00-00  hostile name\r\x1a"},
    {"leading_slash", "/F.ZIP", nullptr, "/F.ZIP\t\t  999  00-00-00  hostile name\r\x1a"},
    {"backslash", "S\\F.ZIP", nullptr, "S\\F.ZIP \t  999  00-00-00  hostile name\r\x1a"},
    {"colon", "C:F.ZIP", nullptr, "C:F.ZIP \t  999  00-00-00  hostile name\r\x1a"},
};

// True when strace can trace a child here (it may be missing, or ptrace may
// be refused in a container).
bool strace_works(std::string& reason) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    reason = "strace is not installed (/usr/bin/strace)";
    return false;
  }
  if (std::system("/usr/bin/strace -o /dev/null -e trace=%file /bin/true >/dev/null 2>&1") != 0) {
    reason = "strace cannot trace a child here (ptrace refused)";
    return false;
  }
  return true;
}

// A path as strace quotes it.
std::string traced_path(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return quoted + "\"";
}

void PrintTo(const hostile_name& row, std::ostream* out) { *out << row.label; }

class HostileFileName : public testing::TestWithParam<hostile_name> {};

TEST_P(HostileFileName, LooksNothingUpOutsideTheDirectory) {
  ASSERT_EQ(0, ::access("/etc/passwd", F_OK)) << "needs /etc/passwd to show it is not reached";
  const hostile_name& row = GetParam();
  run_dir dir;
  // A file of the very name in the directory is not it either.
  if (row.subdirectory != nullptr) {
    ASSERT_EQ(0, ::mkdir(dir.at(row.subdirectory).c_str(), 0777));
    dir.put(row.file_name, "a file of that path here");
  } else if (std::string(row.file_name).find('/') == std::string::npos) {
    dir.put(row.file_name, "a file of that name here");
  }
  dir.put("A.TIC", std::string("File ") + row.file_name + "\r\nDesc hostile name\r\n");
  run_options options = hostile_options();
  // Where strace works, no file call may name the path either, whether or
  // not anything stands behind it.
  std::string reason;
  bool traced = strace_works(reason);
  std::string trace = dir.beside("trace");
  if (traced)
    options.command_prefix = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", trace};
  run_result run = run_kestrel(dir, options);
  expect_clean_end(run);
  EXPECT_TRUE(same_bytes(row.listing, dir.get("PCBDIR")));
  if (traced) {
    std::string calls = slurp(trace);
    ASSERT_NE(std::string::npos, calls.find("A.TIC")) << "the trace shows the ticket opens";
    EXPECT_EQ(std::string::npos, calls.find(traced_path(row.file_name))) << calls;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HostileFileName, testing::ValuesIn(hostile_names),
                         [](const testing::TestParamInfo<hostile_name>& info) {
                           return std::string(info.param.label);
                         });

TEST(Hostile, StarMatchesOnlyNamesWithoutExtensionHere) {
  // "*" is the pattern of every name without an extension: in a directory of
  // tickets that is PCBDIR itself, empty at the time of the lookup and
  // written today.
  run_dir dir;
  dir.put("A.TIC", "File *\r\nDesc hostile name\r\n");
  std::string before = today();
  run_result run = run_kestrel(dir, hostile_options());
  std::string after = today();
  expect_clean_end(run);
  if (before != after) GTEST_SKIP() << "the run crossed midnight";
  EXPECT_TRUE(same_bytes("*\t\t    0  " + before + "  hostile name\r\x1a", dir.get("PCBDIR")));
}

TEST(Hostile, NoFileCallNamesAHostilePath) {
  std::string reason;
  if (!strace_works(reason)) GTEST_SKIP() << reason;
  run_dir dir;
  const char* names[] = {"../../etc/passwd", "/etc/passwd", "C:\\X", "../OUTSIDE.ZIP"};
  for (int i = 0; i < 4; ++i)
    dir.put(std::string(1, static_cast<char>('A' + i)) + ".TIC",
            std::string("File ") + names[i] + "\r\nDesc hostile name\r\n");
  run_options options = hostile_options();
  std::string trace = dir.beside("trace");
  options.command_prefix = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", trace};
  run_result run = run_kestrel(dir, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(no_more_files, run.exit_status);
  std::string calls = slurp(trace);
  ASSERT_NE(std::string::npos, calls.find("A.TIC")) << "the trace shows the ticket opens";
  for (const char* hostile : {"passwd", "C:\\\\X", "\"../", "OUTSIDE"})
    EXPECT_EQ(std::string::npos, calls.find(hostile)) << hostile << " in\n" << calls;
}

TEST(Hostile, EscapeSequencesInDescStayByteExact) {
  // With standard output redirected, the echo and PCBDIR carry the Desc
  // bytes as they are: a window-title write, a status query, a screen erase
  // and a private mode, none of them acted on by anything here.
  run_dir dir;
  const std::string desc = "\x1b]0;title\x07 \x1b[6n \x1b[2J \x1b[?1049h";
  ASSERT_EQ(29u, desc.size());
  dir.put("ESC.TIC", "File ESC.ZIP\r\nDesc " + desc + "\r\n");
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  const std::string line = listing_line("ESC.ZIP", "    999", "00-00-00", desc);
  ASSERT_EQ(79u, line.size());
  EXPECT_TRUE(same_bytes(line + "\r\n" + count_and_banner(1), run.screen));
  EXPECT_TRUE(same_bytes("ESC.ZIP \t  999  00-00-00  " + desc + "\r\x1a", dir.get("PCBDIR")));
}

TEST(Hostile, DescOfEscapeSequencesOnlyWrapsByteExact) {
  // 75 bytes of sequences without a blank: the first line takes 45 of them,
  // the continuation the other 30, cut in the middle of a sequence.
  run_dir dir;
  std::string desc;
  while (desc.size() < 75) desc += "\x1b[6n\x1b]2;x\x07";
  desc.resize(75);
  dir.put("ESC.TIC", "File ESC.ZIP\r\nDesc " + desc + "\r\n");
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  std::string main_line = "ESC.ZIP \t  999  00-00-00  " + desc.substr(0, 45);
  std::string continuation = "\t\t\t       | " + desc.substr(45);
  EXPECT_TRUE(same_bytes(main_line + "\r\n" + continuation + "\r\x1a", dir.get("PCBDIR")));
}

// Bytes that end or break a line for a reader of PCBDIR or of the screen
// copy (LF, VT, FF) are listed as blanks, in the name column and the
// description alike, so that a sender cannot forge an entry of its own;
// BS stays a byte in both (the terminal shows it as a glyph). Each ticket
// gives exactly one line.
struct forged_line_case {
  const char* name;
  std::string file_name, desc;           // as the ticket gives them
  std::string listed_name, listed_desc;  // in the listing's columns
  std::string pcbdir;                    // the whole file
};

void PrintTo(const forged_line_case& c, std::ostream* out) { *out << c.name; }

class HostileLineBreaks : public testing::TestWithParam<forged_line_case> {};

TEST_P(HostileLineBreaks, EachTicketGivesOneLine) {
  const forged_line_case& c = GetParam();
  run_dir dir;
  dir.put("T.TIC", "File " + c.file_name + "\r\nDesc " + c.desc + "\r\n");
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  const std::string line = listing_line(c.listed_name, "    999", "00-00-00", c.listed_desc);
  EXPECT_TRUE(same_bytes(line + "\r\n" + count_and_banner(1), run.screen));
  EXPECT_TRUE(same_bytes(c.pcbdir, dir.get("PCBDIR")));
}

const std::string forty_backspaces(40, '\b');

INSTANTIATE_TEST_SUITE_P(
    Forged, HostileLineBreaks,
    testing::Values(
        forged_line_case{"LoneLineFeedInDesc", "INJ.ZIP",
                         "first\nFAKE.ZIP    12345  01-01-99  injected", "INJ.ZIP",
                         "first FAKE.ZIP    12345  01-01-99  injected",
                         "INJ.ZIP \t  999  00-00-00  first FAKE.ZIP    12345  01-01-99  "
                         "injected\r\x1a"},
        forged_line_case{"VerticalTabAndFormFeedInDesc", "VF.ZIP",
                         "a\x0B"
                         "b\x0C"
                         "c",
                         "VF.ZIP", "a b c", "VF.ZIP\t\t  999  00-00-00  a b c\r\x1a"},
        forged_line_case{"LineFeedInTheName", "A\nB.ZIP", "d", "A B.ZIP", "d",
                         "A B.ZIP \t  999  00-00-00  d\r\x1a"},
        forged_line_case{"BackspacesStayBytes", "BS.ZIP", forty_backspaces + "FAKE.", "BS.ZIP",
                         forty_backspaces + "FAKE.",
                         "BS.ZIP\t\t  999  00-00-00  " + forty_backspaces + "FAKE.\r\x1a"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wrap point is decided on the text as it came: a LF is no blank to cut
// at, and the continuation begins where it would without the mend.
TEST(Hostile, LineFeedDoesNotMoveTheWrap) {
  run_dir dir;
  const std::string desc = std::string(40, 'a') + "\n" + std::string(10, 'b') + " tail";
  dir.put("T.TIC", "File W.ZIP\r\nDesc " + desc + "\r\n");
  run_result run = run_kestrel(dir, hostile_options());
  expect_clean_end(run);
  // No blank within the first 45 characters: the line is cut at 45.
  std::string main_line = listing_line("W.ZIP", "    999", "00-00-00",
                                       std::string(40, 'a') + " " + std::string(4, 'b'));
  std::string continuation = std::string(31, ' ') + "| " + std::string(6, 'b') + " tail";
  continuation.resize(79, ' ');
  EXPECT_TRUE(
      same_bytes(main_line + "\r\n" + continuation + "\r\n" + count_and_banner(1), run.screen));
}

}  // namespace

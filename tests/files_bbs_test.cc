// The FILES.BBS list: each form's lines for one entry, and the whole list of
// a small inbound byte for byte against the literal files beside the
// fixtures, walked in name order.
#include "files_bbs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host_calls.h"
#include "night_plan.h"
#include "scratch_dir.h"

namespace {

constexpr std::size_t record_length = 79;

// A listing line: the name in columns 1-13, the size and date columns
// filled, the description from column 34.
std::string main_record(const std::string& name, const std::string& description) {
  std::string record = name + std::string(13 - std::min<std::size_t>(name.size(), 13), ' ');
  record = record.substr(0, 13) + "     999  00-00-00  " + description;
  record.resize(record_length, ' ');
  return record;
}

std::string continuation_record(const std::string& rest) {
  std::string record = std::string(31, ' ') + "| " + rest;
  record.resize(record_length, ' ');
  return record;
}

struct entry_case {
  const char* name;
  files_bbs_form form;
  std::string main_line;
  std::string continuation;
  std::string expected;
};

void PrintTo(const entry_case& c, std::ostream* out) { *out << c.name; }

const std::string wrapped = main_record("FOO.ZIP", "A text that runs on");
const std::string rest = continuation_record("onto a second line");

const entry_case entry_cases[] = {
    {"PipeOneLine", files_bbs_form::pipe, main_record("FOO.ZIP", "A file"), "",
     "FOO.ZIP      A file\r\n"},
    {"PipeWrapped", files_bbs_form::pipe, wrapped, rest,
     "FOO.ZIP      A text that runs on\r\n           | onto a second line\r\n"},
    {"IndentWrapped", files_bbs_form::indent, wrapped, rest,
     "FOO.ZIP      A text that runs on\r\n             onto a second line\r\n"},
    {"CounterWrapped", files_bbs_form::counter, wrapped, rest,
     "FOO.ZIP       [0]  A text that runs on\r\n"
     "                               | onto a second line\r\n"},
    {"PipeTwelveCharacterName", files_bbs_form::pipe, main_record("ABCDEFGH.ZIP", "x"), "",
     "ABCDEFGH.ZIP x\r\n"},
    {"PipeThirteenCharacterName", files_bbs_form::pipe, main_record("ABCDEFGHI.ZIP", "x"), "",
     "ABCDEFGHI.ZIP x\r\n"},
    {"IndentThirteenCharacterName", files_bbs_form::indent, main_record("ABCDEFGHI.ZIP", "x"), "",
     "ABCDEFGHI.ZIP x\r\n"},
    {"CounterThirteenCharacterName", files_bbs_form::counter, main_record("ABCDEFGHI.ZIP", "x"), "",
     "ABCDEFGHI.ZIP [0]  x\r\n"},
    // Runs of blanks stay as they are, a leading one of the rest too.
    {"BlanksKept", files_bbs_form::pipe, main_record("FOO.ZIP", "a  b   c"),
     continuation_record(" d  e"), "FOO.ZIP      a  b   c\r\n           |  d  e\r\n"},
    {"EmptyDescriptionPipe", files_bbs_form::pipe, main_record("FOO.ZIP", ""), "", "FOO.ZIP\r\n"},
    {"EmptyDescriptionCounter", files_bbs_form::counter, main_record("FOO.ZIP", ""), "",
     "FOO.ZIP       [0]\r\n"},
    {"NameInnerTextKept", files_bbs_form::pipe, main_record("FOO.ZIP junk", "d"), "",
     "FOO.ZIP junk d\r\n"},
    // A File line read together with the next (it ended with LF alone), and
    // the other bytes that break a line, are blanks in the list.
    {"LineBreakingBytesBlanked", files_bbs_form::pipe, main_record("FOO.ZIP\nDesc", "a\rb\x1a"),
     continuation_record("c\x0b\x0c"), "FOO.ZIP Desc a b\r\n           | c\r\n"},
    // A line that begins with a blank would join the entry before it.
    {"LeadingBlankNameLeftOut", files_bbs_form::pipe, main_record(" FOO.ZIP", "d"), "", ""},
    {"BlankNameLeftOut", files_bbs_form::counter, main_record("", "d"), rest, ""},
};

class FilesBbsEntryTest : public testing::TestWithParam<entry_case> {};

TEST_P(FilesBbsEntryTest, LinesOfTheForm) {
  const entry_case& c = GetParam();
  EXPECT_EQ(files_bbs_entry(c.form, c.main_line, c.continuation), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Entries, FilesBbsEntryTest, testing::ValuesIn(entry_cases),
                         [](const testing::TestParamInfo<entry_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(FilesBbsForm, NamedByItsWord) {
  EXPECT_EQ(files_bbs_form_named("pipe"), files_bbs_form::pipe);
  EXPECT_EQ(files_bbs_form_named("indent"), files_bbs_form::indent);
  EXPECT_EQ(files_bbs_form_named("counter"), files_bbs_form::counter);
  for (const char* other : {"", "Pipe", "pipes", "pip", "0"})
    EXPECT_EQ(files_bbs_form_named(other), std::nullopt) << other;
}

// The widest entry: a 13-character name, a full continuation. No line of
// any form goes past column 79 or holds anything but printable text.
TEST(FilesBbsForm, NoLineLongerThan79) {
  std::string first(44, 'f');
  first += ' ';
  std::string main_line = main_record("ABCDEFGHI.ZIP", first);
  std::string continuation = continuation_record(std::string(45, 'r'));
  for (files_bbs_form form :
       {files_bbs_form::pipe, files_bbs_form::indent, files_bbs_form::counter}) {
    std::string bytes = files_bbs_entry(form, main_line, continuation);
    std::size_t start = 0, lines = 0;
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
      ++lines;
      EXPECT_LE(end - start, 79u);
      EXPECT_EQ(bytes.find_first_of("\t\r\n\x1a", start), end);
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(start, bytes.size());
  }
}

// Reads every directory whole at its open and hands out the names in byte
// order, so that the walk's order is known.
struct name_order_host : posix_host {
  std::map<DIR*, std::pair<std::vector<dirent>, std::size_t>> open;

  DIR* opendir(const char* path) override { return sorted(posix_host::opendir(path)); }
  DIR* fdopendir(int fd) override { return sorted(posix_host::fdopendir(fd)); }
  DIR* sorted(DIR* directory) {
    if (directory == nullptr) return nullptr;
    std::vector<dirent> entries;
    while (dirent* entry = posix_host::readdir(directory)) entries.push_back(*entry);
    std::sort(entries.begin(), entries.end(), [](const dirent& a, const dirent& b) {
      return std::string(a.d_name) < std::string(b.d_name);
    });
    open[directory] = {std::move(entries), 0};
    return directory;
  }
  dirent* readdir(DIR* directory) override {
    auto& [entries, next] = open.at(directory);
    return next < entries.size() ? &entries[next++] : nullptr;
  }
  int closedir(DIR* directory) override {
    open.erase(directory);
    return posix_host::closedir(directory);
  }
};

std::string expected_list(const std::string& form) {
  std::ifstream in(std::string(KESTREL_TEST_FIXTURES) + "/files_bbs/" + form + ".txt",
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The list of the current directory in form, as write_files_bbs writes it.
std::string list_here(files_bbs_form form, const scratch_dir& elsewhere) {
  int fd = ::open(elsewhere.at("list").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  files_bbs_outcome outcome = write_files_bbs(form, fd);
  ::close(fd);
  EXPECT_FALSE(outcome.read_error);
  EXPECT_EQ(outcome.write_error, 0);
  return elsewhere.get("list");
}

// A small inbound: a wrapped description and an unwrapped one, the default
// text, TABs and double blanks, CP437 bytes, names of 12 and 13 characters
// (the 13th cut from a longer one), a full continuation, and a ticket
// without a File line, which has no entry.
void put_small_inbound(const scratch_dir& inbound) {
  inbound.put("A_WRAP.TIC",
              "File WRAPPED.ZIP\r\nDesc A description long enough that kestrel carries it onto a "
              "second line\r\n");
  inbound.put("WRAPPED.ZIP", "wrapped");
  inbound.put("B_SHORT.TIC", "Area FILES\r\nFile SHORT.ZIP\r\nDesc Short and sweet\r\n");
  inbound.put("C_NODESC.TIC", "File NODESC.ZIP\r\nReplaces NODESC.ZIP\r\nDesc Not listed\r\n");
  inbound.put("D_TABS.TIC", "File TABS.ZIP\r\nDesc Tab\there,  two  blanks\tand more\r\n");
  inbound.put("E_CP437.TIC", "File CAFE.ZIP\r\nDesc Caf\x82 M\x81nchen \xab\xbb \xdb\xb0\r\n");
  inbound.put("CAFE.ZIP", "cafe");
  inbound.put("F_NAME12.TIC", "File ABCDEFGH.ZIP\r\nDesc Twelve-character name\r\n");
  inbound.put("G_NAME13.TIC", "File ABCDEFGHI.ZIP\r\nDesc Thirteen-character name\r\n");
  inbound.put("H_BROKEN.TIC", "Area FILES\r\nDesc no File line\r\n");
  inbound.put("I_LONG.TIC",
              "File LONGESTNAME.ZIP\r\nDesc Short head 0123456789012345678901234567"
              "890123456789ABCDEFGHIJKLMNOPQRSTUVW\r\n");
}

TEST(FilesBbsList, EachFormOfASmallInboundByteForByte) {
  scratch_dir inbound, elsewhere;
  put_small_inbound(inbound);
  name_order_host host;
  scoped_host use(host);
  scoped_cwd here(inbound.path());
  const std::pair<files_bbs_form, const char*> forms[] = {{files_bbs_form::pipe, "pipe"},
                                                          {files_bbs_form::indent, "indent"},
                                                          {files_bbs_form::counter, "counter"}};
  for (const auto& [form, name] : forms) {
    SCOPED_TRACE(name);
    std::string expected = expected_list(name);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(list_here(form, elsewhere), expected);
  }
}

TEST(FilesBbsList, InboundWithoutTicketsGivesAnEmptyList) {
  scratch_dir inbound, elsewhere;
  inbound.put("FOO.ZIP", "an archive no ticket names");
  scoped_cwd here(inbound.path());
  EXPECT_EQ(list_here(files_bbs_form::pipe, elsewhere), "");
}

// Standard output taken for a terminal, as when the sysop looks at the list.
struct output_on_terminal : posix_host {
  int terminal = -1;
  int isatty(int fd) override { return fd == terminal ? 1 : posix_host::isatty(fd); }
};

// On a terminal the list shows as kestrel's screen shows ticket text: a
// sender's BS cannot move back over the name, nor another sequence clear
// the screen or set the window title; colour stays, reset before the line
// ends. A file gets the bytes.
TEST(FilesBbsList, OnATerminalTicketTextCannotDriveIt) {
  scratch_dir inbound, elsewhere;
  inbound.put("A.TIC", "File EVIL.ZIP\r\nDesc \b\b\b\bFAKE \x1b[2J\x1b]0;title\a \x1b[31mred\r\n");
  scoped_cwd here(inbound.path());
  const std::string bytes = "EVIL.ZIP     \b\b\b\bFAKE \x1b[2J\x1b]0;title\a \x1b[31mred\r\n";
  EXPECT_EQ(list_here(files_bbs_form::pipe, elsewhere), bytes);
  output_on_terminal host;
  scoped_host use(host);
  int fd = ::open(elsewhere.at("shown").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  host.terminal = fd;
  files_bbs_outcome outcome = write_files_bbs(files_bbs_form::pipe, fd);
  ::close(fd);
  EXPECT_EQ(outcome.write_error, 0);
  std::string shown = elsewhere.get("shown");
  EXPECT_TRUE(shown.starts_with("EVIL.ZIP     ")) << shown;
  EXPECT_EQ(shown.find('\b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\a'), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b]"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\x1b[31mred\x1b[0m\r\n")) << shown;
}

TEST(FilesBbsList, WriteThatFailsIsReported) {
  scratch_dir inbound;
  put_small_inbound(inbound);
  scoped_cwd here(inbound.path());
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  files_bbs_outcome outcome = write_files_bbs(files_bbs_form::pipe, fd);
  ::close(fd);
  EXPECT_EQ(outcome.write_error, ENOSPC);
}

// Fails every write to the FILES.BBS the preparation creates, as a full
// disk would.
struct list_write_fails : posix_host {
  int list = -1;
  int openat(int directory, const char* path, int flags, mode_t mode) override {
    int fd = posix_host::openat(directory, path, flags, mode);
    if (std::string(path) == files_bbs_name && (flags & O_CREAT) != 0) list = fd;
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t count) override {
    if (fd != list) return posix_host::write(fd, data, count);
    errno = ENOSPC;
    return -1;
  }
};

bool prepare_with_list(files_bbs_form form, std::string& errors) {
  preparation result;
  testing::internal::CaptureStderr();
  bool prepared = prepare_directory("OUT", "in", nullptr, &form, result);
  errors = testing::internal::GetCapturedStderr();
  return prepared;
}

// The list changes with the copy: a night that cannot write it leaves the
// earlier copy and its list as they were, and nothing beside it.
TEST(FilesBbsInPreparedCopy, FailedNightLeavesTheEarlierList) {
  scratch_dir root;
  ::mkdir(root.at("in").c_str(), 0777);
  root.put("in/T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  root.put("in/FOO.ZIP", "foo");
  std::string errors;
  {
    scoped_cwd here(root.path());
    ASSERT_TRUE(prepare_with_list(files_bbs_form::pipe, errors)) << errors;
  }
  const std::string first = "FOO.ZIP      A file\r\n";
  ASSERT_EQ(root.get("OUT/FILES.BBS"), first);
  root.put("in/U.TIC", "File BAR.ZIP\r\nDesc Another\r\n");
  {
    scoped_cwd here(root.path());
    list_write_fails full;
    scoped_host use(full);
    EXPECT_FALSE(prepare_with_list(files_bbs_form::pipe, errors));
  }
  // Named where the write went: the copy being made beside OUT.
  EXPECT_NE(errors.find("cannot write .OUT.kestrel-new/FILES.BBS: No space left on device"),
            std::string::npos)
      << errors;
  EXPECT_EQ(root.get("OUT/FILES.BBS"), first);
  EXPECT_FALSE(root.exists("OUT/U.TIC"));
  EXPECT_FALSE(root.exists(".OUT.kestrel-new"));
  {
    scoped_cwd here(root.path());
    ASSERT_TRUE(prepare_with_list(files_bbs_form::pipe, errors)) << errors;
  }
  std::string second = root.get("OUT/FILES.BBS");
  EXPECT_NE(second.find(first), std::string::npos);
  EXPECT_NE(second.find("BAR.ZIP      Another\r\n"), std::string::npos);
}

// The inbound's own list, in any letter case and wherever the directory
// holds it, is left out under its own name.
TEST(FilesBbsInPreparedCopy, InboundListNamedAsNotCopied) {
  scratch_dir root;
  ::mkdir(root.at("in").c_str(), 0777);
  root.put("in/A.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  root.put("in/Files.bbs", "the sysop's own list\r\n");
  root.put("in/Z.TIC", "File BAR.ZIP\r\nDesc Another\r\n");
  name_order_host host;
  scoped_host use(host);
  scoped_cwd here(root.path());
  std::string errors;
  preparation result;
  files_bbs_form form = files_bbs_form::pipe;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_directory("OUT", "in", nullptr, &form, result));
  errors = testing::internal::GetCapturedStderr();
  std::vector<std::string> listing;
  for (const prepare_change& left : result.not_copied)
    if (left.code == "listing") listing.push_back(left.message);
  EXPECT_EQ(listing,
            std::vector<std::string>{"Files.bbs is not copied: kestrel-check writes it anew"})
      << errors;
  EXPECT_EQ(root.get("OUT/FILES.BBS"), "FOO.ZIP      A file\r\nBAR.ZIP      Another\r\n");
}

}  // namespace

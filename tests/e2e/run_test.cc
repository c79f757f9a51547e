// End-to-end runs of the built kestrel: the driver's roads, the count line,
// the banner, what the directory search lets through, and exit statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_state.h"
#include "e2e_support.h"

namespace {

const std::string no_tickets_screen =
    "No .TIC files found in current directory.\r\n" + std::string(banner_lines);

std::string ticket(std::initializer_list<std::string_view> lines) {
  std::string bytes;
  for (std::string_view line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

// A screen line: the 79 characters of a listing record, then CR LF.
std::string shown(std::string_view record) {
  std::string line(record);
  line.resize(79, ' ');
  return line + "\r\n";
}

}  // namespace

// Without tickets the run shows its message and the banner and leaves the
// listing as it was, or missing.
TEST(Run, NoTicketsShowsMessageAndBannerAndLeavesListingAlone) {
  struct no_tickets_case {
    const char* name;
    const char* listing;  // PCBDIR beside another file; nullptr: an empty directory
  };
  for (no_tickets_case c : {no_tickets_case{"OldListingKept", "old listing"},
                            no_tickets_case{"NoListingCreated", nullptr}}) {
    SCOPED_TRACE(c.name);
    run_dir dir;
    if (c.listing != nullptr) {
      dir.put("PCBDIR", c.listing);
      dir.put("README.TXT", "not a ticket");
    }
    run_result run = run_kestrel(dir);
    EXPECT_TRUE(same_bytes(no_tickets_screen, run.screen));
    EXPECT_EQ("", run.errors);
    EXPECT_EQ(18, run.exit_status);
    if (c.listing != nullptr)
      EXPECT_EQ(c.listing, dir.get("PCBDIR"));
    else
      EXPECT_FALSE(dir.exists("PCBDIR"));
  }
}

TEST(Run, ThreeTicketsOneWithoutFileLine) {
  run_dir dir;
  dir.put("A.TIC", ticket({"Area X", "File FOO.ZIP", "Desc A file"}));
  dir.put("FOO.ZIP", std::string(1234, 'z'));
  dir.set_time("FOO.ZIP", 1993, 1, 2);
  dir.put("B.TIC", ticket({"Area X", "Origin 1:2/3"}));
  dir.put("C.TIC", ticket({"File BAR.ZIP", "Replaces BAR.ZIP", "Desc Bar"}));
  run_result run = run_kestrel(dir);
  // The order is the directory's; work out which line each ticket gave.
  std::string foo_line = shown("FOO.ZIP          1234  01-02-93  A file");
  std::string bar_line = shown("BAR.ZIP           999  00-00-00  No Desc line found in .TIC file.");
  EXPECT_NE(std::string::npos, run.screen.find(foo_line));
  EXPECT_NE(std::string::npos, run.screen.find(bar_line));
  EXPECT_NE(std::string::npos, run.screen.find(not_found_message));
  EXPECT_EQ(
      foo_line.size() + bar_line.size() + not_found_message.size() + count_and_banner(3).size(),
      run.screen.size());
  EXPECT_TRUE(same_bytes(count_and_banner(3),
                         run.screen.substr(run.screen.size() - count_and_banner(3).size())));
  std::string listing = dir.get("PCBDIR");
  std::string foo_bytes = "FOO.ZIP \t 1234  01-02-93  A file";
  std::string bar_bytes = "BAR.ZIP \t  999  00-00-00  No Desc line found in .TIC file.";
  EXPECT_TRUE(listing == foo_bytes + "\r\n" + bar_bytes + "\r\x1A" ||
              listing == bar_bytes + "\r\n" + foo_bytes + "\r\x1A")
      << listing;
  EXPECT_EQ("", run.errors);
  EXPECT_EQ(18, run.exit_status);
}

TEST(Run, OneTicketExactScreenAndListing) {
  run_dir dir;
  dir.put("ONE.TIC", ticket({"File FOO.ZIP", "Desc A file"}));
  dir.put("FOO.ZIP", std::string(12345, 'z'));
  dir.set_time("FOO.ZIP", 1994, 3, 3);
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(shown("FOO.ZIP         12345  03-03-94  A file") + count_and_banner(1),
                         run.screen));
  EXPECT_TRUE(same_bytes("FOO.ZIP \t12345  03-03-94  A file\r\x1A", dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
}

TEST(Run, TicketsWithoutEntriesStillReplaceListing) {
  run_dir dir;
  dir.put("PCBDIR", "old listing with many bytes");
  dir.put("EMPTY.TIC", "");
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(std::string(not_found_message) + count_and_banner(1), run.screen));
  EXPECT_TRUE(same_bytes("\x1A", dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
}

TEST(Run, OnlyOrdinaryFilesOfDosFormAreTickets) {
  run_dir dir;
  dir.put("GOOD.TIC", "");
  dir.put("lower.tic", "");
  dir.put(".HIDDEN.TIC", "");
  dir.put("TOOLONGNAME.TIC", "");
  dir.put("TWO.DOTS.TIC", "");
  dir.put("SP ACE.TIC", "");
  ::mkdir(dir.at("DIR.TIC").c_str(), 0777);
  ::mkfifo(dir.at("FIFO.TIC").c_str(), 0666);
  ASSERT_EQ(0, ::symlink("nowhere", dir.at("DANGLE.TIC").c_str()));
  ASSERT_EQ(0, ::symlink("GOOD.TIC", dir.at("LINK.TIC").c_str()));
  run_result run = run_kestrel(dir);
  // GOOD.TIC, lower.tic and the link to GOOD.TIC.
  EXPECT_TRUE(same_bytes(std::string(not_found_message) + std::string(not_found_message) +
                             std::string(not_found_message) + count_and_banner(3),
                         run.screen));
  EXPECT_EQ(18, run.exit_status);
}

TEST(Run, ArgumentsAndEnvironmentChangeNothing) {
  run_dir dir;
  dir.put("ONE.TIC", ticket({"File FOO.ZIP", "Desc A file"}));
  run_result plain = run_kestrel(dir);
  std::string plain_listing = dir.get("PCBDIR");
  struct variant {
    std::vector<std::string> arguments, environment;
  };
  for (const variant& v :
       {variant{{"/X"}, {}}, variant{{"--help"}, {}}, variant{{"a", "b", "  "}, {}},
        variant{{}, {"PCBDIR=/tmp/elsewhere", "KESTREL=1", "COLUMNS=20", "LINES=5", "HOME=/"}}}) {
    run_options options;
    options.arguments = v.arguments;
    options.environment = v.environment;
    run_result run = run_kestrel(dir, options);
    EXPECT_TRUE(same_bytes(plain.screen, run.screen));
    EXPECT_TRUE(same_bytes(plain_listing, dir.get("PCBDIR")));
    EXPECT_EQ(plain.exit_status, run.exit_status);
  }
}

struct unreadable_case {
  const char* name;
  mode_t mode;         // of the work directory, which root owns
  bool as_other_user;  // run as nobody, who cannot read it
  bool removed;        // the directory is removed before the run starts
  int exit_status;
  const char* reason;  // on standard error; nullptr: nothing there
};

// A directory that cannot be read gives the usual message and banner and the
// search's exit status, and one line on standard error says why, so that a
// sysop is not told there are no tickets when there are; a directory that
// merely holds none says nothing more.
TEST(Run, UnreadableDirectorySaysWhy) {
  const unreadable_case cases[] = {
      {"searchable but not readable", 0711, true, false, 5, "Permission denied"},
      {"readable but its entries not", 0744, true, false, 5, "Permission denied"},
      {"removed", 0755, false, true, 3, "No such file or directory"},
      {"readable without tickets", 0755, true, false, 18, nullptr},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_other_user && ::geteuid() != 0) {
      GTEST_SKIP() << "needs root to run as another user";
    }
    run_dir dir;
    if (c.exit_status == 5)  // tickets that cannot be seen
      for (int i = 0; i < 28; ++i) dir.put("T" + std::to_string(i) + ".TIC", "File A.ZIP\r\n");
    ASSERT_EQ(0, ::chmod(dir.work().c_str(), c.mode));
    run_options options;
    options.stdin_dev_null = true;
    if (c.as_other_user) options.run_as = 65534;
    if (c.removed) options.command_prefix = {"/bin/sh", "-c", "rmdir \"$(pwd)\" && exec \"$0\""};
    run_result run = run_kestrel(dir, options);
    ::chmod(dir.work().c_str(), 0755);
    EXPECT_EQ(c.exit_status, run.exit_status);
    EXPECT_TRUE(same_bytes(no_tickets_screen, run.screen));
    std::string expected =
        c.reason == nullptr
            ? ""
            : std::string("kestrel: cannot read the current directory: ") + c.reason + "\r\n";
    EXPECT_EQ(expected, run.errors);
    EXPECT_FALSE(dir.exists("PCBDIR"));
  }
}

TEST(Run, CountLineDoesNotWrapPast32767) {
  run_dir dir;
  // 40,000 empty tickets: each gives the not-found message and is counted.
  for (int i = 0; i < 40000; ++i) {
    std::string name = "T" + std::to_string(i) + ".TIC";
    int fd = ::open(dir.at(name).c_str(), O_WRONLY | O_CREAT, 0666);
    ::close(fd);
  }
  run_options options;
  options.stdin_dev_null = true;
  run_result run = run_kestrel(dir, options);
  EXPECT_TRUE(same_bytes(count_and_banner(40000),
                         run.screen.substr(run.screen.size() - count_and_banner(40000).size())));
  EXPECT_EQ(18, run.exit_status);
}

// Closed ones, one at a time or all: the listing's hidden file would take
// that number, so each is opened on /dev/null first and no echo lands in the
// listing.
TEST(Run, ClosedStandardDescriptorsKeepTheEchoOutOfPcbdir) {
  for (const char* closing : {"<&-", ">&-", "2>&-", "<&- 2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    run_dir dir;
    for (int i = 0; i < 30; ++i)
      dir.put("T" + std::to_string(i) + ".TIC", ticket({"File FOO.ZIP", "Desc A file"}));
    dir.put("FOO.ZIP", std::string(12345, 'z'));
    dir.set_time("FOO.ZIP", 1994, 3, 3);
    std::string command = "cd '" + dir.work() + "' && exec " + KESTREL_BINARY +
                          " </dev/null >/dev/null 2>/dev/null " + closing;
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(18, WEXITSTATUS(status));
    std::string expected;
    for (int i = 0; i < 30; ++i)
      expected += std::string(i ? "\n" : "") + "FOO.ZIP \t12345  03-03-94  A file\r";
    EXPECT_TRUE(same_bytes(expected + "\x1A", dir.get("PCBDIR")));
    EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
  }
}

// Standard output closed while a pause waits on a silent keyboard pipe: the
// run's descriptors 0 to 2 are the pipe and /dev/null, never the listing or
// another file the run opened, whatever number /dev/null was opened on.
TEST(Run, ClosedStandardOutputIsDevNullAtThePause) {
  run_dir dir;
  for (int i = 0; i < 30; ++i)
    dir.put("T" + std::to_string(i) + ".TIC", ticket({"File FOO.ZIP", "Desc A file"}));
  int keyboard[2];
  ASSERT_EQ(0, ::pipe(keyboard));
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
    ::dup2(keyboard[0], 0);
    ::close(keyboard[0]);
    ::close(keyboard[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
    ::close(1);
    ::execl(KESTREL_BINARY, KESTREL_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(keyboard[0]);
  auto link_of = [&](int fd) {
    char target[256] = {};
    std::string path = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  };
  // The pause waits on the pipe; by then the listing is open.
  EXPECT_TRUE(eventually([&] { return !dir.hidden_names().empty() && blocked_reading(child, 0); }));
  EXPECT_EQ(0u, link_of(0).rfind("pipe:", 0)) << link_of(0);
  EXPECT_EQ("/dev/null", link_of(1));
  EXPECT_EQ("/dev/null", link_of(2));
  ::close(keyboard[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(18, WEXITSTATUS(status));
  EXPECT_EQ(0u, dir.get("PCBDIR").rfind("FOO.ZIP", 0));
}

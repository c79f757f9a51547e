// kestrel-check end to end: exit statuses, usage errors and the option forms,
// a report that cannot be written, and that it leaves the directory exactly
// as it found it.
#include <grp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "check_support.h"

namespace {

TEST(CheckExit, CleanDirectoriesExit0) {
  run_dir empty;
  EXPECT_EQ(run_check(empty, {}).exit_status, 0);
  run_dir clean;
  clean.put("SAMPLE.TIC", clean_sample_ticket());
  clean.put("sample.txt", sample_archive);
  run_result result = run_check(clean, {});
  EXPECT_EQ(result.exit_status, 0) << result.screen;
  EXPECT_EQ(result.errors, "");
}

TEST(CheckExit, DirectoryArgumentIsChecked) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  run_result result = run_check(dir, {"--json", "work"}, true);
  EXPECT_EQ(result.exit_status, 1);
  check_output output;
  ASSERT_TRUE(parse_output(result.screen, output));
  EXPECT_EQ(output.tickets.size(), 1u);
}

struct usage_case {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  bool usage_on_error;    // a usage message on standard error
  const char* on_output;  // text expected on standard output
};

void PrintTo(const usage_case& c, std::ostream* out) { *out << c.name; }

class CheckUsageTest : public testing::TestWithParam<usage_case> {};

TEST_P(CheckUsageTest, ExitStatusAndMessages) {
  const usage_case& c = GetParam();
  run_dir dir;
  run_result result = run_check(dir, c.arguments);
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(result.errors.find("Usage: kestrel-check") != std::string::npos, c.usage_on_error)
      << result.errors;
  EXPECT_NE(result.screen.find(c.on_output), std::string::npos) << result.screen;
  EXPECT_FALSE(dir.exists("PCBDIR"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CheckUsageTest,
    testing::Values(
        usage_case{"UnknownOption", {"--frobnicate"}, 2, true, ""},
        usage_case{"ShortUnknownOption", {"-x"}, 2, true, ""},
        usage_case{"TwoDirectories", {".", "."}, 2, true, ""},
        usage_case{"MissingDirectory", {"no-such-directory"}, 2, false, ""},
        usage_case{"Help", {"--help"}, 0, false, "Usage: kestrel-check"},
        usage_case{"Version", {"--version"}, 0, false, "kestrel-check " KESTREL_VERSION "\n"},
        usage_case{"DashDashThenDirectory", {"--", "."}, 0, false, "Summary"},
        usage_case{"Abbreviation", {"--ver"}, 0, false, "kestrel-check "},
        usage_case{"AmbiguousAbbreviation", {"--js"}, 2, true, ""},
        usage_case{"ValueToAnOptionWithout", {"--json=yes"}, 2, true, ""},
        usage_case{"EmptyPrepareValue", {"--prepare="}, 2, true, ""},
        usage_case{"PrepareLast", {"--prepare"}, 2, true, ""},
        usage_case{"PrepareTwice", {"--prepare=a", "--prep", "b"}, 2, true, ""},
        usage_case{"OptionAfterDirectory", {".", "--no-crc"}, 0, false, "Summary"},
        usage_case{"FilesBbsTwice", {"--files-bbs", "pipe", "--files-bbs=pipe"}, 2, true, ""},
        usage_case{"FilesBbsUnknownForm", {"--files-bbs", "table"}, 2, true, ""},
        usage_case{"FilesBbsLast", {"--files-bbs"}, 2, true, ""},
        usage_case{"FilesBbsWithJson", {"--json", "--files-bbs", "pipe"}, 2, true, ""},
        usage_case{"FilesBbsAbbreviated", {"--files=counter", "."}, 0, false, ""}),
    [](const testing::TestParamInfo<usage_case>& info) { return std::string(info.param.name); });

// The forms a sysop types, as every other tool takes them: --opt=VALUE, an
// abbreviation that names one option, "--" before a directory whose name
// begins with '-'; the refusals name what was typed.
TEST(CheckExit, OptionFormsOfTheCommandLine) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  ASSERT_EQ(::rename(dir.work().c_str(), dir.beside("-inbound").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.work().c_str(), 0777), 0);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--prepare=work/out", "--", "-inbound"},
        {"--prep", "work/out", "--json-l", "--", "-inbound"},
        {"--no-c", "--prepare=work/out", "--code=437", "--", "-inbound"}}) {
    run_result result = run_check(dir, arguments, true);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_TRUE(dir.exists("out/SAMPLE.TIC")) << result.errors;
    EXPECT_EQ(result.screen.front() == '{', arguments[2] == "--json-l") << result.screen;
    std::filesystem::remove_all(dir.at("out"));
  }
  run_result ambiguous = run_check(dir, {"--j", "--", "-inbound"}, true);
  EXPECT_EQ(ambiguous.exit_status, 2);
  EXPECT_EQ(ambiguous.errors.substr(0, ambiguous.errors.find('\n')),
            "kestrel-check: ambiguous option '--j'");
  run_result abbreviated = run_check(dir, {"--prep"}, true);
  EXPECT_EQ(abbreviated.errors.substr(0, abbreviated.errors.find('\n')),
            "kestrel-check: missing directory after '--prep'");
  run_result unknown = run_check(dir, {"-inbound"}, true);
  EXPECT_EQ(unknown.errors.substr(0, unknown.errors.find('\n')),
            "kestrel-check: unknown option '-i'");
}

TEST(CheckExit, UnreadableDirectoryExits2) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  run_dir dir;
  dir.put("SAMPLE.TIC", clean_sample_ticket());
  ::chmod(dir.work().c_str(), 0300);
  run_result result = run_check(dir, {});
  ::chmod(dir.work().c_str(), 0700);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.errors, "");
}

// A report that cannot be written fails with a message and exit 2; a reader
// that goes away ends the run quietly, whether the broken pipe kills it or,
// with SIGPIPE ignored, its write fails.
TEST(CheckExit, ReportThatCannotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  run_dir dir;
  for (int i = 0; i < 400; ++i) dir.put("T" + std::to_string(i) + ".TIC", clean_sample_ticket());
  struct output_case {
    const char* name;
    std::string shell;  // how the report leaves
    bool message;
  };
  const std::string program = std::string("'") + KESTREL_CHECK_BINARY + "' --no-crc";
  const std::string errors = "'" + dir.beside("check-stderr") + "'";
  const output_case cases[] = {
      {"DevFull", program + " >/dev/full 2>" + errors + "; echo $? >&3", true},
      {"DevFullJson", program + " --json >/dev/full 2>" + errors + "; echo $? >&3", true},
      {"HelpToDevFull",
       std::string("'") + KESTREL_CHECK_BINARY + "' --help >/dev/full 2>" + errors +
           "; echo $? >&3",
       true},
      // No file the run opens may take the closed output's number.
      {"OutputClosed", program + " <&- >&- 2>" + errors + "; echo $? >&3", true},
      {"OutputClosedJson", program + " --json <&- >&- 2>" + errors + "; echo $? >&3", true},
      {"ReaderGoneIgnoringSigpipe",
       "trap '' PIPE; { " + program + " 2>" + errors + "; echo $? >&3; } | head -c 10 >/dev/null",
       false},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command =
        "cd '" + dir.work() + "' && ( " + c.shell + " ) 3>'" + dir.beside("status") + "'";
    ASSERT_EQ(0, std::system(command.c_str()) == -1);
    std::string status = slurp(dir.beside("status"));
    std::string message = slurp(dir.beside("check-stderr"));
    EXPECT_EQ("2\n", status);
    if (c.message) {
      EXPECT_EQ(0u, message.rfind("kestrel-check: cannot write the report: ", 0)) << message;
      EXPECT_EQ(1, std::count(message.begin(), message.end(), '\n')) << message;
    } else {
      EXPECT_EQ("", message);
    }
  }
}

// A file-size limit (ulimit -f, a service's LimitFSIZE) smaller than the
// report's kept records changes nothing: the records past it stay in memory.
TEST(CheckExit, FileSizeLimitLeavesTheReportAndTheCopyWhole) {
  run_dir dir;
  for (int i = 0; i < 400; ++i) dir.put("T" + std::to_string(i) + ".TIC", clean_sample_ticket());
  const std::string program = std::string("'") + KESTREL_CHECK_BINARY + "'";
  for (const std::string& form : {std::string("--no-crc"), std::string("--json"),
                                  std::string("--prepare '") + dir.beside("out") + "'"}) {
    SCOPED_TRACE(form);
    // The limit is the run's only: the output leaves through a pipe.
    std::string run = "cd '" + dir.work() + "' && " + program + " " + form + " 2>&1; echo $?";
    std::string unlimited = "(" + run + ") | cat >'" + dir.beside("whole") + "'";
    std::string limited = "(ulimit -f 16; " + run + ") | cat >'" + dir.beside("limited") + "'";
    ASSERT_EQ(0, std::system(unlimited.c_str()));
    ASSERT_EQ(0, std::system(limited.c_str()));
    EXPECT_EQ(slurp(dir.beside("whole")), slurp(dir.beside("limited")));
  }
}

// Names, sizes, contents and times of everything in the directory.
std::map<std::string, std::string> snapshot(const run_dir& dir) {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.work().c_str());
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat s {};
    ::stat(dir.at(name).c_str(), &s);
    files[name] = dir.get(name) + "|" + std::to_string(s.st_mtim.tv_sec) + "." +
                  std::to_string(s.st_mtim.tv_nsec) + "|" + std::to_string(s.st_mode);
  }
  ::closedir(d);
  return files;
}

TEST(CheckReadOnly, LeavesEveryFileAsItWas) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  dir.put("KTEST01.TIC", fixture("kestrel-replaces.tic"));
  dir.put("sample.txt", sample_archive);
  dir.put("PCBDIR", "old listing\r\n\x1A");
  std::map<std::string, std::string> before = snapshot(dir);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--json"}, {"--no-crc"}})
    run_check(dir, arguments);
  EXPECT_EQ(snapshot(dir), before);
}

}  // namespace

namespace {

// A directory that cannot be read is named with the reason, as kestrel says
// it, for the report and for a preparation alike.
TEST(CheckExit, UnreadableDirectoryIsNamedWithTheReason) {
  struct unreadable_case {
    const char* name;
    bool removed;  // the current directory is removed before the run; else mode 0711
    std::vector<std::string> arguments;
    const char* message;
  };
  const unreadable_case cases[] = {
      {"RemovedCurrentDirectory",
       true,
       {"--no-crc"},
       "kestrel-check: cannot read the current directory: No such file or directory\n"},
      {"Argument",
       false,
       {"--no-crc", "IN"},
       "kestrel-check: cannot read the directory IN: Permission denied\n"},
      {"Prepare",
       false,
       {"--no-crc", "--prepare", "OUT", "IN"},
       "kestrel-check: cannot read the directory IN: Permission denied\n"},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.removed && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    run_dir dir;
    ASSERT_EQ(0, ::chmod(dir.beside("").c_str(), 0777));
    ASSERT_EQ(0, ::chmod(dir.work().c_str(), 0777));
    std::string inbound = dir.at("IN");
    ASSERT_EQ(0, ::mkdir(inbound.c_str(), 0711));
    dir.put("IN/T.TIC", clean_sample_ticket());
    // A copy beside the work directory: the build tree may sit where
    // nobody cannot go.
    std::string program = dir.beside("kestrel-check");
    std::ofstream(program, std::ios::binary) << slurp(KESTREL_CHECK_BINARY);
    ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
    std::string root = dir.beside("");
    root.pop_back();
    std::string cwd = c.removed ? inbound : dir.work();
    run_result run = run_child(cwd, root, [&] {
      if (c.removed) {
        if (::unlink(dir.at("IN/T.TIC").c_str()) != 0 || ::rmdir(inbound.c_str()) != 0)
          ::_exit(125);
      } else if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(126);
      }
      exec_program(program, c.arguments);
    });
    EXPECT_EQ(2, run.exit_status);
    EXPECT_EQ(c.message, run.errors);
    EXPECT_FALSE(exists_at(dir.at("OUT")));
  }
}

}  // namespace

namespace {

// --quiet, for cron's mail: the findings under their tickets' names and the
// summary, no entry line and no ticket without a finding; the exit status
// as without it.
TEST(CheckExit, QuietReportHoldsTheFindingsAndTheSummary) {
  run_dir dir;
  dir.put("GOOD.TIC", "File GOOD.ZIP\r\nDesc A good one\r\n");
  dir.put("GOOD.ZIP", "good");
  dir.put("LOST.TIC", "File LOST.ZIP\r\nDesc Its archive is missing\r\n");
  run_result full = run_check(dir, {"--no-crc"});
  run_result quiet = run_check(dir, {"--no-crc", "--quiet"});
  EXPECT_EQ(quiet.exit_status, full.exit_status);
  EXPECT_EQ(quiet.exit_status, 1);
  EXPECT_NE(full.screen.find("GOOD.ZIP"), std::string::npos) << full.screen;
  EXPECT_EQ(quiet.screen.find("GOOD"), std::string::npos) << quiet.screen;
  EXPECT_EQ(quiet.screen.find("Its archive is missing"), std::string::npos) << quiet.screen;
  EXPECT_EQ(quiet.screen.rfind("LOST.TIC\n  ", 0), 0u) << quiet.screen;
  // Every finding line of the full report, and its whole summary.
  std::size_t summary = full.screen.find("Summary\n");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_NE(quiet.screen.find(full.screen.substr(summary)), std::string::npos) << quiet.screen;
  std::size_t lost = full.screen.find("LOST.TIC\n");
  std::string lost_lines = full.screen.substr(lost, full.screen.find("\n\n", lost) - lost);
  for (std::size_t at = lost_lines.find("\n  "); at != std::string::npos;
       at = lost_lines.find("\n  ", at + 1)) {
    std::string line = lost_lines.substr(at + 1, lost_lines.find('\n', at + 1) - at - 1);
    bool entry = line.find("LOST.ZIP") == 2;  // an entry line starts with the archive name
    EXPECT_EQ(quiet.screen.find(line) != std::string::npos, !entry) << line;
  }
}

}  // namespace

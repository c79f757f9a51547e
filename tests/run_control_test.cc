// Start-up, termination and fatal reports: the two lines on standard error,
// the exit status, and the hooks that end_run runs.
#include "run_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fake_host.h"
#include "return_code.h"
#include "run_messages.h"
#include "scratch_dir.h"
#include "start_run.h"

namespace {

// Ends a process in the ways a run can end and compares what is left behind: the exit status and
// the bytes written to descriptors 1 and 2. in_child forks, runs the test's body in the child with
// both descriptors sent to scratch files, waits, and reads the files back into a child_result. The
// bodies set return_code, register hooks or put in a fake host inside the child, so those changes
// to global state end with it and each test starts from the parent's untouched state.
struct child_result {
  int exit_status;
  std::string out, err;
};

// Runs body in a child process with standard output and error captured.
template <typename Body>
child_result in_child(Body body) {
  // Made before the fork and removed by the parent: leaving through _exit does not unwind, so the
  // child's copy of dir never deletes the files before they are read.
  scratch_dir dir;
  std::string out_path = dir.at("out"), err_path = dir.at("err");
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The body is expected to end the process itself. If it returns, status 250 shows it, a value
    // that no test here expects.
    body();
    ::_exit(250);
  }
  // The wait must come before the files are read, or they could still be half written.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives 128 plus the signal number, so an abort (6) shows as 134. The
  // result is built before dir is destroyed, while the files still exist.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), dir.get("out"),
          dir.get("err")};
}

// Writes to the descriptor itself, since text in a stdio buffer would be lost if the process ended
// without flushing.
void hook_writes_a() {
  ssize_t ignored = ::write(1, "a", 1);
  (void)ignored;
}
void hook_writes_b() {
  ssize_t ignored = ::write(1, "b", 1);
  (void)ignored;
}

}  // namespace

TEST(RunControl, EndRunExitsWithLowEightBitsOfReturnCode) {
  struct exit_case {
    std::int16_t code;
    int expected;
  };
  // 256 + 7 is 0107h, whose low byte is 7; -1 is FFFFh, whose low byte is 255.
  for (exit_case c : {exit_case{0, 0}, {18, 18}, {99, 99}, {256 + 7, 7}, {-1, 255}}) {
    SCOPED_TRACE(c.code);
    child_result result = in_child([&] {
      return_code = c.code;
      end_run();
    });
    EXPECT_EQ(c.expected, result.exit_status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("", result.err);
  }
}

// Registering a, b and a again gives "ab": the repeated hook is dropped and the first one keeps
// its place.
TEST(RunControl, EndRunRunsEachHookOnceInOrder) {
  child_result result = in_child([] {
    register_end_hook(hook_writes_a);
    register_end_hook(hook_writes_b);
    register_end_hook(hook_writes_a);
    return_code = 18;
    end_run();
  });
  EXPECT_EQ(18, result.exit_status);
  EXPECT_EQ("ab", result.out);
}

struct fatal_case {
  const char* name;
  std::uint16_t number;
  std::uint16_t statement;
  const char* expected_err;
};

// GoogleTest finds this by argument type and prints the name for a parameter instead of its raw
// bytes.
void PrintTo(const fatal_case& c, std::ostream* out) { *out << c.name; }

class ReportFatalTest : public testing::TestWithParam<fatal_case> {};

TEST_P(ReportFatalTest, TwoLinesOnStandardErrorAndExit99) {
  const fatal_case& c = GetParam();
  child_result result = in_child([&] {
    set_fatal_location(c.statement);
    report_fatal(c.number);
  });
  EXPECT_EQ(99, result.exit_status);
  EXPECT_EQ("", result.out);
  EXPECT_EQ(c.expected_err, result.err);
}

// Statement 0 means the place is unknown and turns the offset, segment and program into asterisks.
// Other statements print as four upper-case hex digits with leading zeros, so 0x0ABC gives 0ABC.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReportFatalTest,
    testing::Values(
        fatal_case{"InsufficientMemoryInConversion", message_insufficient_memory, 0x0150,
                   "KSQ0010: Insufficient memory\r\n"
                   "         Error detected at offset 0150 in segment 00 of program KESTREL \r\n"},
        fatal_case{"PlaceUnknown", message_insufficient_memory, 0,
                   "KSQ0010: Insufficient memory\r\n"
                   "         Error detected at offset **** in segment ** of program ********\r\n"},
        fatal_case{"HostVersion", message_host_too_old, 0x0ABC,
                   "KSQ0027: DOS 2.0 or above required\r\n"
                   "         Error detected at offset 0ABC in segment 00 of program KESTREL \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunControl, FatalReportRunsTheEndHooks) {
  child_result result = in_child([] {
    register_end_hook(hook_writes_a);
    report_fatal(message_insufficient_memory);
  });
  EXPECT_EQ(99, result.exit_status);
  EXPECT_EQ("a", result.out);
}

// A failure inside a fatal report (here from the hook end_run runs) ends the
// process at once with 99 and writes nothing more.
void hook_fails_again() { report_fatal(message_insufficient_memory); }

// The hook reports a different message from the first one, so a nested report that got through
// would show up as an extra KSQ0010 in the expected text.
TEST(RunControl, FatalReportWithinFatalReportEndsAtOnce) {
  child_result result = in_child([] {
    register_end_hook(hook_fails_again);
    set_fatal_location(0x0110);
    report_fatal(message_host_too_old);
  });
  EXPECT_EQ(99, result.exit_status);
  EXPECT_EQ(
      "KSQ0027: DOS 2.0 or above required\r\n"
      "         Error detected at offset 0110 in segment 00 of program KESTREL \r\n",
      result.err);
}

// What start_run refuses to start on: a host version 0 or no memory for its
// run record.
struct start_refusal_case {
  const char* name;
  host_version_info version;
  std::size_t refused_allocation;  // its size; 0: none refused
  const char* expected_err;
};

void PrintTo(const start_refusal_case& c, std::ostream* out) { *out << c.name; }

class StartRunRefusalTest : public testing::TestWithParam<start_refusal_case> {};

TEST_P(StartRunRefusalTest, FatalReportAndExit99) {
  const start_refusal_case& c = GetParam();
  child_result result = in_child([&] {
    fake_host fake;
    fake.reported_version = c.version;
    // A size of 0 in the case leaves refusal switched off, so the host version alone decides the
    // outcome.
    fake.refuse_allocation = c.refused_allocation != 0;
    fake.refuse_allocation_of_size = c.refused_allocation;
    scoped_host use(fake);
    start_run();
  });
  EXPECT_EQ(99, result.exit_status);
  EXPECT_EQ("", result.out);
  EXPECT_EQ(c.expected_err, result.err);
}

// The second case reports version 6.1 so that start-up gets past the version check and reaches the
// 32-byte request that is refused; the two offsets, 0012 and 0024, tell the refusals apart.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StartRunRefusalTest,
    testing::Values(
        start_refusal_case{
            "HostVersionZero",
            {0, 0},
            0,
            "KSQ0027: DOS 2.0 or above required\r\n"
            "         Error detected at offset 0012 in segment 0001 of program ******\r\n"},
        start_refusal_case{
            "NoMemoryForTheRunRecord",
            {6, 1},
            32,
            "KSQ0010: Insufficient memory\r\n"
            "         Error detected at offset 0024 in segment 0001 of program ******\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunControl, IncompleteListingNamesTheStatus) {
  child_result result = in_child([] { report_incomplete_listing(status_disk_full); });
  EXPECT_EQ(99, result.exit_status);
  EXPECT_EQ(
      "KSQ0030: PCBDIR not written completely, file status 34\r\n"
      "kestrel: PCBDIR is left as it was\r\n",
      result.err);
}

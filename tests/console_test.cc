// Console display and accept. A case runs in the test process wherever it
// can: the fake host stands files of the test's own, or a pseudo-terminal,
// for standard input, output and error, and the services start afresh
// around it. A case runs in a child only where the process is what it tests:
// a pause on a pseudo-terminal (it reads a descriptor of its own opened on
// the process's standard input, while the test types), the end of the run
// (end_run and report_fatal end the process), and the signals (the actions
// installed are the process's; an ending signal kills it).
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "child_state.h"
#include "fake_host.h"
#include "file_status.h"
#include "return_code.h"
#include "run_control.h"
#include "run_messages.h"
#include "services_state.h"
#include "signals.h"

namespace {

// An anonymous file: what the console reads as standard input or writes as
// standard output or error, read back from the start.
class memory_file {
 public:
  explicit memory_file(const std::string& contents = {}) {
    fd_ = ::memfd_create("kestrel-console-test", 0);
    if (!contents.empty()) {
      EXPECT_EQ(::pwrite(fd_, contents.data(), contents.size(), 0),
                static_cast<ssize_t>(contents.size()));
    }
  }
  ~memory_file() { ::close(fd_); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;

  int fd() const { return fd_; }
  std::string contents() const {
    std::string all;
    char chunk[4096];
    off_t offset = 0;
    ssize_t got;
    while ((got = ::pread(fd_, chunk, sizeof chunk, offset)) > 0) {
      all.append(chunk, static_cast<std::size_t>(got));
      offset += got;
    }
    return all;
  }

 private:
  int fd_ = -1;
};

// The standard streams of a console run in the test process: files of the
// test's own, the input holding what is typed.
struct redirected_streams {
  explicit redirected_streams(const std::string& typed = {}, const std::string& on_error = {})
      : input(typed), errors(on_error) {}
  memory_file input, output, errors;
};

// Runs body in this process with the console's standard input, output and
// error on the descriptors given, through fake, which counts and fails calls
// as a case asks. What the display holds is written out at the end, as the
// end of a run does; the services start afresh before and after.
void run_here(fake_host& fake, int input, int output, int error,
              const std::function<void()>& body) {
  fake.standard_streams[0] = input;
  fake.standard_streams[1] = output;
  fake.standard_streams[2] = error;
  reset_services();
  {
    scoped_host use(fake);
    body();
    write_held_display();
  }
  reset_services();
}

void run_redirected(redirected_streams& streams, fake_host& fake,
                    const std::function<void()>& body) {
  run_here(fake, streams.input.fd(), streams.output.fd(), streams.errors.fd(), body);
}

// Runs body in a child process and returns its wait status. The child ends
// with exit status 0 when body returns, writing out what the display holds
// as the end of a run does.
int run_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    body();
    write_held_display();
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return status;
}

// Called in the child: a report that cannot be written ends it with exit
// status 125, which the parent sees.
void report(const memory_file& file, const char* bytes, std::size_t length) {
  if (::write(file.fd(), bytes, length) != static_cast<ssize_t>(length)) ::_exit(125);
}

void report(const memory_file& file, const std::string& text) {
  report(file, text.data(), text.size());
}

testing::AssertionResult exited_normally(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "child wait status " << status;
}

// ---------------------------------------------------------------------------
// Display over redirected standard output.

struct display_case {
  const char* name;
  std::function<void()> displays;
  std::string expected;
};

void PrintTo(const display_case& c, std::ostream* out) { *out << c.name; }

class ConsoleDisplayTest : public testing::TestWithParam<display_case> {};

TEST_P(ConsoleDisplayTest, BytesOnStandardOutput) {
  redirected_streams streams;
  fake_host fake;
  run_redirected(streams, fake, GetParam().displays);
  EXPECT_EQ(GetParam().expected, streams.output.contents());
  EXPECT_EQ("", streams.errors.contents());
}

const std::string listing_line =
    "HELLO.ZIP        1234  01-02-93  A greeting for everybody" + std::string(22, ' ');

INSTANTIATE_TEST_SUITE_P(
    Redirected, ConsoleDisplayTest,
    testing::Values(
        display_case{"ListingLineKeepsTrailingBlanks",
                     [] { display_text(listing_line.data(), listing_line.size(), true); },
                     listing_line + "\r\n"},
        display_case{"OneBlankEndingLine", [] { display_literal(" ", true); }, " \r\n"},
        display_case{"TwoDisplaysJoin",
                     [] {
                       display_literal("ab", false);
                       display_literal("cd", true);
                     },
                     "abcd\r\n"},
        display_case{"EmptyTextEndingLine", [] { display_text("", 0, true); }, "\r\n"},
        display_case{"EmptyTextAloneWritesNothing", [] { display_text("", 0, false); }, ""},
        display_case{"CountLine",
                     [] {
                       display_counter(3, 4, false);
                       display_literal(" .TIC files processed.", true);
                     },
                     "0003 .TIC files processed.\r\n"},
        display_case{"ControlBytesUnchanged", [] { display_text("\0\x1b[1m\t\xb3", 7, false); },
                     std::string("\0\x1b[1m\t\xb3", 7)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleDisplay, ListingLineIs81Bytes) {
  redirected_streams streams;
  fake_host fake;
  ASSERT_EQ(79u, listing_line.size());
  run_redirected(streams, fake, [&] {
    display_text(listing_line.data(), listing_line.size(), true);
    display_text(listing_line.data(), listing_line.size(), true);
  });
  EXPECT_EQ(162u, streams.output.contents().size());
}

// Standard output gets the displays of a page held and then handed over in
// one write before the pause waits (every byte of it, a write that takes
// only part followed by one for the rest); what the pause echoes, and what
// follows it, goes on in the same way.
TEST(ConsoleDisplay, PageHeldUntilItsPauseAndEveryByteHandedOver) {
  redirected_streams streams("k\r");
  fake_host fake;
  std::string counts;
  run_redirected(streams, fake, [&] {
    display_literal("abcdefgh", true);
    display_literal("ijklmnopq", false);
    counts += std::to_string(fake.count(host_op::write)) + " ";
    fake.accept_fd = 1;
    fake.accept_at_most = 5;
    char reply = ' ';
    accept_text(&reply, 1);
    counts += std::to_string(fake.count(host_op::write)) + " " +
              std::to_string(fake.count(host_op::allocate)) + " " +
              std::to_string(fake.count(host_op::isatty)) + " ";
    display_literal("after", true);
    write_held_display();
    counts += std::to_string(fake.count(host_op::write));
  });
  EXPECT_EQ("abcdefgh\r\nijklmnopqafter\r\n", streams.output.contents());
  EXPECT_EQ("0 4 1 2 6", counts)
      << "writes held, writes of the page, allocations, isatty calls, writes in all";
}

// A message on standard error first writes out what the display holds, so
// that a log taking both streams has them in the order they were made; the
// end of the run writes out the rest.
TEST(ConsoleDisplay, HeldLinesComeBeforeAMessageAndAtTheEnd) {
  memory_file log;
  int status = run_in_child([&] {
    ::dup2(log.fd(), 1);
    ::dup2(log.fd(), 2);
    display_literal("one", true);
    display_literal("two", true);
    report_standard_output_failure(EIO);
    display_literal("three", true);
    end_run();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(
      "one\r\ntwo\r\nkestrel: standard output: Input/output error; the listing is still "
      "written\r\nthree\r\n",
      log.contents());
}

// A signal that ends the run writes out the lines held before it dies.
TEST(ConsoleDisplay, HeldLinesWrittenWhenASignalEndsTheRun) {
  memory_file output;
  int status = run_in_child([&] {
    ::dup2(output.fd(), 1);
    install_signal_actions();
    display_literal("one", true);
    display_literal("two", true);
    ::raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  EXPECT_EQ("one\r\ntwo\r\n", output.contents());
}

struct copy_failure_case {
  const char* name;
  int failure;         // errno of the second write to standard output
  bool copy_goes_on;   // retried or waited out
  const char* reason;  // in the line on standard error when it does not
};

void PrintTo(const copy_failure_case& c, std::ostream* out) { *out << c.name; }

class ConsoleCopyFailureTest : public testing::TestWithParam<copy_failure_case> {};

// A write of the screen copy that fails is said once on standard error, and
// from then on nothing more is written and no pause waits for its input;
// an interrupted write, or one refused for now, is made again.
TEST_P(ConsoleCopyFailureTest, SaidOnceThenNoCopyAndNoPause) {
  const copy_failure_case& c = GetParam();
  redirected_streams streams("a\rb\r");
  fake_host fake;
  fake.fail_op = host_op::write;
  fake.fail_fd = 1;
  fake.fail_at_call = 2;
  fake.fail_errno = c.failure;
  std::string results;
  run_redirected(streams, fake, [&] {
    set_output_failure_report(report_standard_output_failure);
    char first = 'x', second = 'x';
    display_literal("abcdefgh", true);
    accept_text(&first, 1);  // the page of one line: the first write
    display_literal("next", true);
    display_literal("z", false);
    accept_text(&second, 1);  // the second page: the second write
    display_literal("after the pause", true);
    results = std::string{first, ' ', second, ' '} + std::to_string(fake.count(host_op::read));
  });
  if (c.copy_goes_on) {
    EXPECT_EQ("abcdefgh\r\nnext\r\nzafter the pause\r\n", streams.output.contents());
    EXPECT_EQ("", streams.errors.contents());
    EXPECT_EQ("a b 4", results) << "the replies and the reads of the pauses";
  } else {
    EXPECT_EQ("abcdefgh\r\n", streams.output.contents());
    EXPECT_EQ(
        std::string("kestrel: standard output: ") + c.reason + "; the listing is still written\r\n",
        streams.errors.contents());
    EXPECT_EQ("a x 2", results) << "the second pause read nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ConsoleCopyFailureTest,
    testing::Values(copy_failure_case{"FullDisk", ENOSPC, false, "No space left on device"},
                    copy_failure_case{"ReaderGone", EPIPE, false, "Broken pipe"},
                    copy_failure_case{"InputOutputError", EIO, false, "Input/output error"},
                    copy_failure_case{"InterruptedIsRetried", EINTR, true, ""},
                    copy_failure_case{"RefusedForNowIsWaitedOut", EAGAIN, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// display_counter.

struct counter_case {
  std::int32_t value;
  int min_digits;
  const char* shown;
};

class ConsoleCounterTest : public testing::TestWithParam<counter_case> {};

TEST_P(ConsoleCounterTest, Shown) {
  redirected_streams streams;
  fake_host fake;
  run_redirected(streams, fake, [&] {
    display_counter(GetParam().value, GetParam().min_digits, false);
    display_counter(GetParam().value, GetParam().min_digits, true);
  });
  std::string shown = GetParam().shown;
  EXPECT_EQ(shown + shown + "\r\n", streams.output.contents());
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConsoleCounterTest,
    testing::Values(
        counter_case{0, 4, "0000"}, counter_case{5, 4, "0005"}, counter_case{123, 4, "0123"},
        counter_case{9999, 4, "9999"}, counter_case{12345, 4, "12345"},
        counter_case{32767, 4, "32767"}, counter_case{40000, 4, "40000"},
        counter_case{-1, 4, "000J"}, counter_case{-5, 4, "000N"}, counter_case{-9, 4, "000R"},
        counter_case{-10, 4, "001}"}, counter_case{-123, 4, "012L"}, counter_case{-9999, 4, "999R"},
        counter_case{-32768, 4, "3276Q"}, counter_case{-40000, 4, "4000}"}, counter_case{7, 1, "7"},
        counter_case{0, 1, "0"}, counter_case{42, 6, "000042"},
        counter_case{2147483647, 4, "2147483647"}, counter_case{-2147483647 - 1, 4, "214748364Q"}),
    [](const auto& info) {
      std::int32_t v = info.param.value;
      return (v < 0 ? "Minus" + std::to_string(-static_cast<long long>(v)) : std::to_string(v)) +
             "Min" + std::to_string(info.param.min_digits);
    });

// ---------------------------------------------------------------------------
// accept_text over redirected standard input. Standard error holds "E" CR,
// so a call after the input has ended shows that it reads standard error.

struct redirected_accept_case {
  const char* name;
  std::string input;
  std::size_t length;
  const char* initial;                // the field before every call
  std::vector<std::string> expected;  // the field after each call
  int fail_read_at = 0;               // the read that fails, 0 for none
  bool null_device_refused = false;   // every open fails
};

void PrintTo(const redirected_accept_case& c, std::ostream* out) { *out << c.name; }

class ConsoleAcceptRedirectedTest : public testing::TestWithParam<redirected_accept_case> {};

TEST_P(ConsoleAcceptRedirectedTest, FieldsAfterEachCall) {
  const redirected_accept_case& c = GetParam();
  redirected_streams streams(c.input, "E\r");
  fake_host fake;
  fake.fail_op = c.null_device_refused ? host_op::open : host_op::read;
  fake.fail_at_call = c.null_device_refused ? 1 : c.fail_read_at;
  fake.fail_from_then_on = c.null_device_refused;
  fake.fail_errno = EIO;
  std::string fields;
  run_redirected(streams, fake, [&] {
    for (std::size_t call = 0; call < c.expected.size(); ++call) {
      std::string field(c.initial);
      accept_text(field.data(), c.length);
      fields += field + "|";
    }
  });
  std::string expected;
  for (const std::string& field : c.expected) expected += field + "|";
  EXPECT_EQ(expected, fields);
  EXPECT_EQ("", streams.output.contents()) << "nothing is echoed from redirected input";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleAcceptRedirectedTest,
    testing::Values(
        redirected_accept_case{"EnterAloneLeavesField", "\r", 1, "x", {"x"}},
        redirected_accept_case{"CharacterThenEnter", "a\r", 1, "x", {"a"}},
        redirected_accept_case{"TabEnds", "a\tb\r", 1, "x", {"a", "b"}},
        redirected_accept_case{"EscEnds", "a\x1b[C\r", 3, "xyz", {"ayz", "[Cz"}},
        // Standard error is no terminal here: after the end of the input every
        // pause ends at once, and nothing is read from standard error.
        redirected_accept_case{"CtrlZEndsTheInputForGood",
                               "a\x1a"
                               "b\r",
                               1,
                               "x",
                               {"a", "x"}},
        redirected_accept_case{"EndOfInputEndsLaterPausesAtOnce", "a", 1, "x", {"a", "x", "x"}},
        redirected_accept_case{"EmptyInputEndsAtOnce", "", 1, "x", {"x", "x"}},
        redirected_accept_case{"NoNullDeviceStillEndsTheInputForGood",
                               "a\x1a"
                               "b\r",
                               1,
                               "x",
                               {"a", "x"},
                               0,
                               true},
        redirected_accept_case{"FailedReadEndsLikeEndOfInput", "ab\r", 2, "xy", {"ay", "xy"}, 2},
        redirected_accept_case{"FieldFullDropsSecond", "ab\r", 1, "x", {"a"}},
        redirected_accept_case{"LineFeedIgnored", "\na\n\r", 1, "x", {"a"}},
        redirected_accept_case{"OtherControlBytesIgnored",
                               "\x01\x07"
                               "a\x1f\r",
                               2,
                               "xy",
                               {"ay"}},
        redirected_accept_case{"BackspaceErases", "ab\bc\r", 3, "xyz", {"acz"}},
        redirected_accept_case{"BackspaceAtStartIgnored", "\b\ba\r", 2, "xy", {"ay"}},
        redirected_accept_case{"ErasedPositionKeepsOldValue", "ab\b\r", 3, "xyz", {"ayz"}},
        redirected_accept_case{"PositionsAfterTypedKept", "a\r", 3, "xyz", {"ayz"}},
        redirected_accept_case{
            "DeleteAndHighBytesAreCharacters", "\x7f\xe9\r", 2, "xy", {"\x7f\xe9"}},
        redirected_accept_case{"LinesOfAFile", "ab\r\ncd\r\n", 1, "x", {"a", "c", "x", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The console state is requested only by a write: redirected input echoes
// nothing and so sets nothing up.
TEST(ConsoleAcceptRedirected, NeedsNoConsoleState) {
  redirected_streams streams("a\r");
  fake_host fake;
  std::string counts;
  run_redirected(streams, fake, [&] {
    char reply = 'x';
    accept_text(&reply, 1);
    counts = std::to_string(fake.count(host_op::allocate)) + " " +
             std::to_string(fake.count(host_op::tcsetattr));
  });
  EXPECT_EQ("0 0", counts);
}

// ---------------------------------------------------------------------------
// The keyboard: standard input a pseudo-terminal.

class ConsoleTerminal : public testing::Test {
 protected:
  void SetUp() override {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    // The user's mode: canonical, echoing, CR translated; no output
    // processing, so the echo arrives as the bytes written.
    struct termios mode;
    ASSERT_EQ(0, ::tcgetattr(slave_, &mode));
    mode.c_lflag |= ICANON | ECHO | ISIG;
    mode.c_iflag |= ICRNL;
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(0, ::tcsetattr(slave_, TCSANOW, &mode));
    ASSERT_EQ(0, ::tcgetattr(slave_, &original_));
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  bool in_keyboard_mode() const {
    struct termios mode;
    return ::tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
  }

  // Waits for the terminal to enter (or leave) the keyboard mode of a pause.
  bool wait_for_keyboard_mode(bool on) const {
    return eventually([&] { return in_keyboard_mode() == on; });
  }

  void type(const std::string& keys) const {
    ASSERT_EQ(static_cast<ssize_t>(keys.size()), ::write(master_, keys.data(), keys.size()));
  }

  // The keys typed that the terminal holds for the next read.
  int keys_waiting() const {
    int count = -1;
    return ::ioctl(slave_, FIONREAD, &count) == 0 ? count : -1;
  }

  // Reads until what the child wrote since the last screen() holds text.
  bool shows(std::string_view text) { return read_until(master_, shown_, text); }

  // Everything the child has written to the terminal since the last call.
  std::string screen() {
    EXPECT_TRUE(read_all_written(master_, slave_, shown_)) << "the terminal's output never came";
    return std::exchange(shown_, {});
  }

  testing::AssertionResult mode_is_original() const {
    struct termios now;
    if (::tcgetattr(slave_, &now) != 0) return testing::AssertionFailure() << "tcgetattr";
    if (now.c_lflag == original_.c_lflag && now.c_iflag == original_.c_iflag &&
        now.c_cc[VMIN] == original_.c_cc[VMIN] && now.c_cc[VTIME] == original_.c_cc[VTIME])
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "terminal mode not restored: lflag " << std::hex
                                       << now.c_lflag << " iflag " << now.c_iflag;
  }

  // Starts body in a child whose standard input (and, unless output_fd is
  // given, standard output) is the terminal.
  pid_t start(const std::function<void()>& body, int output_fd = -1) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(slave_, 0);
      ::dup2(output_fd == -1 ? slave_ : output_fd, 1);
      ::close(master_);
      body();
      ::_exit(0);
    }
    return child;
  }

  // The child's wait status; one that does not end is killed and fails.
  static int wait_for(pid_t child) {
    int status = -1;
    if (ended_within(child, patience, status)) return status;
    ADD_FAILURE() << "the child did not end";
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return status;
  }

  int master_ = -1;
  int slave_ = -1;
  struct termios original_ {};
  std::string shown_;  // read from the terminal, not yet returned by screen()
};

struct keyboard_case {
  const char* name;
  std::size_t length;
  std::string keys;        // typed once the first pause has begun
  std::string later_keys;  // typed once the first pause has ended
  std::string expected_screen;
  std::string first_field, second_field;
};

// Where standard output goes while the keyboard is the terminal: the
// terminal itself, or a regular file.
enum class keyboard_output { screen, file };

using keyboard_param = std::tuple<keyboard_case, keyboard_output>;

class ConsoleKeyboardTest : public ConsoleTerminal,
                            public testing::WithParamInterface<keyboard_param> {};

// Two pauses on fields of "xyz"; "|" is shown after each, so the output
// shows where each pause ended and whether a new line began. With standard
// output on a file the keys are taken the same way and every echo lands in
// the file; the terminal shows nothing and is put back as it was.
TEST_P(ConsoleKeyboardTest, EchoAndFields) {
  const keyboard_case& c = std::get<0>(GetParam());
  bool on_file = std::get<1>(GetParam()) == keyboard_output::file;
  memory_file fields, output;
  pid_t child = start(
      [&] {
        for (int call = 0; call < 2; ++call) {
          std::string field = std::string("xyz").substr(0, c.length);
          accept_text(field.data(), c.length);
          display_literal("|", false);
          report(fields, field + "/");
        }
        write_held_display();
        restore_terminal();
      },
      on_file ? output.fd() : -1);
  ASSERT_TRUE(wait_for_keyboard_mode(true));
  type(c.keys);
  if (!c.later_keys.empty()) {
    if (on_file)
      ASSERT_TRUE(eventually([&] { return output.contents().find('|') != std::string::npos; }))
          << "the first pause never ended";
    else
      ASSERT_TRUE(shows("|")) << "the first pause never ended";
    type(c.later_keys);
  }
  ASSERT_TRUE(exited_normally(wait_for(child)));
  std::string terminal = screen();
  EXPECT_EQ(c.expected_screen, on_file ? output.contents() : terminal);
  if (on_file) {
    EXPECT_EQ("", terminal) << "the terminal echoes nothing";
  }
  EXPECT_EQ(c.first_field + "/" + c.second_field + "/", fields.contents());
  EXPECT_TRUE(mode_is_original());
}

const std::string rub = "\b \b";

const keyboard_case keyboard_cases[] = {
    keyboard_case{"EnterAlone", 1, "\r\r", "", "\r\n|\r\n|", "x", "x"},
    keyboard_case{"SecondCharacterRingsBell", 1, "ab\r\r", "", "a\a\r\n|\r\n|", "a", "x"},
    keyboard_case{"BackspaceKey", 3, "ab\x7f\r\r", "", "ab" + rub + "\r\n|\r\n|", "ayz", "xyz"},
    keyboard_case{"ControlH", 3, "ab\b\r\r", "", "ab" + rub + "\r\n|\r\n|", "ayz", "xyz"},
    keyboard_case{"BackspaceAtStartIgnored", 3, "\x7f\r\r", "", "\r\n|\r\n|", "xyz", "xyz"},
    keyboard_case{"RightArrowEchoesAgain", 3, "abc\x1b[D\x1b[D\x1bOD\x1b[C\x1bOC\r\r", "",
                  "abc" + rub + rub + rub + "ab\r\n|\r\n|", "abz", "xyz"},
    keyboard_case{"RightArrowPastTypedIgnored", 3, "a\x1b[C\r\r", "", "a\r\n|\r\n|", "ayz", "xyz"},
    keyboard_case{"LeftArrowThenOverType", 3, "ab\x1b[Dc\r\r", "", "ab" + rub + "c\r\n|\r\n|",
                  "acz", "xyz"},
    keyboard_case{"LoneEscEndsWithoutNewLine", 3, "a\x1b", "b\r", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"TabEndsWithoutNewLine", 3, "a\tb\r", "", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"F1ConsumedWhole", 3, "a\x1bOPb\r", "", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"F5ConsumedWhole", 3, "a\x1b[15~b\r", "", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"CtrlRightConsumedWhole", 3, "a\x1b[1;5Cb\r", "", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"LinuxConsoleF1ConsumedWhole", 3, "a\x1b[[Ab\r", "", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"ShiftF1AfterOConsumedWhole", 3, "a\x1bO2Pb\r", "", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"AltXEndsAndIsConsumed", 3, "a\x1bxb\r", "", "a|b\r\n|", "ayz", "byz"},
    keyboard_case{"LineFeedAndControlKeysIgnored", 3,
                  "\n\x01"
                  "a\x02\r\r",
                  "", "a\r\n|\r\n|", "ayz", "xyz"}};

INSTANTIATE_TEST_SUITE_P(Keys, ConsoleKeyboardTest,
                         testing::Combine(testing::ValuesIn(keyboard_cases),
                                          testing::Values(keyboard_output::screen,
                                                          keyboard_output::file)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == keyboard_output::file ? "_OnFile"
                                                                                    : "_OnScreen");
                         });

struct line_mode_case {
  const char* name;
  std::string keys;    // two lines, typed once the prompt is out
  std::string echoed;  // what the pauses wrote after the prompt
  std::string fields;  // the reply after each of the two pauses
};

void PrintTo(const line_mode_case& c, std::ostream* out) { *out << c.name; }

// Standard output that a pager may be reading: a pipe or a stream socket
// whose far end the test reads, gathering what has arrived so far.
class shared_output {
 public:
  explicit shared_output(bool socket) {
    int ends[2] = {-1, -1};
    int made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends);
    EXPECT_EQ(0, made);
    reader_ = ends[0];
    writer_ = ends[1];
    ::fcntl(reader_, F_SETFL, O_NONBLOCK);
  }
  ~shared_output() {
    ::close(reader_);
    ::close(writer_);
  }
  shared_output(const shared_output&) = delete;
  shared_output& operator=(const shared_output&) = delete;

  int fd() const { return writer_; }
  std::string contents() {
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(reader_, chunk, sizeof chunk)) > 0)
      arrived_.append(chunk, static_cast<std::size_t>(got));
    return arrived_;
  }

 private:
  int reader_ = -1, writer_ = -1;
  std::string arrived_;
};

using line_mode_param = std::tuple<line_mode_case, bool>;  // and: a socket, not a pipe

class ConsoleLineModeTest : public ConsoleTerminal,
                            public testing::WithParamInterface<line_mode_param> {};

// With standard output on a pipe or a socket (a pager may share the
// terminal), the pause leaves the terminal's mode alone and takes the line
// the terminal hands over, edited as the terminal edits lines; the prompt
// and the echo go to the output as from the keyboard mode, and the pause
// waits for the line's end.
TEST_P(ConsoleLineModeTest, TerminalModeUntouched) {
  const line_mode_case& c = std::get<0>(GetParam());
  shared_output output(std::get<1>(GetParam()));
  memory_file results;
  constexpr std::string_view prompt = "Press <ENTER> to continue.\r\n";
  pid_t child = start(
      [&] {
        fake_host fake;
        scoped_host use(fake);
        display_literal("Press <ENTER> to continue.", true);
        std::string fields;
        for (int pause = 0; pause < 2; ++pause) {
          char reply = 'x';
          accept_text(&reply, 1);
          fields += reply;
        }
        restore_terminal();
        report(results, fields + " " + std::to_string(fake.count(host_op::tcsetattr)));
      },
      output.fd());
  ASSERT_TRUE(eventually([&] { return output.contents() == prompt; }));
  type(c.keys.substr(0, 1));  // no line end yet: nothing reaches the pause
  ASSERT_TRUE(eventually([&] { return !screen().empty(); }));  // the terminal's own echo
  EXPECT_EQ(prompt, output.contents()) << "the pause waits for the line";
  type(c.keys.substr(1));
  ASSERT_TRUE(exited_normally(wait_for(child)));
  EXPECT_EQ(std::string(prompt) + c.echoed, output.contents());
  EXPECT_EQ(c.fields + " 0", results.contents()) << "the replies, and no mode set";
  EXPECT_TRUE(mode_is_original());
}

const line_mode_case line_mode_cases[] = {
    line_mode_case{"EnterEnds", "ab\r\r", "a\a\r\n\r\n", "ax"},
    line_mode_case{"TerminalErasesFirst",
                   "ab\x7f\x7f"
                   "c\r\r",
                   "c\r\n\r\n", "cx"},
    line_mode_case{"TabDropsTheRestOfItsLine", "a\tb\rk\r", "ak\r\n", "ak"},
    line_mode_case{"EscAndItsLineEnd", "\x1b\rk\r", "k\r\n", "xk"},
    line_mode_case{"ArrowsStillMove", "a\x1b[Dc\r\r", "a\b \bc\r\n\r\n", "cx"}};

INSTANTIATE_TEST_SUITE_P(Keys, ConsoleLineModeTest,
                         testing::Combine(testing::ValuesIn(line_mode_cases), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_OnSocket" : "_OnPipe");
                         });

// The keyboard mode is set at the first pause only and stays between pauses,
// so keys typed while the listing scrolls wait unechoed for the next pause;
// end_run puts the saved mode back.
TEST_F(ConsoleTerminal, KeyboardModeFromFirstPauseToEnd) {
  memory_file counts, fields;
  int go_on[2];
  ASSERT_EQ(0, ::pipe(go_on));
  pid_t child = start([&] {
    fake_host fake;
    scoped_host use(fake);
    display_literal("listing", true);
    report(counts, std::to_string(fake.count(host_op::tcsetattr)) + " ");
    char reply = 'x';
    accept_text(&reply, 1);
    display_literal("more", true);
    char released;
    if (::read(go_on[0], &released, 1) != 1) ::_exit(125);  // the listing scrolls on meanwhile
    accept_text(&reply, 1);
    report(fields, &reply, 1);
    report(counts, std::to_string(fake.count(host_op::tcsetattr)));
    end_run();
  });
  ASSERT_TRUE(wait_for_keyboard_mode(true));
  struct termios mode;
  ASSERT_EQ(0, ::tcgetattr(slave_, &mode));
  EXPECT_EQ(0u, mode.c_lflag & (ICANON | ECHO));
  EXPECT_NE(0u, mode.c_lflag & ISIG);
  EXPECT_EQ(0u, mode.c_iflag & (ICRNL | INLCR | IGNCR));
  type("\r");
  ASSERT_TRUE(shows("more\r\n"));
  EXPECT_EQ("listing\r\n\r\nmore\r\n", screen());
  EXPECT_TRUE(in_keyboard_mode()) << "the mode stays between pauses";
  type("k\r");
  ASSERT_TRUE(eventually([&] { return keys_waiting() == 2; }));
  EXPECT_EQ("", screen()) << "keys typed between pauses are not echoed";
  ASSERT_EQ(1, ::write(go_on[1], "g", 1));
  int status = wait_for(child);
  ::close(go_on[0]);
  ::close(go_on[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("k\r\n", screen());
  EXPECT_EQ("k", fields.contents());
  EXPECT_TRUE(mode_is_original());
  EXPECT_EQ("0 1", counts.contents()) << "terminal mode changes before and after the pauses";
}

// A program sharing the terminal may put the user's mode back while a pause
// waits: the pause sets its keyboard mode again (one tcgetattr after each
// byte, a tcsetattr only when the mode differs) and takes the LF that Enter
// became as Enter. The end of the run restores the mode of the first pause.
TEST_F(ConsoleTerminal, PauseSetsTheKeyboardModeAgain) {
  memory_file counts, fields;
  pid_t child = start([&] {
    fake_host fake;
    scoped_host use(fake);
    char reply = 'x';
    accept_text(&reply, 1);  // Enter in the keyboard mode
    report(counts, std::to_string(fake.count(host_op::tcgetattr)) + " " +
                       std::to_string(fake.count(host_op::tcsetattr)) + " ");
    accept_text(&reply, 1);  // "k", then Enter after the user's mode came back
    report(fields, &reply, 1);
    report(counts, std::to_string(fake.count(host_op::tcgetattr)) + " " +
                       std::to_string(fake.count(host_op::tcsetattr)));
    end_run();
  });
  ASSERT_TRUE(wait_for_keyboard_mode(true));
  type("\r");
  type("k");
  // The echo of "k" follows the check of the mode after it.
  ASSERT_TRUE(shows("k"));
  ASSERT_EQ(0, ::tcsetattr(slave_, TCSANOW, &original_));
  type("\r");
  int status = wait_for(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("k", fields.contents());
  // First pause: the mode taken and set, one check after Enter. Second: a
  // check at its start and after each of "k" and the LF, one set again.
  EXPECT_EQ("2 1 5 2", counts.contents());
  EXPECT_TRUE(mode_is_original());
}

// A program that sets a mode of its own after the pause (a pager that
// started later) owns the terminal from then on: the end of the run leaves
// that mode, and the program puts back what it found when it quits.
TEST_F(ConsoleTerminal, EndLeavesAModeAnotherProgramSet) {
  int go_on[2];
  ASSERT_EQ(0, ::pipe(go_on));
  pid_t child = start([&] {
    char reply = 'x';
    accept_text(&reply, 1);
    char released;
    if (::read(go_on[0], &released, 1) != 1) ::_exit(125);
    end_run();
  });
  ASSERT_TRUE(wait_for_keyboard_mode(true));
  type("\r");
  ASSERT_TRUE(eventually([&] { return screen() == "\r\n"; }));  // the pause has ended
  struct termios pager_mode;
  ASSERT_EQ(0, ::tcgetattr(slave_, &pager_mode));
  pager_mode.c_cc[VMIN] = 2;  // differs from the pause's mode
  ASSERT_EQ(0, ::tcsetattr(slave_, TCSANOW, &pager_mode));
  ASSERT_EQ(1, ::write(go_on[1], "g", 1));
  int status = wait_for(child);
  ::close(go_on[0]);
  ::close(go_on[1]);
  ASSERT_TRUE(WIFEXITED(status));
  struct termios after;
  ASSERT_EQ(0, ::tcgetattr(slave_, &after));
  EXPECT_EQ(2, after.c_cc[VMIN]);
  EXPECT_EQ(0u, after.c_lflag & ICANON) << "still the other program's mode";
}

// A host whose first poll reports a key that is gone by the time it is read:
// another program reading the same terminal took it.
struct key_taken_by_another_host : fake_host {
  bool first = true;
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    if (!first) return fake_host::poll(fds, count, timeout_ms);
    first = false;
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = i == 0 ? POLLIN : 0;
    return 1;
  }
};

// The pause then goes back to waiting instead of blocking in the read, so
// that it still ends when the pipe's reader goes, with no key typed.
TEST_F(ConsoleTerminal, KeyTakenByAnotherReaderLeavesThePauseWaiting) {
  int pipe_ends[2];
  ASSERT_EQ(0, ::pipe(pipe_ends));
  ::close(pipe_ends[0]);  // the reader has gone
  memory_file results;
  pid_t child = start(
      [&] {
        key_taken_by_another_host fake;
        scoped_host use(fake);
        char reply = 'x';
        accept_text(&reply, 1);
        report(results, std::string(1, reply) + " " + std::to_string(fake.count(host_op::poll)));
      },
      pipe_ends[1]);
  ::close(pipe_ends[1]);
  bool ended = eventually([&] { return !results.contents().empty(); });
  if (!ended) ::kill(child, SIGKILL);
  int status = wait_for(child);
  ASSERT_TRUE(ended) << "the pause sat in a read nothing ends";
  EXPECT_TRUE(exited_normally(status));
  EXPECT_EQ("x 1", results.contents()) << "the reply, and the one real wait after the false one";
}

// With no pause the terminal is only written to, so the run needs no
// process of its own: standard input and output are the terminal through
// the fake host.
TEST_F(ConsoleTerminal, RunWithoutPauseNeverTouchesTerminal) {
  fake_host fake;
  memory_file errors;
  std::string counts;
  run_here(fake, slave_, slave_, errors.fd(), [&] {
    display_literal("listing", true);
    restore_terminal();
    counts = std::to_string(fake.count(host_op::tcgetattr)) + " " +
             std::to_string(fake.count(host_op::tcsetattr));
  });
  EXPECT_EQ("listing\r\n", screen());
  EXPECT_EQ("0 0", counts);
  EXPECT_TRUE(mode_is_original());
}

// The screen route hands every byte over, however few one write takes.
TEST_F(ConsoleTerminal, ScreenRouteWritesEverything) {
  fake_host fake;
  fake.accept_fd = 1;
  fake.accept_at_most = 3;
  memory_file errors;
  run_here(fake, slave_, slave_, errors.fd(), [] { display_literal("0123456789", true); });
  EXPECT_EQ("0123456789\r\n", screen());
}

// Ctrl-Z at a pause gives the shell its mode back; continuing puts the
// keyboard mode on again, and a second stop works the same way.
TEST_F(ConsoleTerminal, StopAndContinueAtPause) {
  memory_file fields;
  pid_t child = start([&] {
    ::setpgid(0, 0);  // its own job, so that a stop is not discarded
    install_signal_actions();
    char reply = 'x';
    accept_text(&reply, 1);
    report(fields, &reply, 1);
  });
  ASSERT_TRUE(wait_for_keyboard_mode(true));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, ::kill(child, SIGTSTP));
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_TRUE(mode_is_original());
    ASSERT_EQ(0, ::kill(child, SIGCONT));
    EXPECT_TRUE(wait_for_keyboard_mode(true));
  }
  type("q\r");
  ASSERT_TRUE(exited_normally(wait_for(child)));
  EXPECT_EQ("q", fields.contents());
  EXPECT_EQ("q\r\n", screen());
}

// ---------------------------------------------------------------------------
// Signals.

// A pipe whose reader has gone fails the writes; the run goes on.
TEST(ConsoleSignals, BrokenPipeIsIgnored) {
  memory_file done;
  int status = run_in_child([&] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(2);
    ::close(ends[0]);
    ::dup2(ends[1], 1);
    install_signal_actions();
    for (int i = 0; i < 3; ++i) display_literal("lost", true);
    report(done, "done");
  });
  EXPECT_TRUE(exited_normally(status));
  EXPECT_EQ("done", done.contents());
}

struct ending_signal_case {
  const char* name;
  int signal_number;
  char key;  // typed on the terminal to raise it; 0: sent with kill
};

void PrintTo(const ending_signal_case& c, std::ostream* out) { *out << c.name; }

class ConsoleSignalDeathTest : public ConsoleTerminal,
                               public testing::WithParamInterface<ending_signal_case> {
 protected:
  // The run, with the terminal as its controlling terminal, waits at a pause
  // while a second process plays the user and raises the signal.
  void pause_until_signal(const ending_signal_case& c) {
    struct rlimit no_core {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    pid_t run = ::getpid();
    if (::fork() == 0) {
      if (!wait_for_keyboard_mode(true)) ::_exit(1);
      if (c.key != 0) {
        if (::write(master_, &c.key, 1) != 1) ::_exit(1);
      } else {
        ::kill(run, c.signal_number);
      }
      ::_exit(0);
    }
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    install_signal_actions();
    char reply = 'x';
    accept_text(&reply, 1);
    ::_exit(3);
  }
};

// A signal that ends the run during a pause ends it by that signal, and the
// terminal is left in the mode it had before the pause.
TEST_P(ConsoleSignalDeathTest, EndsBySignalWithTerminalRestored) {
  EXPECT_EXIT(pause_until_signal(GetParam()), testing::KilledBySignal(GetParam().signal_number),
              "");
  EXPECT_TRUE(mode_is_original());
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleSignalDeathTest,
                         testing::Values(ending_signal_case{"CtrlC", SIGINT, 0x03},
                                         ending_signal_case{"QuitKey", SIGQUIT, 0x1c},
                                         ending_signal_case{"Terminate", SIGTERM, 0},
                                         ending_signal_case{"HangUp", SIGHUP, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A second run in the same process.

// After reset_services a run starts as the first did, although the first
// left every part of the console's state set: the console state is asked
// for again, the screen copy that was lost is written, the input that ended
// is read, the failure report the first run set is gone (the second says
// nothing), and the return code and io_exception are 0 again.
TEST(ServicesReset, ASecondRunInTheProcessStartsAsTheFirst) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "second run");
    redirected_streams streams("a\r");
    fake_host fake;
    fake.fail_op = host_op::write;
    fake.fail_fd = 1;
    fake.fail_at_call = 2;
    fake.fail_errno = EIO;
    std::string seen;
    run_redirected(streams, fake, [&] {
      seen = std::to_string(return_code) + " " + std::to_string(io_exception) + " ";
      if (round == 0) set_output_failure_report(report_standard_output_failure);
      char first = 'x', second = 'x';
      display_literal("one", true);
      accept_text(&first, 1);   // the first write; reads "a" and Enter
      accept_text(&second, 1);  // the input ends
      display_literal("two", true);
      write_held_display();  // the second write fails: the copy is lost
      display_literal("three", true);
      seen += std::string{first, second, ' '} + std::to_string(fake.count(host_op::allocate));
      return_code = 18;
      io_exception = 0x3031;
    });
    EXPECT_EQ("0 0 ax 1", seen) << "return code, io_exception, replies, allocations";
    EXPECT_EQ("one\r\n", streams.output.contents());
    EXPECT_EQ(round == 0 ? "kestrel: standard output: Input/output error; the listing is still "
                           "written\r\n"
                         : "",
              streams.errors.contents());
  }
}

// ---------------------------------------------------------------------------
// No memory for the console state.

TEST(ConsoleStateDeathTest, RefusedGivesInsufficientMemory) {
  EXPECT_EXIT(
      {
        fake_host fake;
        fake.refuse_allocation = true;
        scoped_host use(fake);
        display_literal("never shown", true);
      },
      testing::ExitedWithCode(99),
      "^KSQ0010: Insufficient memory\r\n"
      "         Error detected at offset \\*\\*\\*\\* in segment \\*\\* of program "
      "\\*\\*\\*\\*\\*\\*\\*\\*\r\n$");
}

}  // namespace

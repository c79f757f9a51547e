// End-to-end pauses at a keyboard: kestrel with standard input on a
// pseudo-terminal (its controlling terminal) and standard output on that
// terminal, on a regular file, on the null device or on a pipe. On all but
// the pipe the pause takes the keys one at a time and echoes them onto
// standard output; on a pipe, where a pager may share the terminal, it
// reads the line the terminal hands over and leaves the terminal's mode
// alone. Either way the terminal ends as it was found.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include "child_state.h"
#include "e2e_support.h"

namespace {

enum class pause_output { screen, file, null_device, pipe };

const char* output_name(pause_output where) {
  switch (where) {
    case pause_output::screen:
      return "OnScreen";
    case pause_output::file:
      return "OnFile";
    case pause_output::null_device:
      return "OnNullDevice";
    case pause_output::pipe:
      return "OnPipe";
  }
  return "";
}

constexpr int tickets = 23;  // one pause, after the last listing line
constexpr std::string_view prompt = "Press <ENTER> to continue.\r\n";

// What standard output holds up to the pause: 23 listing lines and the prompt.
std::string up_to_the_pause() {
  std::string line = "FOO.ZIP           999  00-00-00  A file";
  line.resize(79, ' ');
  std::string bytes;
  for (int i = 0; i < tickets; ++i) bytes += line + "\r\n";
  return bytes + std::string(prompt);
}

bool same_mode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

struct pause_run {
  std::string output;          // standard output, whole (empty on the null device)
  int exit_status = -1;        // 128 + N when ended by signal N
  bool keyboard_mode = false;  // the terminal was in a mode of keys one at a time
  bool mode_as_found = false;  // the terminal's mode at the end is the one before
};

// Runs kestrel over 23 tickets with the keyboard on a new pseudo-terminal in
// the user's mode (canonical, echoing, CR turned into LF; no output
// processing, so the screen arrives as the bytes written), standard output
// where told. Once the pause reads the keyboard, keys are typed, and then,
// when it is not 0, signal_number is sent once their echo is out (keys that
// echo one byte each, and standard output not the null device).
pause_run run_pause(pause_output where, const std::string& keys, int signal_number = 0) {
  pause_run result;
  run_dir dir;
  for (int i = 0; i < tickets; ++i)
    dir.put("T" + std::to_string(i) + ".TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return result;
  }
  struct termios before {};
  ::tcgetattr(slave, &before);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL;
  before.c_iflag &= ~static_cast<tcflag_t>(IGNCR | INLCR);
  before.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &before);
  ::tcgetattr(slave, &before);
  int pipe_ends[2] = {-1, -1};
  if (where == pause_output::pipe && ::pipe(pipe_ends) != 0) ADD_FAILURE() << "pipe";
  std::string out_path = dir.beside("stdout");
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    int out = slave;
    if (where == pause_output::file) out = ::open(out_path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (where == pause_output::null_device) out = ::open("/dev/null", O_WRONLY);
    if (where == pause_output::pipe) out = pipe_ends[1];
    int err = ::open(dir.beside("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(slave, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 64; ++fd) ::close(fd);
    if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
    char program[] = KESTREL_BINARY, locale[] = "LC_ALL=C";
    char* argv[] = {program, nullptr};
    char* envp[] = {locale, nullptr};
    ::execve(program, argv, envp);
    ::_exit(127);
  }
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  // The screen copy as it comes: from the terminal, the pipe or the file.
  int reader = where == pause_output::screen ? master : pipe_ends[0];
  auto shown_so_far = [&] {
    if (where == pause_output::file) return slurp(out_path);
    read_waiting(reader, result.output);
    return result.output;
  };
  bool at_pause = eventually([&] {
    bool prompt_out =
        where == pause_output::null_device || shown_so_far().find(prompt) != std::string::npos;
    return prompt_out && blocked_reading(child, 0);
  });
  EXPECT_TRUE(at_pause) << "the pause never read the keyboard";
  struct termios at_the_pause {};
  ::tcgetattr(slave, &at_the_pause);
  result.keyboard_mode = (at_the_pause.c_lflag & ICANON) == 0;
  EXPECT_EQ(static_cast<ssize_t>(keys.size()), ::write(master, keys.data(), keys.size()));
  if (signal_number != 0) {
    // Sent once the pause has echoed every key typed and waits again.
    std::size_t echoed = up_to_the_pause().size() + keys.size();
    EXPECT_TRUE(
        eventually([&] { return shown_so_far().size() >= echoed && blocked_reading(child, 0); }));
    ::kill(child, signal_number);
  }
  int status = -1;
  if (!ended_within(child, patience, status)) {
    ADD_FAILURE() << "kestrel did not end";
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (where == pause_output::file) result.output = slurp(out_path);
  if (where == pause_output::pipe) read_to_end(reader, result.output);
  if (where == pause_output::screen) read_all_written(master, slave, result.output);
  struct termios after {};
  ::tcgetattr(slave, &after);
  result.mode_as_found = same_mode(before, after);
  if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
  ::close(slave);
  ::close(master);
  return result;
}

// One row of the pause's key table: the keys typed at the pause and what it
// echoes. A pause that ends without a new line has the count line's blank
// line follow the echo at once.
struct key_case {
  const char* name;
  std::string keys;
  std::string echo;
};

void PrintTo(const key_case& c, std::ostream* out) { *out << c.name; }

const std::string rub_out = "\b \b";

const key_case keyboard_keys[] = {
    {"EnterAlone", "\r", "\r\n"},
    {"CharacterThenEnter", "x\r", "x\r\n"},
    {"SecondCharacterRingsTheBell", "xy\r", "x\a\r\n"},
    {"BellThenBackspace", "ab\x7f\r", "a\a" + rub_out + "\r\n"},
    {"ControlHErases", "x\b\r", "x" + rub_out + "\r\n"},
    {"BackspaceAtTheStartIgnored", "\x7f\r", "\r\n"},
    {"LeftArrowErases", "x\x1b[D\r", "x" + rub_out + "\r\n"},
    {"RightArrowShowsItAgain", "x\x1b[D\x1b[C\r", "x" + rub_out + "x\r\n"},
    {"RightArrowPastTheTypedIgnored", "x\x1b[C\r", "x\r\n"},
    {"OtherControlKeysIgnored", "\x01\x02x\r", "x\r\n"},
    {"TabEndsWithoutNewLine", "x\t", "x"},
    {"EscEndsWithoutNewLine", "x\x1b", "x"},
    {"UpArrowEnds", "x\x1b[A", "x"},
    {"FunctionKeyEnds", "x\x1bOP", "x"},
    {"FunctionKeyWithParametersEnds", "x\x1b[15~", "x"},
};

using keyboard_param = std::tuple<key_case, pause_output>;

class PauseKeyboardTest : public testing::TestWithParam<keyboard_param> {};

TEST_P(PauseKeyboardTest, KeysOneAtATimeEchoedOntoStandardOutput) {
  const key_case& c = std::get<0>(GetParam());
  pause_output where = std::get<1>(GetParam());
  pause_run run = run_pause(where, c.keys);
  EXPECT_EQ(18, run.exit_status);
  EXPECT_TRUE(run.keyboard_mode) << "keys one at a time at the pause";
  EXPECT_TRUE(run.mode_as_found) << "the terminal put back as found";
  if (where != pause_output::null_device) {
    EXPECT_TRUE(same_bytes(up_to_the_pause() + c.echo + count_and_banner(tickets), run.output));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PauseKeyboardTest,
                         testing::Combine(testing::ValuesIn(keyboard_keys),
                                          testing::Values(pause_output::screen, pause_output::file,
                                                          pause_output::null_device)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  output_name(std::get<1>(info.param));
                         });

// A signal at the pause ends the run by that signal, and the terminal has
// its mode back first, whether the signal comes from a key, from kill, or
// from a timer or a limit.
class PauseSignalTest : public testing::TestWithParam<std::tuple<int, pause_output>> {};

TEST_P(PauseSignalTest, TerminalPutBackAsFound) {
  auto [signal_number, where] = GetParam();
  // A key taken first, where the pause takes keys one at a time.
  std::string keys = where == pause_output::pipe ? "" : "x";
  pause_run run = run_pause(where, keys, signal_number);
  EXPECT_EQ(128 + signal_number, run.exit_status);
  EXPECT_EQ(where != pause_output::pipe, run.keyboard_mode);
  EXPECT_TRUE(run.mode_as_found);
  EXPECT_TRUE(same_bytes(up_to_the_pause() + keys, run.output));
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "Interrupt";
    case SIGTERM:
      return "Terminate";
    case SIGHUP:
      return "HangUp";
    case SIGUSR1:
      return "User1";
    case SIGALRM:
      return "Alarm";
    case SIGXCPU:
      return "CpuLimit";
  }
  return std::to_string(signal_number);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PauseSignalTest,
    testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGXCPU),
                     testing::Values(pause_output::screen, pause_output::file, pause_output::pipe)),
    [](const auto& info) {
      return signal_name(std::get<0>(info.param)) + "_" + output_name(std::get<1>(info.param));
    });

// On a pipe the terminal edits the line in its own mode and echoes it
// itself; the pause takes the line when Enter ends it and echoes onto the
// pipe what reaches it.
const key_case line_mode_keys[] = {
    {"EnterAlone", "\r", "\r\n"},
    {"SecondCharacterRingsTheBell", "xy\r", "x\a\r\n"},
    {"TerminalErasesBeforeThePauseSeesIt", "ab\x7f\r", "a\r\n"},
    {"LeftArrowErases", "x\x1b[D\r", "x" + rub_out + "\r\n"},
    {"RightArrowShowsItAgain", "x\x1b[D\x1b[C\r", "x" + rub_out + "x\r\n"},
    {"TabEndsWithoutNewLine", "x\ty\r", "x"},
    {"EscEndsWithoutNewLine", "x\x1b\r", "x"},
    {"FunctionKeyEnds", "x\x1bOP\r", "x"},
};

class PauseLineModeTest : public testing::TestWithParam<key_case> {};

TEST_P(PauseLineModeTest, TerminalModeLeftAlone) {
  const key_case& c = GetParam();
  pause_run run = run_pause(pause_output::pipe, c.keys);
  EXPECT_EQ(18, run.exit_status);
  EXPECT_FALSE(run.keyboard_mode) << "the terminal keeps its line mode";
  EXPECT_TRUE(run.mode_as_found);
  EXPECT_TRUE(same_bytes(up_to_the_pause() + c.echo + count_and_banner(tickets), run.output));
}

INSTANTIATE_TEST_SUITE_P(Keys, PauseLineModeTest, testing::ValuesIn(line_mode_keys),
                         [](const auto& info) { return std::string(info.param.name) + "_OnPipe"; });

}  // namespace

// End-to-end runs on a pseudo-terminal: what a ticket's bytes become on the
// user's screen.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "child_state.h"
#include "e2e_support.h"

namespace {

// Why no pseudo-terminal can be opened here (a build machine may have none),
// or "" when one can.
std::string terminal_missing() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    return std::string("no pseudo-terminal here: ") + std::strerror(errno);
  ::close(master);
  ::close(slave);
  return "";
}

#define SKIP_WITHOUT_TERMINAL() \
  if (std::string why = terminal_missing(); !why.empty()) GTEST_SKIP() << why

// How a program is started on the terminal, beyond its name and locale.
struct terminal_start {
  std::vector<std::string> arguments{};
  std::vector<std::string> environment{};  // besides LC_ALL
  bool errors_on_terminal = false;         // otherwise beside work/
};

bool keyboard_mode(int terminal) {
  struct termios mode {};
  return ::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
}

// Starts program in dir with the terminal slave as its controlling terminal,
// standard input and output; standard error goes beside work/.
pid_t start_on_terminal(const run_dir& dir, int master, int slave, const char* locale,
                        const char* program, const terminal_start& how = {}) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    if (how.errors_on_terminal) {
      ::dup2(slave, 2);
    } else {
      int err = ::open(dir.beside("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(err, 2);
    }
    ::close(master);
    if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
    std::vector<std::string> args{program}, env{std::string("LC_ALL=") + locale};
    args.insert(args.end(), how.arguments.begin(), how.arguments.end());
    env.insert(env.end(), how.environment.begin(), how.environment.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(program, argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

// Runs kestrel in dir with standard input and output on a new pseudo-terminal
// and returns what the terminal received. Each time the pause prompt shows,
// the next of keys is typed.
std::string run_on_terminal(const run_dir& dir, const char* locale,
                            std::vector<std::string> keys = {}, int* exit_status = nullptr,
                            const char* program = KESTREL_BINARY,
                            bool pager_mode_at_pauses = false) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  // The user's mode, canonical with echo and CR turned into LF: what a pager
  // sharing the terminal puts back when it quits.
  struct termios user_mode {};
  ::tcgetattr(slave, &user_mode);
  user_mode.c_lflag |= ICANON | ECHO;
  user_mode.c_iflag |= ICRNL;
  user_mode.c_iflag &= ~static_cast<tcflag_t>(IGNCR | INLCR);
  pid_t child = start_on_terminal(dir, master, slave, locale, program);
  // The slave stays open here too, so that the test can see when a pause has
  // put the terminal into its keyboard mode before typing.
  std::string screen;
  char buffer[4096];
  std::size_t prompts_answered = 0, searched_to = 0;
  int status = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto drain = [&] {
    struct pollfd ready {
      master, POLLIN, 0
    };
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
    }
  };
  while (!ended) {
    struct pollfd ready {
      master, POLLIN, 0
    };
    if (::poll(&ready, 1, 20) > 0) drain();
    std::size_t at;
    while (prompts_answered < keys.size() &&
           (at = screen.find("Press <ENTER> to continue.", searched_to)) != std::string::npos) {
      searched_to = at + 1;
      // Keys typed before the pause takes the keyboard would be cooked by
      // the terminal (Enter turned into LF), and a mode put back before the
      // pause looks at it would be set again at once: wait for the pause to
      // read the keyboard.
      if (!eventually([&] { return keyboard_mode(slave) && blocked_reading(child, 0); }))
        ADD_FAILURE() << "the pause never read the keyboard";
      if (pager_mode_at_pauses) ::tcsetattr(slave, TCSANOW, &user_mode);
      const std::string& typed = keys[prompts_answered++];
      ssize_t ignored = ::write(master, typed.data(), typed.size());
      (void)ignored;
    }
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      if (!read_all_written(master, slave, screen)) ADD_FAILURE() << "the screen never came";
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ended = true;
      ADD_FAILURE() << "kestrel did not end within 30 seconds";
    }
  }
  ::close(slave);
  ::close(master);
  if (exit_status != nullptr)
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return screen;
}

constexpr char hostile_desc[] =
    "Desc T\x1B]0;PWNED\x07 Q\x1B[6n B\xC9\xCD\xBB \x1B[1;31mred\x1B[0m\r\n";

}  // namespace

TEST(Screen, TicketTextCannotDriveTheTerminal) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  dir.put("T.TIC", std::string("File FOO.ZIP\r\n") + hostile_desc);
  std::string screen = run_on_terminal(dir, "C.UTF-8");
  // The title and the status query arrive as glyphs, never as sequences.
  EXPECT_EQ(std::string::npos, screen.find("\x1B]")) << screen;
  EXPECT_EQ(std::string::npos, screen.find("\x1B[6n")) << screen;
  EXPECT_NE(std::string::npos, screen.find("T\xE2\x86\x90]0;PWNED")) << screen;  // ←]0;PWNED
  EXPECT_NE(std::string::npos, screen.find("Q\xE2\x86\x90[6n")) << screen;
  EXPECT_NE(std::string::npos, screen.find("B\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97")) << screen;
  // The PC screen's colour sequences still act.
  EXPECT_NE(std::string::npos, screen.find("\x1B[1;31mred\x1B[0m")) << screen;
  EXPECT_NE(std::string::npos, screen.find("0001 .TIC files processed.")) << screen;
  // The listing itself keeps every byte as the ticket had it.
  EXPECT_NE(std::string::npos, dir.get("PCBDIR").find("T\x1B]0;PWNED\x07 Q\x1B[6n B\xC9\xCD\xBB"));
}

// A Desc cannot add a line to the screen nor write over its own: a lone LF
// is shown as a blank, and BS and BEL as their glyphs, never acted on. Each
// ticket's line is one row of the terminal, its name column intact, and
// counts as one line towards the page.
TEST(Screen, TicketTextCannotAddOrOverwriteLines) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  dir.put("A.TIC", "File INJ.ZIP\r\nDesc first\nFAKE.ZIP    12345  01-01-99  injected\a\r\n");
  dir.put("B.TIC", "File BS.ZIP\r\nDesc " + std::string(40, '\b') + "FAKE.\r\n");
  std::string screen = run_on_terminal(dir, "C.UTF-8");
  std::string injected =
      "INJ.ZIP           999  00-00-00  first FAKE.ZIP    12345  01-01-99  injected";
  injected += "\xE2\x80\xA2  ";  // BEL as its glyph, then the blanks to column 79
  std::string overwriting = "BS.ZIP            999  00-00-00  ";
  for (int i = 0; i < 40; ++i) overwriting += "\xE2\x97\x98";  // BS as its glyph
  overwriting += "FAKE. ";
  // Each is a row of its own: at the start of the screen or after a line end.
  auto one_row = [&](const std::string& row) {
    std::size_t at = screen.find(row + "\r\r\n");
    return at != std::string::npos && (at == 0 || screen[at - 1] == '\n');
  };
  EXPECT_TRUE(one_row(injected)) << screen;
  EXPECT_TRUE(one_row(overwriting)) << screen;
  EXPECT_EQ(std::string::npos, screen.find_first_of("\b\a")) << screen;
  std::string listing = dir.get("PCBDIR");
  EXPECT_EQ(1, std::count(listing.begin(), listing.end(), '\n')) << "two entries, two lines";
}

// Of a ticket's escape sequences only those that touch its own line reach
// the terminal: colour, cursor forward, erase to the end of the line, line
// wrap. Those that would clear the screen or move over and rewrite other
// lines arrive as text, ESC shown as its glyph. PCBDIR keeps every byte.
TEST(Screen, TicketSequencesActOnTheirOwnLineOnly) {
  SKIP_WITHOUT_TERMINAL();
  struct sequence_case {
    const char* sequence;
    bool acted_on;
  };
  const sequence_case cases[] = {
      {"\x1B[1;31m", true}, {"\x1B[5C", true},    {"\x1B[K", true},     {"\x1B[0K", true},
      {"\x1B[?7l", true},   {"\x1B[2J", false},   {"\x1B[1;1H", false}, {"\x1B[10A", false},
      {"\x1B[B", false},    {"\x1B[3D", false},   {"\x1B[H", false},    {"\x1B[5;5f", false},
      {"\x1B[s", false},    {"\x1B[u", false},    {"\x1B[J", false},    {"\x1B[1K", false},
      {"\x1B[2K", false},   {"\x1B[1;2C", false},
  };
  run_dir dir;
  auto marker = [](std::size_t i, char side) { return side + std::to_string(i + 10) + side; };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    dir.put("T" + std::to_string(i) + ".TIC",
            "File FOO.ZIP\r\nDesc " + marker(i, '<') + cases[i].sequence + marker(i, '>') + "\r\n");
  std::string screen = run_on_terminal(dir, "C.UTF-8");
  std::string listing = dir.get("PCBDIR");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const sequence_case& c = cases[i];
    SCOPED_TRACE(std::string(c.sequence + 1));
    std::string shown = c.acted_on ? std::string(c.sequence)
                                   : "\xE2\x86\x90" + std::string(c.sequence + 1);  // ←[...
    EXPECT_NE(std::string::npos, screen.find(marker(i, '<') + shown + marker(i, '>'))) << screen;
    EXPECT_NE(std::string::npos, listing.find(marker(i, '<') + c.sequence + marker(i, '>')));
  }
  EXPECT_NE(std::string::npos, screen.find("0018 .TIC files processed.")) << screen;
}

// A Desc that conceals its text or turns line wrap off does so for its own
// line only: the reset follows it before the line end, the other lines, the
// count line and the banner come with default attributes, and the run ends
// with the reset too. Lines without such text get no reset.
TEST(Screen, TicketTextCannotChangeTheLinesAfterIt) {
  SKIP_WITHOUT_TERMINAL();
  struct reset_case {
    const char* desc;
    const char* reset;
  };
  const reset_case cases[] = {
      {"Desc \x1B[8mconcealed", "\x1B[0m"},
      {"Desc \x1B[?7lno wrap", "\x1B[0m\x1B[?7h"},
      {"Desc \x1B[5;8m\x1B[?7lboth", "\x1B[0m\x1B[?7h"},
  };
  for (const reset_case& c : cases) {
    SCOPED_TRACE(c.desc);
    run_dir dir;
    dir.put("A.TIC", std::string("File FOO.ZIP\r\n") + c.desc + "\r\n");
    dir.put("B.TIC", "File BAR.ZIP\r\nDesc plain\r\n");
    std::string screen = run_on_terminal(dir, "C.UTF-8");
    std::string text = std::string(c.desc).substr(5);
    std::size_t line = screen.find(text);
    ASSERT_NE(std::string::npos, line) << screen;
    std::size_t line_end = screen.find("\r", line);
    ASSERT_NE(std::string::npos, line_end);
    std::string reset = c.reset;
    // The reset ends the line, after its trailing blanks.
    EXPECT_EQ(reset, screen.substr(line_end - reset.size(), reset.size())) << screen;
    std::size_t plain = screen.find("plain");
    ASSERT_NE(std::string::npos, plain);
    std::size_t plain_end = screen.find("\r", plain);
    EXPECT_NE('m', screen[plain_end - 1]) << "no reset where nothing was set";
    // Nothing after the reset sets attributes again before the count line.
    std::size_t count_line = screen.find("0002 .TIC files processed.");
    ASSERT_NE(std::string::npos, count_line);
    EXPECT_EQ(std::string::npos, screen.substr(line_end, count_line - line_end).find('\x1B'));
    EXPECT_EQ(std::string::npos, screen.substr(count_line).find("\x1B[8m"));
    // The run ends with the reset once more, after the banner.
    EXPECT_EQ(reset, screen.substr(screen.size() - reset.size())) << screen;
  }
  // Text that resets what it set needs nothing more: those bytes stay.
  run_dir dir;
  dir.put("T.TIC", std::string("File FOO.ZIP\r\n") + hostile_desc);
  std::string screen = run_on_terminal(dir, "C.UTF-8");
  EXPECT_EQ(std::string::npos, screen.find("\x1B[0m\r")) << screen;
  EXPECT_EQ(std::string::npos, screen.find("\x1B[0m", screen.find("red\x1B[0m") + 8));
}

// kestrel-check shows ticket text the same way: the reset ends the line
// whose text set attributes, and the report ends with it.
TEST(Screen, CheckReportResetsAfterTicketText) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  dir.put("A.TIC", "File FOO.ZIP\r\nDesc \x1B[8mconcealed\r\n");
  int status = -1;
  std::string screen = run_on_terminal(dir, "C.UTF-8", {}, &status, KESTREL_CHECK_BINARY);
  std::size_t line = screen.find("concealed");
  ASSERT_NE(std::string::npos, line) << screen;
  std::size_t reset = screen.find("\x1B[0m\r\n", line);
  ASSERT_NE(std::string::npos, reset) << screen;
  EXPECT_EQ(std::string::npos, screen.substr(line, reset - line).find('\n')) << "on that line";
  EXPECT_EQ("\x1B[0m", screen.substr(screen.size() - 4)) << screen;
}

// kestrel-check's terminal report acts on the same sequences only: colour
// reaches the terminal, clearing and cursor movement arrive as text.
TEST(Screen, CheckReportActsOnColourOnly) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  dir.put("A.TIC", "File FOO.ZIP\r\nDesc a\x1B[2Jb\x1B[10Ac\x1B[1;1Hd\x1B[32me\r\n");
  int status = -1;
  std::string screen = run_on_terminal(dir, "C.UTF-8", {}, &status, KESTREL_CHECK_BINARY);
  EXPECT_NE(std::string::npos,
            screen.find("a\xE2\x86\x90[2Jb\xE2\x86\x90[10Ac\xE2\x86\x90[1;1Hd\x1B[32me"))
      << screen;
}

// The report's messages quote ticket bytes too: on a terminal those show as
// the PC's glyphs, never as the raw bytes (0x9B is a CSI to some terminals).
TEST(Screen, CheckMessagesShowQuotedBytesAsGlyphs) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  dir.put("A.TIC",
          "File \x9B"
          "6nX.ZIP\r\nDesc text\r\n");
  int status = -1;
  std::string screen = run_on_terminal(dir, "C.UTF-8", {}, &status, KESTREL_CHECK_BINARY);
  std::size_t message = screen.find("archive-missing: ");
  ASSERT_NE(std::string::npos, message) << screen;
  std::string line = screen.substr(message, screen.find('\n', message) - message);
  EXPECT_NE(std::string::npos, line.find("\"\xC2\xA2"
                                         "6nX.ZIP\""))
      << line;  // ¢6nX.ZIP
  EXPECT_EQ(std::string::npos, screen.find('\x9B')) << screen;
}

// A pager that shares the terminal (kestrel | less) and quits puts back the
// mode it found: canonical, echoing, CR turned into LF. A pause waiting then
// still ends on Enter, and so does the next one.
TEST(Screen, PauseEndsOnEnterAfterAPagerResetTheTerminal) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  for (int i = 0; i < 50; ++i)
    dir.put("T" + std::to_string(i) + ".TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  int status = -1;
  std::string screen = run_on_terminal(dir, "C.UTF-8", {"\r", "\r"}, &status, KESTREL_BINARY, true);
  EXPECT_EQ(18, status);
  EXPECT_NE(std::string::npos, screen.find("0050 .TIC files processed.")) << screen;
}

// A run ended by a signal at a pause, after ticket text that needed the
// reset, writes the reset once more on its way out, and a stop does too.
TEST(Screen, SignalsAtAPauseResetTheScreen) {
  SKIP_WITHOUT_TERMINAL();
  for (int signal_number : {SIGINT, SIGTERM, SIGTSTP}) {
    SCOPED_TRACE(signal_number);
    run_dir dir;
    for (int i = 0; i < 30; ++i)
      dir.put("T" + std::to_string(i) + ".TIC", "File FOO.ZIP\r\nDesc \x1B[8mhidden\r\n");
    int master = -1, slave = -1;
    ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
    pid_t child = start_on_terminal(dir, master, slave, "C.UTF-8", KESTREL_BINARY);
    std::string screen;
    ASSERT_TRUE(read_until(master, screen, "Press <ENTER>")) << screen;
    std::size_t prompt = screen.find("Press <ENTER>");
    EXPECT_TRUE(eventually([&] { return keyboard_mode(slave) && blocked_reading(child, 0); }));
    ::kill(child, signal_number);
    EXPECT_TRUE(read_until(master, screen, "\x1B[0m", prompt)) << screen;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(slave);
    ::close(master);
  }
}

TEST(Screen, OtherLocalesShowQuestionMarks) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  dir.put("T.TIC", std::string("File FOO.ZIP\r\n") + hostile_desc);
  std::string screen = run_on_terminal(dir, "C");
  EXPECT_EQ(std::string::npos, screen.find("\x1B]")) << screen;
  EXPECT_NE(std::string::npos, screen.find("T?]0;PWNED? Q?[6n B\xC9\xCD\xBB")) << screen;
}

TEST(Screen, PauseWaitsForEnterOnTheKeyboard) {
  SKIP_WITHOUT_TERMINAL();
  run_dir dir;
  for (int i = 0; i < 46; ++i)
    dir.put("T" + std::to_string(i) + ".TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  int status = -1;
  // At the first pause "x" is typed, then a second character that rings the
  // bell, then Enter; at the second, Esc ends the pause with no new line.
  std::string screen = run_on_terminal(dir, "C.UTF-8", {"xy\r", "\x1B"}, &status);
  EXPECT_EQ(18, status);
  std::string line = "FOO.ZIP           999  00-00-00  A file";
  line.resize(79, ' ');
  // The terminal turns each LF into CR LF on the way out.
  std::string first_pause = line + "\r\r\nPress <ENTER> to continue.\r\r\nx\a\r\r\n" + line;
  EXPECT_NE(std::string::npos, screen.find(first_pause)) << screen;
  std::string second_pause = line + "\r\r\nPress <ENTER> to continue.\r\r\n \r\r\n0046";
  EXPECT_NE(std::string::npos, screen.find(second_pause)) << screen;
}

// kestrel piped into a pager on one terminal: whichever of the two reaches
// the terminal first and whichever ends first, the terminal is left in the
// mode it had before the pipeline (stty -g before and after). The pauses
// and the pager share the keyboard, so "q" is typed, one at a time once the
// last has been read by one of them, until the pager has it and quits; the
// run then ends by itself, its output gone.
TEST(Screen, PagerInThePipelineLeavesTheTerminalAsItWas) {
  SKIP_WITHOUT_TERMINAL();
  const char* const shapes[] = {
      "\"$KESTREL\" | less",
      "\"$KESTREL\" | (sleep 0.5; less)",
      "\"$KESTREL\" </dev/null 2>&1 | less",
  };
  for (const char* shape : shapes) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << shape << ", round " << round);
      run_dir dir;
      for (int i = 0; i < 60; ++i)
        dir.put("T" + std::to_string(i) + ".TIC",
                "File F" + std::to_string(i) + ".ZIP\r\nDesc Ticket " + std::to_string(i) + "\r\n");
      int master = -1, slave = -1;
      struct winsize size {};
      size.ws_row = 24;
      size.ws_col = 80;
      ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, &size));
      std::string script = "stty -g >'" + dir.beside("before") + "'; " + shape + "; stty -g >'" +
                           dir.beside("after") + "'; echo PIPELINE ENDED";
      terminal_start how;
      how.arguments = {"-c", script};
      how.environment = {"TERM=vt100", "LESS=", "LESSHISTFILE=-", "PATH=/usr/bin:/bin",
                         std::string("KESTREL=") + KESTREL_BINARY};
      how.errors_on_terminal = true;
      pid_t child = start_on_terminal(dir, master, slave, "C.UTF-8", "/bin/sh", how);
      std::string screen;
      bool pager_up = false;
      int typed = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (screen.find("PIPELINE ENDED") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        (void)read_some(master, screen,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        // The pager has drawn its first screen: the first listing line and,
        // after the lines of a page, its prompt.
        if (!pager_up)
          pager_up = screen.find("F0.ZIP") != std::string::npos &&
                     screen.find("\r\n:") != std::string::npos;
        int waiting = -1;
        if (pager_up && ::ioctl(slave, FIONREAD, &waiting) == 0 && waiting == 0) {
          ASSERT_EQ(1, ::write(master, "q", 1));
          ++typed;
        }
      }
      int status = -1;
      if (screen.find("PIPELINE ENDED") == std::string::npos) ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(slave);
      ::close(master);
      ASSERT_NE(std::string::npos, screen.find("PIPELINE ENDED")) << "typed " << typed << "\n"
                                                                  << screen;
      std::string before = slurp(dir.beside("before")), after = slurp(dir.beside("after"));
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(before, after);
      std::string listing = dir.get("PCBDIR");
      EXPECT_EQ(60, std::count(listing.begin(), listing.end(), '\r')) << "every line";
      EXPECT_TRUE(!listing.empty() && listing.back() == '\x1a') << "and the end";
    }
  }
}

// End-to-end runs on a pseudo-terminal: what a ticket's bytes become on the
// user's screen.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

// Runs kestrel in dir with standard input and output on a new pseudo-terminal
// and returns what the terminal received. Each time the pause prompt shows,
// the next of keys is typed.
std::string run_on_terminal(const run_dir& dir, const char* locale,
                            std::vector<std::string> keys = {}, int* exit_status = nullptr) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    int err = ::open(dir.beside("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, 2);
    ::close(master);
    if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
    std::string lc_all = std::string("LC_ALL=") + locale;
    char* argv[] = {const_cast<char*>(KESTREL_BINARY), nullptr};
    char* envp[] = {lc_all.data(), nullptr};
    ::execve(KESTREL_BINARY, argv, envp);
    ::_exit(127);
  }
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
      // the terminal (Enter turned into LF), so wait for the mode first.
      struct termios mode {};
      while (::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) &&
             std::chrono::steady_clock::now() < deadline)
        ::usleep(1000);
      const std::string& typed = keys[prompts_answered++];
      ssize_t ignored = ::write(master, typed.data(), typed.size());
      (void)ignored;
    }
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      drain();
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

TEST(Screen, OtherLocalesShowQuestionMarks) {
  run_dir dir;
  dir.put("T.TIC", std::string("File FOO.ZIP\r\n") + hostile_desc);
  std::string screen = run_on_terminal(dir, "C");
  EXPECT_EQ(std::string::npos, screen.find("\x1B]")) << screen;
  EXPECT_NE(std::string::npos, screen.find("T?]0;PWNED\x07 Q?[6n B\xC9\xCD\xBB")) << screen;
}

TEST(Screen, PauseWaitsForEnterOnTheKeyboard) {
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

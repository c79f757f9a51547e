// End-to-end paging: the prompt after every 23 listing lines of the run,
// with standard input redirected from lines or from an empty file.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_state.h"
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

// kestrel with its standard output and input on pipes the test holds, so the
// test sees the screen as it comes and answers each pause when it chooses.
class piped_run {
 public:
  explicit piped_run(const run_dir& dir) {
    int output[2], keyboard[2];
    if (::pipe(output) != 0 || ::pipe(keyboard) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
      ::dup2(keyboard[0], 0);
      ::dup2(output[1], 1);
      ::close(keyboard[1]);
      ::close(output[0]);
      ::execl(KESTREL_BINARY, KESTREL_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(keyboard[0]);
    ::close(output[1]);
    screen_ = output[0];
    keyboard_ = keyboard[1];
  }
  ~piped_run() {
    if (keyboard_ >= 0) ::close(keyboard_);
    if (screen_ >= 0) ::close(screen_);
    if (child_ > 0 && !reaped_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  bool started() const { return child_ > 0 && screen_ >= 0; }

  // The screen up to a pause: what arrives until the prompt has and the run
  // reads its keyboard, then all the pipe holds.
  std::string screen_at_pause() {
    std::string got;
    if (!read_until(screen_, got, prompt)) return got;
    if (!eventually([&] { return blocked_reading(child_, 0); })) return got;
    read_waiting(screen_, got);
    return got;
  }
  void type(std::string_view keys) { (void)!::write(keyboard_, keys.data(), keys.size()); }
  // The rest of the screen, to its end, and the wait status (-1 when the run
  // did not end).
  std::string finish(int& status) {
    ::close(keyboard_);
    keyboard_ = -1;
    std::string rest;
    read_to_end(screen_, rest);
    reaped_ = ended_within(child_, patience, status);
    if (!reaped_) status = -1;
    return rest;
  }

 private:
  pid_t child_ = -1;
  int screen_ = -1, keyboard_ = -1;
  bool reaped_ = false;
};

// A reader of a pipe gets every line as it is shown: at a pause, all the
// lines before it and the prompt have arrived, each whole, and nothing after
// them. The pause here falls after a main line, before its continuation, and
// the reader waits at the pause without sending anything.
TEST(Paging, PipeReaderHasEveryLineUpToThePause) {
  run_dir dir;
  for (int i = 0; i < 12; ++i)
    dir.put("T" + std::to_string(i) + ".TIC",
            "File FOO.ZIP\r\nDesc " + std::string(44, 'a') + " tail\r\n");
  piped_run run(dir);
  ASSERT_TRUE(run.started());
  std::string main_line = "FOO.ZIP           999  00-00-00  " + std::string(44, 'a') + " ";
  main_line.resize(79, ' ');
  std::string cont_line = std::string(31, ' ') + "| tail";
  cont_line.resize(79, ' ');
  std::string before_pause;
  for (int i = 1; i <= 23; ++i) before_pause += (i % 2 == 1 ? main_line : cont_line) + "\r\n";
  before_pause += prompt;
  std::string at_pause = run.screen_at_pause();
  run.type("\r");
  int status = 0;
  std::string rest = run.finish(status);

  EXPECT_TRUE(same_bytes(before_pause, at_pause));
  EXPECT_TRUE(same_bytes(cont_line + "\r\n" + count_and_banner(12), rest));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 18) << status;
}

// Tickets that go, or become a FIFO or a directory, while the run waits at a
// pause are passed over when their turn comes: not opened, not counted, no
// message, and the FIFO never holds the run up.
TEST(Paging, TicketsChangedDuringThePauseArePassedOver) {
  run_dir dir;
  constexpr int tickets = 30;
  auto number = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", i);
    return std::string(text);
  };
  for (int i = 0; i < tickets; ++i)
    dir.put("T" + number(i) + ".TIC", "File A" + number(i) + ".ZIP\r\nDesc d\r\n");
  piped_run run(dir);
  ASSERT_TRUE(run.started());
  std::string at_pause = run.screen_at_pause();
  ASSERT_NE(std::string::npos, at_pause.find(prompt)) << at_pause;
  std::vector<std::string> waiting;
  for (int i = 0; i < tickets; ++i)
    if (at_pause.find("A" + number(i) + ".ZIP ") == std::string::npos) waiting.push_back(number(i));
  ASSERT_EQ(7u, waiting.size());
  ASSERT_EQ(0, ::unlink(dir.at("T" + waiting[0] + ".TIC").c_str()));
  ASSERT_EQ(0, ::unlink(dir.at("T" + waiting[1] + ".TIC").c_str()));
  ASSERT_EQ(0, ::mkfifo(dir.at("T" + waiting[1] + ".TIC").c_str(), 0644));
  ASSERT_EQ(0, ::unlink(dir.at("T" + waiting[2] + ".TIC").c_str()));
  ASSERT_EQ(0, ::mkdir(dir.at("T" + waiting[2] + ".TIC").c_str(), 0755));
  run.type("\r");
  int status = 0;
  std::string rest = run.finish(status);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 18) << status;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string::npos, rest.find("A" + waiting[i] + ".ZIP"));
  for (int i = 3; i < 7; ++i) EXPECT_NE(std::string::npos, rest.find("A" + waiting[i] + ".ZIP"));
  EXPECT_EQ(std::string::npos, rest.find("Archive file name not found"));
  EXPECT_NE(std::string::npos, rest.find(count_and_banner(27))) << rest;
}

// The progress line: on a terminal only, for runs above the threshold, at
// most one rewrite a quarter of a second, erased at the end.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fake_host.h"

namespace {

TEST(ProgressText, ThousandsSeparated) {
  struct {
    std::size_t done, total;
    const char* text;
  } cases[] = {
      {0, 5001, "0 of 5,001 tickets"},
      {412000, 1000000, "412,000 of 1,000,000 tickets"},
      {999, 1000, "999 of 1,000 tickets"},
      {123456789, 1234567890, "123,456,789 of 1,234,567,890 tickets"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.done, c.total), c.text);
}

// What the line wrote on a pseudo-terminal, for a run of total tickets that
// advances to each of the counts given, the clock moved by step_ns between
// them.
std::string written(int fd, int master, std::size_t total,
                    std::initializer_list<std::size_t> counts, long step_ns) {
  fake_host clock;
  clock.freeze_clock = true;
  {
    scoped_host fake(clock);
    progress_line line(total, fd);
    for (std::size_t done : counts) {
      line.advance(done);
      clock.frozen_time.tv_nsec += step_ns;
      clock.frozen_time.tv_sec += clock.frozen_time.tv_nsec / 1000000000;
      clock.frozen_time.tv_nsec %= 1000000000;
    }
  }
  std::string bytes;
  if (master < 0) return bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(master, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(got));
  return bytes;
}

class ProgressOnTerminal : public testing::Test {
 protected:
  void SetUp() override {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    struct termios mode;
    ASSERT_EQ(0, ::tcgetattr(slave_, &mode));
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(0, ::tcsetattr(slave_, TCSANOW, &mode));
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(ProgressOnTerminal, RewrittenAtMostFourTimesASecondAndErased) {
  // Two counts within a quarter of a second: the second is not written.
  EXPECT_EQ(written(slave_, master_, 10000, {256, 512, 768}, 200000000),
            "\r\033[Kkestrel-check: 256 of 10,000 tickets"
            "\r\033[Kkestrel-check: 768 of 10,000 tickets"
            "\r\033[K");
}

TEST_F(ProgressOnTerminal, NothingForAFewThousandTickets) {
  EXPECT_EQ(written(slave_, master_, progress_threshold, {256, 512}, 300000000), "");
}

TEST(ProgressElsewhere, NothingWhereStandardErrorIsNoTerminal) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(written(pipe_ends[1], pipe_ends[0], 1000000, {256, 512}, 300000000), "");
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace

// End-to-end runs with nobody at the screen: standard input at its end or a
// terminal nobody types on, and standard output on a service manager's
// socket, a pipe whose reader goes, or a full disk. Each run ends by itself
// with the status of a complete run and PCBDIR whole.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_state.h"
#include "e2e_support.h"

namespace {

// 60 tickets of one line each: two pauses, after lines 23 and 46.
void put_sixty_tickets(const run_dir& dir) {
  for (int i = 0; i < 60; ++i)
    dir.put("T" + std::to_string(i) + ".TIC",
            "File F" + std::to_string(i) + ".ZIP\r\nDesc Ticket " + std::to_string(i) + "\r\n");
}

enum class end_kind {
  dev_null,
  terminal,     // a pseudo-terminal nobody types on
  socket,       // one end of a stream socketpair, standard output and error both
  reader_goes,  // a pipe whose reader closes after a few lines
  dev_full,
  file,
};

struct unattended_case {
  const char* name;
  end_kind in, out;
  const char* reason;  // of the one line on standard error; nullptr: none
};

void PrintTo(const unattended_case& c, std::ostream* out) { *out << c.name; }

class UnattendedTest : public testing::TestWithParam<unattended_case> {};

TEST_P(UnattendedTest, EndsByItselfWithTheListingWhole) {
  const unattended_case& c = GetParam();
  run_dir dir;
  put_sixty_tickets(dir);
  run_options plain;
  plain.stdin_dev_null = true;
  run_result reference = run_kestrel(dir, plain);
  ASSERT_EQ(18, reference.exit_status);
  const std::string listing = dir.get("PCBDIR");
  ASSERT_TRUE(::unlink(dir.at("PCBDIR").c_str()) == 0);

  // Every descriptor here is close-on-exec, so the run holds only its own
  // three: a pipe's reader that closes is really gone.
  int in = -1, out = -1, err = -1, master = -1, far_end = -1;
  std::vector<int> ours;
  auto keep = [&](int fd) {
    ours.push_back(fd);
    return fd;
  };
  std::string errors_path = dir.beside("stderr");
  err = keep(::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (c.in == end_kind::dev_null) in = keep(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (c.in == end_kind::terminal) {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      std::string why = std::string("no pseudo-terminal here: ") + std::strerror(errno);
      for (int fd : ours) ::close(fd);
      GTEST_SKIP() << why;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    keep(master);
    in = keep(slave);
  }
  if (c.out == end_kind::socket) {
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    out = err = keep(pair[0]);
    far_end = keep(pair[1]);
  } else if (c.out == end_kind::reader_goes) {
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe2(pipe_ends, O_CLOEXEC));
    far_end = pipe_ends[0];
    out = keep(pipe_ends[1]);
  } else if (c.out == end_kind::dev_full) {
    out = keep(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  } else {
    out =
        keep(::open(dir.beside("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  }
  ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);

  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(KESTREL_BINARY, KESTREL_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent keeps only what it reads from and the terminal's master.
  for (int fd : ours)
    if (fd != master && fd != far_end) ::close(fd);
  // Until the run ends, or 20 seconds: what arrives at the far end is read,
  // and a reader that goes closes its end after three lines.
  std::string received;
  int status = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    if (far_end >= 0) {
      (void)read_some(far_end, received,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
      if (c.out == end_kind::reader_goes &&
          std::count(received.begin(), received.end(), '\n') >= 3) {
        ::close(far_end);
        far_end = -1;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  if (far_end >= 0) {  // the rest of what the run left in the socket
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(far_end, buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    ::close(far_end);
  }
  if (master >= 0) ::close(master);

  ASSERT_TRUE(ended) << "the run waited for a key nobody can see the prompt for";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(18, WEXITSTATUS(status));
  EXPECT_TRUE(same_bytes(listing, dir.get("PCBDIR")));
  EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
  std::string expected_errors = c.reason == nullptr
                                    ? ""
                                    : std::string("kestrel: standard output: ") + c.reason +
                                          "; the listing is still written\r\n";
  if (c.out == end_kind::socket) {
    EXPECT_TRUE(same_bytes(reference.screen, received)) << "the socket gets the whole screen";
  } else {
    EXPECT_EQ(expected_errors, slurp(errors_path));
  }
  if (c.out == end_kind::file) {
    EXPECT_TRUE(same_bytes(reference.screen, slurp(dir.beside("stdout"))));
  }
  if (c.out == end_kind::reader_goes) {
    EXPECT_EQ(0u, reference.screen.find(received)) << "the reader got the start of the screen";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UnattendedTest,
    testing::Values(
        // A service manager's log stream: no keyboard behind standard error.
        unattended_case{"ServiceManagerSocket", end_kind::dev_null, end_kind::socket, nullptr},
        // kestrel | head -3 from a terminal nobody types on.
        unattended_case{"PipeReaderGoesTerminalInput", end_kind::terminal, end_kind::reader_goes,
                        "Broken pipe"},
        unattended_case{"FullDiskTerminalInput", end_kind::terminal, end_kind::dev_full,
                        "No space left on device"},
        // A cron job's log on a full disk.
        unattended_case{"FullDiskNoInput", end_kind::dev_null, end_kind::dev_full,
                        "No space left on device"},
        // No input and a log file: the usual unattended form.
        unattended_case{"LogFileNoInput", end_kind::dev_null, end_kind::file, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

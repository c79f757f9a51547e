// Waiting for what a child process shows or does, never for a guessed time:
// the deadline only keeps a broken run from holding the suite up, and is
// generous so that a slow or loaded machine still passes.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

constexpr std::chrono::milliseconds patience{60000};

// Checks condition until it holds or limit has passed; true when it held.
// Used for states that no descriptor signals (a terminal mode, a process
// blocked in a call).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = patience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True when descriptors a of process pid and b of process pid name the same
// open file (the same terminal opened twice, say).
inline bool same_file(pid_t pid, long a, long b) {
  if (a == b) return true;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  char first[256] = {}, second[256] = {};
  ssize_t n = ::readlink((fds + std::to_string(a)).c_str(), first, sizeof first - 1);
  ssize_t m = ::readlink((fds + std::to_string(b)).c_str(), second, sizeof second - 1);
  return n > 0 && n == m && std::string_view(first, n) == std::string_view(second, m);
}

// True while process pid is blocked waiting for input on descriptor fd, as
// a pause waits for its key: in a read of fd, or in a poll with no time
// limit that waits for input on fd or on another descriptor of the same
// file. Where the kernel does not show the call, a process asleep counts.
inline bool blocked_reading(pid_t pid, int fd) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream call(proc + "/syscall");
  std::string number;
  if (call >> number) {
    unsigned long arguments[3] = {};
    for (unsigned long& argument : arguments) {
      std::string text;
      if (!(call >> text)) return false;
      argument = std::strtoul(text.c_str(), nullptr, 16);
    }
    if (number == std::to_string(SYS_read)) return static_cast<long>(arguments[0]) == fd;
    bool endless_poll = (number == std::to_string(SYS_poll) &&
                         static_cast<int>(arguments[2] & 0xFFFFFFFFu) == -1) ||
                        (number == std::to_string(SYS_ppoll) && arguments[2] == 0);
    if (!endless_poll || arguments[1] == 0 || arguments[1] > 16) return false;
    struct pollfd polled[16];
    std::ifstream memory(proc + "/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(arguments[0]));
    if (!memory.read(reinterpret_cast<char*>(polled),
                     static_cast<std::streamsize>(arguments[1] * sizeof(struct pollfd))))
      return false;
    for (unsigned long i = 0; i < arguments[1]; ++i)
      if ((polled[i].events & POLLIN) != 0 && same_file(pid, polled[i].fd, fd)) return true;
    return false;
  }
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

using deadline_t = std::chrono::steady_clock::time_point;

// True when fd is readable (or at its end) before deadline.
inline bool ready_by(int fd, deadline_t deadline) {
  int events;
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd ready {
      fd, POLLIN, 0
    };
    events = ::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
  } while (events < 0 && errno == EINTR);
  return events > 0;
}

// One read of fd into shown, waiting until deadline for data: the bytes
// read, 0 at the end of the data, -1 when none came in time.
inline ssize_t read_some(int fd, std::string& shown, deadline_t deadline) {
  if (!ready_by(fd, deadline)) return -1;
  char buffer[4096];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) shown.append(buffer, static_cast<std::size_t>(got));
  return got < 0 ? -1 : got;
}

// Reads fd into shown until shown holds text at or after from; true when it
// does, false at the end of the data or when patience runs out.
inline bool read_until(int fd, std::string& shown, std::string_view text, std::size_t from = 0) {
  deadline_t deadline = std::chrono::steady_clock::now() + patience;
  while (shown.find(text, from) == std::string::npos)
    if (read_some(fd, shown, deadline) <= 0) return false;
  return true;
}

// Reads fd into shown to the end of its data; true when the end came.
inline bool read_to_end(int fd, std::string& shown) {
  deadline_t deadline = std::chrono::steady_clock::now() + patience;
  ssize_t got;
  while ((got = read_some(fd, shown, deadline)) > 0) {
  }
  return got == 0;
}

// Reads into shown what fd holds already, waiting for nothing more.
inline void read_waiting(int fd, std::string& shown) {
  while (read_some(fd, shown, std::chrono::steady_clock::now()) > 0) {
  }
}

// Waits up to limit for child to end; true, with its wait status and
// resource usage, when it did.
inline bool ended_within(pid_t child, std::chrono::milliseconds limit, int& status,
                         struct rusage* usage = nullptr) {
  auto reaped = [&] {
    pid_t done;
    while ((done = ::wait4(child, &status, WNOHANG, usage)) < 0 && errno == EINTR) {
    }
    return done == child;
  };
  int exit_event = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (exit_event < 0) return eventually(reaped, limit);  // a kernel without pidfd_open
  bool ended = ready_by(exit_event, std::chrono::steady_clock::now() + limit) && reaped();
  ::close(exit_event);
  return ended;
}

// Reads into shown all that has been written to a pseudo-terminal so far:
// a mark written on its slave side arrives on master behind all of it.
inline bool read_all_written(int master, int slave, std::string& shown) {
  constexpr std::string_view mark = "\x01(all shown)\x01";
  std::size_t from = shown.size();
  if (::write(slave, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) return false;
  if (!read_until(master, shown, mark, from)) return false;
  shown.erase(shown.find(mark, from), mark.size());
  return true;
}

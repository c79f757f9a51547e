// The held tickets stand for the copy's files only where they give the same
// bytes the files would: to the thread that reads the tickets, and while the
// held file can be read; every other open reads the file itself.
#include "held_tickets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "fake_host.h"
#include "scratch_dir.h"

namespace {

// A host whose reads at an offset fail, as a held file on a failing disk.
struct failing_pread_host : fake_host {
  bool fail_pread = false;
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    if (fail_pread) {
      errno = EIO;
      return -1;
    }
    return fake_host::pread(fd, buffer, count, offset);
  }
};

// The bytes an open of name through the host in use reads, or the error.
std::string read_through_host(const char* name) {
  int fd = host().open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::string("open failed: ") + std::strerror(errno);
  std::string bytes;
  char buffer[256];
  for (ssize_t got; (got = host().read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(got));
  (void)host().close(fd);
  return bytes;
}

TEST(HeldTickets, ServeOnlyWhereTheyGiveTheFilesBytes) {
  struct held_case {
    const char* name;
    bool other_thread;  // the open comes from a thread of the run's own (a CRC worker)
    bool held_file_fails;
    const char* expected;
  };
  const held_case cases[] = {
      {"TheReadingThread", false, false, "as held"},
      {"AnotherThread", true, false, "as on disk"},
      {"HeldFileUnreadable", false, true, "as on disk"},
  };
  for (const held_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    // Bytes that differ from the held ones show which were read.
    dir.put("A.TIC", "as on disk");
    int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    held_tickets held;
    ASSERT_TRUE(held.open_in(directory, 1));
    held.add("A.TIC", "as held");
    ASSERT_TRUE(held.finish());
    scoped_cwd in(dir.path());
    failing_pread_host host;
    scoped_host fake(host);
    reading_held_tickets reading(held);
    host.fail_pread = c.held_file_fails;
    std::string got;
    if (c.other_thread)
      std::thread([&got] { got = read_through_host("A.TIC"); }).join();
    else
      got = read_through_host("A.TIC");
    EXPECT_EQ(got, c.expected);
    ::close(directory);
  }
}

}  // namespace

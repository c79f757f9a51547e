// The tickets of a large directory read ahead by threads of their own: each
// handed over in turn as the walk would have read it, every ticket opened
// once, and the report byte for byte the one of the walk's own reads.
#include "ticket_read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "crc_workers.h"
#include "diagnose.h"
#include "night_plan.h"
#include "preparation.h"
#include "report.h"
#include "report_text.h"
#include "scratch_dir.h"
#include "services_state.h"
#include "walk.h"

namespace {

// A host that fails the open of NOOPEN.TIC (EACCES) and every read of
// NOREAD.TIC (EIO), and notes which thread opened each ticket; safe to call
// from the read-ahead's threads.
struct faulty_host : host_layer {
  faulty_host() : host_layer(real) {}

  int open(const char* path, int flags, mode_t mode) override {
    const std::string name = path;
    if (name == "NOOPEN.TIC") {
      errno = EACCES;
      return -1;
    }
    int fd = inner_.open(path, flags, mode);
    note_open(name);
    if (name == "NOREAD.TIC") unreadable = fd;
    return fd;
  }
  // The preparation's opens, in the inbound's directory.
  int openat(int directory, const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) == O_RDONLY) note_open(path);
    return inner_.openat(directory, path, flags, mode);
  }
  void note_open(const std::string& name) {
    if (!name.ends_with(".TIC")) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++opens[name];
    if (std::this_thread::get_id() != walk_thread) ++opened_by_others;
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    if (fd == unreadable) {
      errno = EIO;
      return -1;
    }
    return inner_.read(fd, buffer, count);
  }
  int close(int fd) override {
    if (fd == unreadable) unreadable = -1;
    return inner_.close(fd);
  }

  int opens_of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return opens[name];
  }
  std::map<std::string, int> opened_twice() {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, int> twice;
    for (const auto& [name, count] : opens)
      if (count > 1) twice[name] = count;
    return twice;
  }

  posix_host real;
  std::mutex mutex;
  std::map<std::string, int> opens;
  std::size_t opened_by_others = 0;
  std::atomic<int> unreadable{-1};
  const std::thread::id walk_thread = std::this_thread::get_id();
};

// Tickets of the forms the walk reads differently, many times over: clean,
// LF line ends, Desc first, longer than the text service's first load, an
// archive that is not there; and once each a FIFO, a directory, a link, an
// empty ticket and the two the faulty host fails.
void put_tickets(const scratch_dir& dir, int count, const std::string& under = "") {
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "T%07d", i);
    const std::string archive = std::string("A") + (name + 1) + ".ZIP";
    const char* forms[] = {"File %s\r\nDesc clean\r\nSize 5\r\n", "Area X\nFile %s\nDesc lf\n",
                           "Desc first\r\nFile %s\r\n", "File %s\r\nDesc long\r\n",
                           "File GONE.ZIP\r\nDesc gone\r\n"};
    char text[128];
    std::snprintf(text, sizeof text, forms[i % 5], archive.c_str());
    std::string ticket = text;
    if (i % 5 == 3) ticket += std::string(5000, '-') + "\r\nDesc past the first load\r\n";
    dir.put(under + name + ".TIC", ticket);
    dir.put(under + archive, "12345");
  }
  ASSERT_EQ(::mkfifo(dir.at(under + "FIFO.TIC").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.at(under + "DIR.TIC").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("T0000000.TIC", dir.at(under + "LINK.TIC").c_str()), 0);
  dir.put(under + "EMPTY.TIC", "");
  dir.put(under + "NOOPEN.TIC", "File A0000000.ZIP\r\n");
  dir.put(under + "NOREAD.TIC", "File A0000001.ZIP\r\n");
}

// The report of the current directory, text then JSON, read ahead from
// tickets on.
std::string report_reading_ahead_from(std::size_t tickets) {
  read_ahead_from(tickets);
  std::string out = text_and_json_report();
  read_ahead_from(1024);
  return out;
}

TEST(ReadAhead, ReportIsTheOneOfTheWalksOwnReads) {
  scratch_dir dir;
  put_tickets(dir, 700);  // more than the read-ahead's window
  scoped_cwd in(dir.path());
  faulty_host faulty;
  scoped_host fake(faulty);
  const std::string alone = report_reading_ahead_from(SIZE_MAX);
  ASSERT_EQ(faulty.opened_by_others, 0u);
  for (const char* name : {"FIFO.TIC", "DIR.TIC", "NOOPEN.TIC", "NOREAD.TIC", "extra-desc"})
    ASSERT_NE(alone.find(name), std::string::npos) << name;
  EXPECT_EQ(report_reading_ahead_from(0), alone);
  EXPECT_GT(faulty.opened_by_others, 0u);
}

TEST(ReadAhead, EachTicketOpenedOnce) {
  scratch_dir dir;
  put_tickets(dir, 300);
  // A ticket that cannot be read is read again by the findings, as in a
  // walk without read-ahead.
  ASSERT_EQ(::unlink(dir.at("NOREAD.TIC").c_str()), 0);
  scoped_cwd in(dir.path());
  faulty_host counting;
  scoped_host fake(counting);
  read_ahead_from(0);
  reset_services();
  check_options options;
  options.crc = false;
  check_report report = walk_directory(options);
  read_ahead_from(1024);
  reset_services();
  EXPECT_EQ(report.tickets.size(), 303u);  // no FIFO or directory among them
  // The read-ahead's threads made the opens, the walk none of its own.
  EXPECT_GE(counting.opened_by_others, 300u);
  EXPECT_EQ(counting.opened_twice(), (std::map<std::string, int>{}));
}

// The read-ahead itself: each name handed over in turn, past its window,
// with what its open, its kind and its reading gave.
TEST(ReadAhead, TakesEachTicketInTurn) {
  scratch_dir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    names.push_back("R" + std::to_string(i) + ".TIC");
    dir.put(names.back(), std::string(static_cast<std::size_t>(i), 'x'));
  }
  ASSERT_EQ(::mkdir(dir.at("SUB.TIC").c_str(), 0700), 0);
  dir.put("BIG.TIC", std::string((1 << 20) + 1, 'b'));
  names.insert(names.begin() + 300, {"GONE.TIC", "SUB.TIC", "BIG.TIC"});
  scoped_cwd in(dir.path());
  posix_host real;
  ticket_names list;
  for (const std::string& name : names) ASSERT_TRUE(list.add(name));
  ASSERT_FALSE(list.add("LONGERTHAN12.TIC"));
  ticket_read_ahead ahead(std::move(list), real, 3);
  ASSERT_EQ(ahead.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(ahead.next(), i);
    ticket_read_ahead::ticket got = ahead.take();
    const std::string& name = names[i];
    if (name == "GONE.TIC") {
      EXPECT_EQ(got.open_error, ENOENT);
    } else if (name == "SUB.TIC" || name == "BIG.TIC") {
      EXPECT_TRUE(got.left) << name;
      EXPECT_EQ(got.bytes, "") << name;
    } else {
      ASSERT_EQ(got.open_error, 0) << name;
      EXPECT_FALSE(got.left) << name;
      EXPECT_EQ(got.read_error, 0) << name;
      EXPECT_EQ(got.bytes, dir.get(name)) << name;
      EXPECT_EQ(static_cast<std::size_t>(got.info.st_size), got.bytes.size()) << name;
    }
  }
}

// Through the layer: the next ticket is served, one asked out of turn and
// one not in the list go to the host, every other call too.
TEST(ReadAhead, LayerServesOnlyTheTicketsInTurn) {
  scratch_dir dir;
  for (const char* name : {"A.TIC", "B.TIC", "C.TIC", "D.TIC"}) dir.put(name, name);
  scoped_cwd in(dir.path());
  faulty_host counting;
  scoped_host fake(counting);
  {
    ticket_names list;
    for (const char* name : {"A.TIC", "B.TIC", "C.TIC"}) ASSERT_TRUE(list.add(name));
    ticket_read_ahead ahead(std::move(list), counting, 1);
    reading_ahead layer(ahead);
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    const std::pair<const char*, int> opens[] = {
        {"B.TIC", flags},     // served; A dropped
        {"A.TIC", flags},     // out of turn
        {"D.TIC", flags},     // not in the list
        {"C.TIC", O_RDONLY},  // not kestrel's open of a ticket
    };
    for (const auto& [name, how] : opens) {
      int fd = host().open(name, how, 0);
      ASSERT_GE(fd, 0) << name;
      char bytes[16] = {};
      ssize_t got = host().read(fd, bytes, sizeof bytes);
      struct stat info {};
      ASSERT_EQ(host().fstat(fd, &info), 0) << name;
      EXPECT_EQ(host().close(fd), 0) << name;
      ASSERT_GE(got, 0) << name;
      EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(got)), name);
      EXPECT_EQ(info.st_size, static_cast<off_t>(std::strlen(name))) << name;
    }
  }
  // Each read ahead once; the walk's thread opened only the three the
  // read-ahead did not serve.
  EXPECT_EQ(counting.opens,
            (std::map<std::string, int>{{"A.TIC", 2}, {"B.TIC", 1}, {"C.TIC", 2}, {"D.TIC", 1}}));
  EXPECT_EQ(counting.opened_by_others, 3u);
}

// A prepared copy as a text: each entry's name, kind, bytes and last-write
// time, in name order.
std::string copy_as_text(const std::string& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    struct stat info {};
    const std::string path = entry.path().string();
    if (::lstat(path.c_str(), &info) != 0) continue;
    // The copy's marker is made at the time of the run.
    const bool marker = entry.path().filename() == ".kestrel-prepared";
    std::string text = std::to_string(info.st_mode & S_IFMT) + " ";
    if (!marker)
      text +=
          std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " ";
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries[entry.path().filename().string()] = text;
  }
  std::string all;
  for (const auto& [name, text] : entries) all += name + "\n" + text + "\n";
  return all;
}

// A preparation of in into out, read ahead from tickets on: what it said,
// what it left out and counted, and the copy.
std::string prepared_reading_ahead_from(const scratch_dir& root, const char* out,
                                        std::size_t tickets) {
  read_ahead_from(tickets);
  reset_services();
  preparation prepared;
  testing::internal::CaptureStderr();
  bool ok = prepare_directory(out, "in", nullptr, nullptr, prepared);
  std::string said = testing::internal::GetCapturedStderr();
  read_ahead_from(1024);
  EXPECT_EQ(::chdir(root.path().c_str()), 0);
  reset_services();
  std::string text = std::string(ok ? "ok\n" : "failed\n") + said;
  for (const prepare_change& change : prepared.not_copied)
    text += change.code + " " + change.message + "\n";
  text += std::to_string(prepared.tickets_written) + " " +
          std::to_string(prepared.tickets_rewritten) + "\n";
  return text + copy_as_text(root.at(out));
}

TEST(ReadAhead, PreparedCopyIsTheOneOfThePlansOwnReads) {
  scratch_dir root;
  ASSERT_EQ(::mkdir(root.at("in").c_str(), 0777), 0);
  put_tickets(root, 700, "in/");
  ASSERT_EQ(::unlink(root.at("in/NOOPEN.TIC").c_str()), 0);
  ASSERT_EQ(::unlink(root.at("in/NOREAD.TIC").c_str()), 0);
  scoped_cwd here(root.path());
  const std::string alone = prepared_reading_ahead_from(root, "OUT1", SIZE_MAX);
  for (const char* seen : {"symbolic-link", "T0000699.TIC"})
    ASSERT_NE(alone.find(seen), std::string::npos) << seen;
  std::string ahead;
  {
    faulty_host counting;  // fails nothing here: those two are gone
    scoped_host fake(counting);
    ahead = prepared_reading_ahead_from(root, "OUT2", 0);
    EXPECT_GE(counting.opened_by_others, 700u);
    EXPECT_EQ(counting.opened_twice(), (std::map<std::string, int>{}));
  }
  EXPECT_EQ(ahead, alone);
  // A night over the copy of the night before, too.
  ahead = prepared_reading_ahead_from(root, "OUT2", 0);
  EXPECT_EQ(ahead, alone);
}

// A host out of descriptors for every thread but the walk's, after the
// first few tickets the read-ahead opens: as when its threads meet the
// process's limit on open files.
struct starved_host : host_layer {
  starved_host() : host_layer(real) {}

  int open(const char* path, int flags, mode_t mode) override {
    return starved(path) ? -1 : inner_.open(path, flags, mode);
  }
  int openat(int directory, const char* path, int flags, mode_t mode) override {
    return starved(path) ? -1 : inner_.openat(directory, path, flags, mode);
  }
  bool starved(const char* path) {
    if (std::this_thread::get_id() == walk_thread || !std::string_view(path).ends_with(".TIC"))
      return false;
    if (++opened_by_others <= 50) return false;
    errno = EMFILE;
    return true;
  }

  posix_host real;
  std::atomic<int> opened_by_others{0};
  const std::thread::id walk_thread = std::this_thread::get_id();
};

// The tickets the read-ahead could not open for want of descriptors are
// opened by the walk or the plan itself: the report and the copy are those
// of a run without read-ahead, with no ticket called unreadable.
TEST(ReadAhead, TicketsTheThreadsCannotOpenAreLeftToTheWalk) {
  scratch_dir root;
  ASSERT_EQ(::mkdir(root.at("in").c_str(), 0777), 0);
  put_tickets(root, 300, "in/");
  scoped_cwd here(root.path());
  const std::string alone_copy = prepared_reading_ahead_from(root, "OUT1", SIZE_MAX);
  std::string alone_report, ahead_report, ahead_copy;
  {
    scoped_cwd in(root.at("in"));
    alone_report = report_reading_ahead_from(SIZE_MAX);
  }
  {
    starved_host starved;
    scoped_host fake(starved);
    {
      scoped_cwd in(root.at("in"));
      ahead_report = report_reading_ahead_from(0);
    }
    ahead_copy = prepared_reading_ahead_from(root, "OUT2", 0);
    EXPECT_GT(starved.opened_by_others, 50);
  }
  EXPECT_EQ(ahead_report, alone_report);
  EXPECT_EQ(ahead_copy, alone_copy);
}

}  // namespace

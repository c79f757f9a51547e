// Each ticket is opened once in a run, in the report and in the preparation
// alike: the facts the listing, the findings, the plan and the rewritten
// ticket need come from one reading. Each archive is read at most once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "check.h"
#include "crc_workers.h"
#include "diagnose.h"
#include "directory_search.h"
#include "fake_host.h"
#include "held_tickets.h"
#include "night_plan.h"
#include "report_tickets.h"
#include "scratch_dir.h"
#include "services_state.h"
#include "walk.h"

namespace {

// Tickets of the forms the findings read differently: a clean one, LF line
// ends, Desc before File, a Size that differs, no File line, two naming one
// archive, one whose archive is only there under another name, and one
// longer than the text-file service's first load.
void put_inbound(const scratch_dir& root, const std::string& dir) {
  ::mkdir(root.at(dir).c_str(), 0777);
  root.put(dir + "/CLEAN.TIC", "File FOO.ZIP\r\nDesc clean\r\nSize 5\r\n");
  root.put(dir + "/LF.TIC", "Area X\nFile BAR.ZIP\nDesc lf only\n");
  root.put(dir + "/BEFORE.TIC", "Desc first\r\nFile BAR.ZIP\r\n");
  root.put(dir + "/SIZE.TIC", "File FOO.ZIP\r\nDesc d\r\n Size 999\r\n");
  root.put(dir + "/NOFILE.TIC", "Area X\r\nDesc nothing\r\n");
  root.put(dir + "/RENAMED.TIC", "File GONE.ZIP\r\nDesc r\r\nSize 3\r\nCrc 352441C2\r\n");
  root.put(dir + "/FOO.ZIP", "12345");
  root.put(dir + "/BAR.ZIP", "bar");
  root.put(dir + "/GONE.ZI0", "abc");
  root.put(dir + "/LONG.TIC", "File LONG.ZIP\r\nDesc long\r\n" + std::string(5000, '-') + "\r\n" +
                                  "Desc a second, past the first load\r\n");
  root.put(dir + "/LONG.ZIP", "long");
}

// The ticket files opened more than once, with their counts.
std::map<std::string, int> opened_twice(const fake_host& host) {
  std::map<std::string, int> counts, twice;
  for (const std::string& path : host.read_opens)
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".TIC") == 0) ++counts[path];
  for (const auto& [path, count] : counts)
    if (count > 1) twice[path] = count;
  return twice;
}

// The report of the current directory as kestrel-check makes it.
check_report report_here() {
  check_options options;
  options.crc = false;
  reset_services();
  check_report report = walk_directory(options);
  diagnose(report, crc_table{});
  return report;
}

TEST(TicketOpenedOnce, InTheReport) {
  scratch_dir root;
  put_inbound(root, "in");
  scoped_cwd here(root.at("in"));
  fake_host counting;
  check_report report;
  {
    scoped_host fake(counting);
    report = report_here();
  }
  EXPECT_EQ(report.tickets.size(), 7u);
  EXPECT_GE(counting.read_opens.size(), 7u);
  // The second Desc, past the first load, is seen.
  bool extra = false;
  for (const ticket_report& t : report_tickets(report))
    for (const finding& f : t.findings)
      extra = extra || (t.name == "LONG.TIC" && f.code == "extra-desc");
  EXPECT_TRUE(extra);
  EXPECT_EQ(opened_twice(counting), (std::map<std::string, int>{}));
}

// The directory is read once in the report: the pass over its entries takes
// the names kestrel's own searches read, names of other forms included.
TEST(DirectoryReadOnce, InTheReport) {
  scratch_dir root;
  put_inbound(root, "in");
  root.put("in/averylongname.zip", "x");
  root.put("in/not.a.ticket.TIC", "File FOO.ZIP\r\n");
  scoped_cwd here(root.at("in"));
  fake_host counting;
  check_report report;
  {
    scoped_host fake(counting);
    report = report_here();
  }
  EXPECT_EQ(counting.count(host_op::opendir), 1);
  // What each named file is found to be.
  std::map<std::string, std::string> found;
  for (const finding& f : report.directory_findings)
    for (const char* name : {"averylongname.zip", "not.a.ticket.TIC", "GONE.ZI0"})
      if (f.message.find(name) != std::string::npos) found[name] += f.code + " " + f.reason;
  EXPECT_EQ(found, (std::map<std::string, std::string>{
                       {"averylongname.zip", "orphan-archive "},
                       {"not.a.ticket.TIC", "skipped-name not-8.3"},
                       {"GONE.ZI0", "orphan-archive "},
                   }));
}

TEST(TicketOpenedOnce, InThePreparationAndTheReportOfTheCopy) {
  scratch_dir root;
  put_inbound(root, "in");
  scoped_cwd here(root.path());
  fake_host counting;
  preparation prepared;
  check_report report;
  std::size_t before_report = 0;
  testing::internal::CaptureStderr();
  {
    scoped_host fake(counting);
    // Twice: the second replaces the copy of the first night.
    ASSERT_TRUE(prepare_directory("OUT", "in", nullptr, nullptr, prepared));
    ASSERT_EQ(::chdir(root.path().c_str()), 0);
    counting.read_opens.clear();
    prepared = preparation{};
    ASSERT_TRUE(prepare_directory("OUT", "in", nullptr, nullptr, prepared));
    before_report = counting.read_opens.size();
    ASSERT_TRUE(prepared.held) << "the copy's file system holds the written tickets";
    reading_held_tickets held(*prepared.held);
    report = report_here();
  }
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(prepared.tickets_written, 5u) << errors;  // two left out as duplicates
  EXPECT_EQ(report.tickets.size(), 5u);
  EXPECT_EQ(opened_twice(counting), (std::map<std::string, int>{}));
  // The report of the copy takes the tickets as they were written, the long
  // one's second Desc included: it opens none of them again.
  std::vector<std::string> reopened;
  for (std::size_t i = before_report; i < counting.read_opens.size(); ++i)
    if (counting.read_opens[i].ends_with(".TIC")) reopened.push_back(counting.read_opens[i]);
  EXPECT_EQ(reopened, std::vector<std::string>{});
  bool extra = false;
  for (const ticket_report& t : report_tickets(report))
    for (const finding& f : t.findings)
      extra = extra || (t.name == "LONG.TIC" && f.code == "extra-desc");
  EXPECT_TRUE(extra);
}

// How many times each archive (a name not ending in .TIC) was opened and
// read, from any thread: the CRC workers read them too.
struct archive_reads : host_layer {
  using host_layer::host_layer;
  int open(const char* path, int flags, mode_t mode) override {
    return note(path, inner_.open(path, flags, mode));
  }
  int openat(int directory, const char* path, int flags, mode_t mode) override {
    return note(path, inner_.openat(directory, path, flags, mode));
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto open = opened.find(fd); open != opened.end()) {
      ++reads[open->second];
      opened.erase(open);  // one reading of the file, however many calls
    }
    return inner_.read(fd, buffer, count);
  }
  int close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      opened.erase(fd);
    }
    return inner_.close(fd);
  }
  int note(std::string_view path, int fd) {
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    if (fd >= 0 && name.find('.') != std::string_view::npos && name.front() != '.' &&
        !name.ends_with(".TIC")) {
      std::lock_guard<std::mutex> lock(mutex);
      opened[fd] = name;
    }
    return fd;
  }
  std::mutex mutex;
  std::map<int, std::string> opened;
  std::map<std::string, int> reads;
};

// A preparation with CRC over the copy of an earlier night, then its
// report, as kestrel-check runs them: each archive is read once (the plan's
// duplicates and renamed archive among them),
// and the CRCs the findings compare are the archives' own.
TEST(ArchiveReadOnce, InThePreparationWithCrcAndTheReportOfTheCopy) {
  scratch_dir root;
  put_inbound(root, "in");
  root.put("in/CRC.TIC", "File CRC.ZIP\r\nDesc right\r\nCrc CBF53A1C\r\n");
  root.put("in/CRC.ZIP", "12345");
  root.put("in/BADCRC.TIC", "File BADCRC.ZIP\r\nDesc wrong\r\nCrc CBF53A1D\r\n");
  root.put("in/BADCRC.ZIP", "12345");
  scoped_cwd here(root.path());
  check_options options;
  check_report report;
  testing::internal::CaptureStderr();
  preparation earlier;
  ASSERT_TRUE(prepare_directory("OUT", "in", nullptr, nullptr, earlier));
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  archive_reads counting(host());
  {
    scoped_host layer(counting);
    preparation prepared;
    start_crc_workers();
    ASSERT_TRUE(prepare_directory("OUT", "in", nullptr, nullptr, prepared));
    join_crc_reading_ahead();
    ASSERT_TRUE(prepared.held);
    reading_held_tickets held(*prepared.held);
    reset_services();
    report = walk_directory(options);
    diagnose(report, finish_crc_workers());
  }
  std::string errors = testing::internal::GetCapturedStderr();
  // GONE.ZI0 is read by the renamed-archive search, never again as the
  // copy's GONE.ZIP.
  EXPECT_EQ(counting.reads, (std::map<std::string, int>{{"BADCRC.ZIP", 1},
                                                        {"BAR.ZIP", 1},
                                                        {"CRC.ZIP", 1},
                                                        {"FOO.ZIP", 1},
                                                        {"GONE.ZI0", 1},
                                                        {"LONG.ZIP", 1}}))
      << errors;
  std::vector<std::string> mismatched;
  for (const ticket_report& t : report_tickets(report))
    for (const finding& f : t.findings)
      if (f.code == "crc-mismatch") mismatched.push_back(t.name);
  EXPECT_EQ(mismatched, std::vector<std::string>{"BADCRC.TIC"});
}

}  // namespace

// A whole run of the listing over the fake host, in a child process with its
// own current directory and standard output and error captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "conversion.h"
#include "fake_host.h"
#include "run_control.h"
#include "scratch_dir.h"
#include "start_run.h"

namespace {

// Every stat of a ticket other than the first one the run looks at fails
// with EIO: the directory gives out part-way through the enumeration.
struct failing_later_tickets_host : fake_host {
  std::string first_ticket;
  int stat(const char* path, struct stat* result) override {
    std::string name = path;
    bool ticket = name.size() > 4 && name.compare(name.size() - 4, 4, ".TIC") == 0;
    if (ticket && first_ticket.empty()) first_ticket = name;
    if (ticket && name != first_ticket) {
      errno = EIO;
      return -1;
    }
    return fake_host::stat(path, result);
  }
};

struct run_outcome {
  int exit_status;
  std::string out, err;
};

// Runs start_run, run_listing and end_run in dir over host, as the program
// does, with standard input on the null device.
run_outcome run_in(const scratch_dir& dir, fake_host& host) {
  scratch_dir capture;
  std::string out_path = capture.at("out"), err_path = capture.at("err");
  pid_t child = ::fork();
  if (child == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(250);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    scoped_host use(host);
    start_run();
    run_listing();
    end_run();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), capture.get("out"),
          capture.get("err")};
}

}  // namespace

TEST(ListingRun, DirectoryFailingPartWaySaysWhyAndKeepsTheListing) {
  scratch_dir dir;
  for (const char* name : {"A.TIC", "B.TIC", "C.TIC"}) dir.put(name, "File X.ZIP\r\nDesc same\r\n");
  failing_later_tickets_host host;
  host.reported_fs_type = 0x6969;  // a network file system: every ticket is stat'ed
  run_outcome run = run_in(dir, host);
  EXPECT_EQ("kestrel: cannot read the current directory: Input/output error\r\n", run.err);
  EXPECT_NE(std::string::npos, run.out.find("0001 .TIC files processed."));
  std::string line = "X.ZIP\t\t  999  00-00-00  same";
  EXPECT_EQ(line + "\r\x1A", dir.get("PCBDIR"));
  EXPECT_EQ(31, run.exit_status);  // the search's code for an I/O error
}

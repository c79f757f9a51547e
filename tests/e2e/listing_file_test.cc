// End-to-end runs whose listing file cannot take the lines: the run goes on
// exactly as usual, then says so on standard error and exits 99.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_state.h"
#include "e2e_support.h"

namespace {

const std::string entry_line = [] {
  std::string line = "FOO.ZIP           999  00-00-00  A file";
  line.resize(79, ' ');
  return line + "\r\n";
}();
const std::string usual_screen = entry_line + count_and_banner(1);

std::string incomplete(std::string_view status) {
  return "KSQ0030: PCBDIR not written completely, file status " + std::string(status) + "\r\n";
}

// The line after it that says what became of PCBDIR.
const std::string left_as_it_was = "kestrel: PCBDIR is left as it was\r\n";
std::string written_in_place(std::string_view why) {
  return "kestrel: PCBDIR is incomplete (written in place: " + std::string(why) + ")\r\n";
}

}  // namespace

TEST(ListingFile, ExistingListingIsReplaced) {
  run_dir dir;
  dir.put("PCBDIR", std::string(10000, 'o'));
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes("FOO.ZIP \t  999  00-00-00  A file\r\x1A", dir.get("PCBDIR")));
  EXPECT_EQ("", run.errors);
  EXPECT_EQ(18, run.exit_status);
}

TEST(ListingFile, LowerCaseNameIsAnotherFile) {
  run_dir dir;
  dir.put("pcbdir", "keep");
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  run_kestrel(dir);
  EXPECT_EQ("keep", dir.get("pcbdir"));
  EXPECT_TRUE(dir.exists("PCBDIR"));
}

struct refused_case {
  const char* name;
  void (*prepare)(const run_dir&);
  const char* status;
  std::string kept;  // what PCBDIR holds afterwards
  std::string fate;  // the line that says so
};

void PrintTo(const refused_case& c, std::ostream* out) { *out << c.name; }

class RefusedListingTest : public testing::TestWithParam<refused_case> {};

TEST_P(RefusedListingTest, RunGoesOnThenReportsAndExits99) {
  const refused_case& c = GetParam();
  run_dir dir;
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  c.prepare(dir);
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes(usual_screen, run.screen));
  EXPECT_EQ(incomplete(c.status) + c.fate, run.errors);
  EXPECT_EQ(99, run.exit_status);
  if (!c.kept.empty()) {
    EXPECT_TRUE(same_bytes(c.kept, dir.get("PCBDIR")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Listings, RefusedListingTest,
    testing::Values(
        refused_case{"ReadOnly",
                     [](const run_dir& dir) {
                       dir.put("PCBDIR", "old");
                       ::chmod(dir.at("PCBDIR").c_str(), 0444);
                     },
                     "37", "old", left_as_it_was},
        refused_case{"ProtectedByCtrlZHeader",
                     [](const run_dir& dir) { dir.put("PCBDIR", "A\x1A old"); }, "9I", "A\x1A old",
                     left_as_it_was},
        refused_case{"Directory",
                     [](const run_dir& dir) { ::mkdir(dir.at("PCBDIR").c_str(), 0777); }, "37", "",
                     left_as_it_was},
        refused_case{"FifoWithoutReader",
                     [](const run_dir& dir) { ::mkfifo(dir.at("PCBDIR").c_str(), 0666); }, "37", "",
                     left_as_it_was},
        refused_case{"FullDisk",
                     [](const run_dir& dir) {
                       ASSERT_EQ(0, ::symlink("/dev/full", dir.at("PCBDIR").c_str()));
                     },
                     "34", "", written_in_place("a symbolic link")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListingFile, LowerCaseCtrlZHeaderIsReplaced) {
  run_dir dir;
  dir.put("PCBDIR", "a\x1A old");
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes("FOO.ZIP \t  999  00-00-00  A file\r\x1A", dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
}

struct full_disk_case {
  const char* name;
  bool hard_linked;  // PCBDIR has a second name, so it is written in place
  bool other_user;   // PCBDIR is another user's: written in place to keep its owner
  std::string fate;
};

// A full file system: a PCBDIR with one name is left whole as it was and the
// hidden file goes; a hard-linked one, written in place, is cut short. The
// line after KSQ0030 tells the two apart.
TEST(ListingFile, FullDiskSaysWhatBecameOfTheListing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const full_disk_case cases[] = {
      {"plain", false, false, left_as_it_was},
      {"hard-linked", true, false, written_in_place("several hard links")},
      {"another user's", false, true, "kestrel: PCBDIR is incomplete (written in place)\r\n"},
  };
  for (const full_disk_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_dir dir;
    std::string mount_point = dir.at("small");
    ::mkdir(mount_point.c_str(), 0777);
    std::string mount = "mount -t tmpfs -o size=2m tmpfs '" + mount_point + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) {
      GTEST_SKIP() << "tmpfs cannot be mounted here";
    }
    for (int i = 0; i < 300; ++i) {
      std::string ticket = "File FOO.ZIP\r\nDesc Ticket number " + std::to_string(i) + "\r\n";
      std::string path = mount_point + "/T" + std::to_string(i) + ".TIC";
      FILE* out = std::fopen(path.c_str(), "wb");
      ASSERT_NE(nullptr, out);
      std::fwrite(ticket.data(), 1, ticket.size(), out);
      std::fclose(out);
    }
    const std::string old_listing = "OLD.ZIP \t  999  00-00-00  the listing before\r\x1a";
    {
      FILE* out = std::fopen((mount_point + "/PCBDIR").c_str(), "wb");
      ASSERT_NE(nullptr, out);
      std::fwrite(old_listing.data(), 1, old_listing.size(), out);
      std::fclose(out);
    }
    std::string run_as;
    if (c.other_user && std::system("command -v setpriv >/dev/null") != 0) {
      GTEST_SKIP() << "no setpriv to run as another user";
    }
    if (c.other_user) {
      // Scratch users: 4301 owns PCBDIR, 4302 runs kestrel, from a copy of
      // it that 4302 can reach.
      ASSERT_EQ(0, ::chmod(mount_point.c_str(), 01777));
      ASSERT_EQ(0, ::chown((mount_point + "/PCBDIR").c_str(), 4301, 4301));
      ASSERT_EQ(0, ::chmod((mount_point + "/PCBDIR").c_str(), 0666));
      ASSERT_EQ(0, ::chmod(dir.beside("").c_str(), 0755));
      std::string program = dir.beside("kestrel");
      std::ofstream(program, std::ios::binary) << slurp(KESTREL_BINARY);
      ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
      run_as = "setpriv --reuid=4302 --regid=4302 --clear-groups " + program;
    }
    if (c.hard_linked) {
      ASSERT_EQ(0, ::link((mount_point + "/PCBDIR").c_str(), (mount_point + "/OTHER").c_str()));
    }
    // Fill the file system, then free exactly one page: the new listing gets
    // room for one 4096-byte buffer and no more.
    std::string fill = "dd if=/dev/zero of='" + mount_point + "/FILLER' bs=4096 2>/dev/null; " +
                       "truncate -s -4096 '" + mount_point + "/FILLER'";
    EXPECT_EQ(0, std::system(fill.c_str()));
    std::string command =
        "cd '" + mount_point + "' && " + (run_as.empty() ? std::string(KESTREL_BINARY) : run_as) +
        " </dev/null >'" + dir.beside("stdout") + "' 2>'" + dir.beside("stderr") + "'";
    int status = std::system(command.c_str());
    std::string listing = slurp(mount_point + "/PCBDIR");
    std::string errors = slurp(dir.beside("stderr"));
    std::string screen = slurp(dir.beside("stdout"));
    std::string leftovers;
    if (DIR* directory = ::opendir(mount_point.c_str())) {
      while (struct dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.' && std::strlen(entry->d_name) > 2) leftovers += entry->d_name;
      }
      ::closedir(directory);
    }
    EXPECT_EQ(0, std::system(("umount '" + mount_point + "'").c_str()));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(99, WEXITSTATUS(status));
    EXPECT_EQ(incomplete("34") + c.fate, errors);
    EXPECT_NE(std::string::npos, screen.find("0300 .TIC files processed.")) << "shown whole";
    if (c.hard_linked || c.other_user) {
      // Cut short where the disk was full: no final Ctrl-Z, not every line.
      EXPECT_EQ(0u, listing.find("FOO.ZIP \t  999  00-00-00  Ticket number "));
      EXPECT_NE('\x1a', listing.back());
      EXPECT_LT(listing.size(), 300u * 40);
    } else {
      EXPECT_TRUE(same_bytes(old_listing, listing));
    }
    EXPECT_EQ("", leftovers);
  }
}

// One run over a single ticket, with PCBDIR's inode before and after it.
struct inode_run {
  ino_t before = 0, after = 0;
  int exit_status = -1;
};

inode_run run_watching_inode(const run_dir& dir) {
  inode_run result;
  struct stat info {};
  if (::stat(dir.at("PCBDIR").c_str(), &info) == 0) result.before = info.st_ino;
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  result.exit_status = run_kestrel(dir).exit_status;
  if (::stat(dir.at("PCBDIR").c_str(), &info) == 0) result.after = info.st_ino;
  return result;
}

// Written in place, as a rename would break what the sysop set up: the link
// stays a link to the same file, both names of a hard-linked file show the
// new listing, and the file keeps its inode.
TEST(ListingFile, LinksAreWrittenInPlace) {
  const std::string fresh = "FOO.ZIP \t  999  00-00-00  A file\r\x1A";
  {
    SCOPED_TRACE("symbolic link");
    run_dir dir;
    dir.put("REAL.LST", "old");
    ASSERT_EQ(0, ::symlink("REAL.LST", dir.at("PCBDIR").c_str()));
    dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
    run_result run = run_kestrel(dir);
    EXPECT_EQ(18, run.exit_status);
    struct stat info {};
    ASSERT_EQ(0, ::lstat(dir.at("PCBDIR").c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(same_bytes(fresh, dir.get("REAL.LST")));
    EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
  }
  {
    SCOPED_TRACE("hard link");
    run_dir dir;
    dir.put("PCBDIR", "old");
    ASSERT_EQ(0, ::link(dir.at("PCBDIR").c_str(), dir.at("OTHER.LST").c_str()));
    inode_run run = run_watching_inode(dir);
    EXPECT_EQ(18, run.exit_status);
    EXPECT_EQ(run.before, run.after);
    EXPECT_TRUE(same_bytes(fresh, dir.get("OTHER.LST")));
    EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
  }
}

// A FIFO with a reader gets the listing as it is written, and stays a FIFO.
TEST(ListingFile, FifoWithReaderGetsTheListing) {
  run_dir dir;
  ASSERT_EQ(0, ::mkfifo(dir.at("PCBDIR").c_str(), 0666));
  // The reader is there before the run: the run opens the FIFO without
  // waiting, and one without a reader is refused.
  int reader = ::open(dir.at("PCBDIR").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::atomic<bool> ended{false};
  inode_run run;
  std::thread runner([&] {
    run = run_watching_inode(dir);
    ended = true;
  });
  std::string received;
  for (;;) {
    char buffer[4096];
    ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 && ended.load()) {
      break;
    } else {
      ready_by(reader, std::chrono::steady_clock::now() + patience);
    }
  }
  runner.join();
  ::close(reader);
  EXPECT_EQ(18, run.exit_status);
  EXPECT_EQ(run.before, run.after);
  EXPECT_TRUE(same_bytes("FOO.ZIP \t  999  00-00-00  A file\r\x1A", received));
  EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
}

TEST(ListingFile, ReplacementKeepsModeAndOwner) {
  run_dir dir;
  dir.put("PCBDIR", "old");
  ASSERT_EQ(0, ::chmod(dir.at("PCBDIR").c_str(), 0640));
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, ::chown(dir.at("PCBDIR").c_str(), 65534, 65534));
  }
  inode_run run = run_watching_inode(dir);
  EXPECT_EQ(18, run.exit_status);
  EXPECT_NE(run.before, run.after) << "replaced by a rename";
  struct stat after {};
  ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &after));
  EXPECT_EQ(0640u, after.st_mode & 07777);
  if (root) {
    EXPECT_EQ(65534u, after.st_uid);
    EXPECT_EQ(65534u, after.st_gid);
  }
  EXPECT_TRUE(same_bytes("FOO.ZIP \t  999  00-00-00  A file\r\x1A", dir.get("PCBDIR")));
}

// A ticket that names PCBDIR sees it as a run writing in place would: there,
// with the bytes written so far (none yet), dated today.
TEST(ListingFile, TicketNamingThePcbdirSeesTheListingBeingWritten) {
  run_dir dir;
  dir.put("PCBDIR", std::string(5000, 'o'));
  dir.put("T.TIC", "File PCBDIR\r\nDesc the listing\r\n");
  run_result run = run_kestrel(dir);
  EXPECT_EQ(18, run.exit_status);
  std::string listing = dir.get("PCBDIR");
  EXPECT_EQ(0u, listing.rfind("PCBDIR\t\t    0  ", 0)) << listing;
}

// A reader of PCBDIR while the run goes on only ever sees the old listing or
// the new one, whole.
TEST(ListingFile, ConcurrentReaderSeesOldOrNewListingWhole) {
  run_dir dir;
  const std::string old_listing(30000, 'o');
  dir.put("PCBDIR", old_listing);
  constexpr int tickets = 20000;
  for (int i = 0; i < tickets; ++i)
    dir.put("T" + std::to_string(i) + ".TIC",
            "File FOO.ZIP\r\nDesc Ticket " + std::to_string(i) + "\r\n");
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  int reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      std::string bytes = dir.get("PCBDIR");
      ++reads;
      if (bytes != old_listing && (seen.empty() || seen.back() != bytes)) seen.push_back(bytes);
    }
  });
  run_options options;
  options.stdin_dev_null = true;
  run_result run = run_kestrel(dir, options);
  done = true;
  reader.join();
  EXPECT_EQ(18, run.exit_status);
  std::string final_listing = dir.get("PCBDIR");
  ASSERT_GT(final_listing.size(), 20000u * 39);
  EXPECT_EQ('\x1A', final_listing.back());
  for (const std::string& bytes : seen) EXPECT_TRUE(bytes == final_listing) << bytes.size();
  EXPECT_GT(reads, 10);
  EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
}

// Ctrl-C (and the other ending signals) while a pause waits: PCBDIR is what
// it was and no hidden file is left.
TEST(ListingFile, SignalAtAPauseLeavesTheOldListing) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    run_dir dir;
    dir.put("PCBDIR", "old listing");
    for (int i = 0; i < 30; ++i)
      dir.put("T" + std::to_string(i) + ".TIC", "File FOO.ZIP\r\nDesc A file\r\n");
    int keyboard[2];
    ASSERT_EQ(0, ::pipe(keyboard));
    std::string out_path = dir.beside("stdout");
    pid_t child = ::fork();
    if (child == 0) {
      if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(keyboard[0], 0);
      ::dup2(out, 1);
      ::close(keyboard[1]);
      ::execl(KESTREL_BINARY, KESTREL_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(keyboard[0]);
    // The pause reads the pipe that the test keeps open and silent.
    EXPECT_TRUE(eventually([&] { return blocked_reading(child, 0); }));
    EXPECT_NE(std::string::npos, slurp(out_path).find("Press <ENTER>"));
    EXPECT_EQ(1u, dir.hidden_names().size()) << "the new listing is being written";
    ::kill(child, signal_number);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(keyboard[1]);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(signal_number, WTERMSIG(status));
    EXPECT_EQ("old listing", dir.get("PCBDIR"));
    EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
  }
}

struct ownership_case {
  const char* name;
  mode_t directory_mode;
  uid_t listing_owner;  // and group 4302
  mode_t listing_mode;
  const char* acl;  // setfacl -m argument; nullptr: none
  uid_t run_as;     // 0: root
  bool replaced;    // a new inode; otherwise written in place
};

void PrintTo(const ownership_case& c, std::ostream* out) { *out << c.name; }

class ListingOwnershipTest : public testing::TestWithParam<ownership_case> {};

// The listing keeps its owner, group, mode and ACL, whoever runs kestrel:
// replaced whole where a new file can keep them, written in place where it
// cannot (another user's file, in a sticky directory too). Scratch users
// 4301 (the owner) and 4302 (the run, of group 4302).
TEST_P(ListingOwnershipTest, KeepsOwnerAndPermissions) {
  const ownership_case& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as other users";
  run_dir dir;
  ASSERT_EQ(0, ::chmod(dir.beside("").c_str(), 0755));
  // The directory and its two files as the case has them; false when the
  // ACL cannot be set there.
  auto lay_out = [&] {
    EXPECT_EQ(0, ::chown(dir.work().c_str(), 4301, 4302));
    EXPECT_EQ(0, ::chmod(dir.work().c_str(), c.directory_mode));
    dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
    dir.put("PCBDIR", "old");
    EXPECT_EQ(0, ::chown(dir.at("PCBDIR").c_str(), c.listing_owner, 4302));
    EXPECT_EQ(0, ::chmod(dir.at("PCBDIR").c_str(), c.listing_mode));
    if (c.acl == nullptr) return true;
    std::string command =
        std::string("setfacl -m ") + c.acl + " '" + dir.at("PCBDIR") + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  };
  // A work file system without ACLs: a scratch tmpfs over the directory.
  struct scratch_mount {
    std::string at;
    ~scratch_mount() {
      if (!at.empty()) (void)std::system(("umount '" + at + "'").c_str());
    }
  } tmpfs;
  if (!lay_out()) {
    std::string mount = "mount -t tmpfs -o size=1m tmpfs '" + dir.work() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no ACL here, and no tmpfs to mount";
    tmpfs.at = dir.work();
    if (!lay_out()) GTEST_SKIP() << "neither this file system nor a tmpfs takes an ACL";
  }
  auto acl = [&] {
    std::string command = "getfacl --omit-header '" + dir.at("PCBDIR") + "' 2>&1";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
      ::pclose(pipe);
    }
    return text;
  };
  std::string acl_before = acl();
  struct stat before {};
  ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &before));
  run_options options;
  options.stdin_dev_null = true;
  options.run_as = c.run_as;
  run_result run = run_kestrel(dir, options);
  EXPECT_EQ("", run.errors);
  EXPECT_EQ(18, run.exit_status);
  EXPECT_TRUE(same_bytes("FOO.ZIP \t  999  00-00-00  A file\r\x1A", dir.get("PCBDIR")));
  struct stat after {};
  ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &after));
  EXPECT_EQ(c.replaced, before.st_ino != after.st_ino);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_gid, after.st_gid);
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(acl_before, acl());
  EXPECT_EQ(std::vector<std::string>{}, dir.hidden_names());
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ListingOwnershipTest,
    testing::Values(
        ownership_case{"GroupMemberInSetgidDirectory", 02775, 4301, 0660, nullptr, 4302, false},
        ownership_case{"AclAsRoot", 0755, 4301, 0644, "u:4303:rw,g::r,m::rw", 0, true},
        ownership_case{"AclAsGroupMember", 02775, 4301, 0660, "u:4303:rw,g::rw,m::rw", 4302, false},
        ownership_case{"StickyDirectory", 01777, 4301, 0666, nullptr, 4302, false},
        ownership_case{"OwnerAsRoot", 0755, 4301, 0640, nullptr, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The directory exchanged for another while the run waits at a pause (as a
// preparation replaces OUT): the listing went to the directory that left,
// so the run says so in one line and exits as a run whose listing could
// not be written. A run whose directory stayed says nothing.
TEST(ListingFile, DirectoryExchangedAwaySaysSo) {
  for (bool exchanged : {false, true}) {
    SCOPED_TRACE(exchanged ? "exchanged" : "stayed");
    run_dir dir;
    for (int i = 0; i < 30; ++i)
      dir.put("T" + std::to_string(i) + ".TIC", "File FOO.ZIP\r\nDesc A file\r\n");
    int keyboard[2];
    ASSERT_EQ(0, ::pipe(keyboard));
    std::string err_path = dir.beside("stderr");
    pid_t child = ::fork();
    if (child == 0) {
      if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
      int null = ::open("/dev/null", O_WRONLY);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(keyboard[0], 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::close(keyboard[1]);
      ::execl(KESTREL_BINARY, KESTREL_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(keyboard[0]);
    EXPECT_TRUE(eventually([&] { return blocked_reading(child, 0); }));
    std::string away = dir.beside("away");
    if (exchanged) {
      ASSERT_EQ(0, ::rename(dir.work().c_str(), away.c_str()));
      ASSERT_EQ(0, ::mkdir(dir.work().c_str(), 0777));
    }
    ASSERT_EQ(1, ::write(keyboard[1], "\n", 1));
    ::close(keyboard[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (exchanged) {
      EXPECT_EQ(99, WEXITSTATUS(status));
      EXPECT_EQ(
          "kestrel: the current directory was moved away during the run; the listing did not "
          "reach the directory now at its path\r\n",
          slurp(err_path));
      EXPECT_FALSE(dir.exists("PCBDIR"));
    } else {
      EXPECT_EQ(18, WEXITSTATUS(status));
      EXPECT_EQ("", slurp(err_path));
    }
  }
}

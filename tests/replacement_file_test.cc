// The host file behind an output file, on a real scratch directory with the
// faults through fake_host: the hidden name and its retries, the old file's
// mode and owner, the unreadable old file, and a refused signal hold.
#include "replacement_file.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_host.h"
#include "scratch_dir.h"

namespace {

class ReplacementFileTest : public testing::Test {
 public:
  void SetUp() override { cwd_ = std::make_unique<scoped_cwd>(dir.path()); }
  void TearDown() override { cwd_.reset(); }

  std::vector<std::string> hidden_files() const { return dir.dot_names(); }

  // Opens PCBDIR, writes "new" and keeps it; the open's status.
  file_status write_listing(bool* replaced = nullptr) {
    output_file file;
    file_status status = open_output_file("PCBDIR", file);
    if (!status.is_success()) return status;
    if (replaced != nullptr) *replaced = file.replaces;
    EXPECT_EQ(3, ::write(file.fd, "new", 3));
    EXPECT_EQ(status_ok, close_output_file(file, true));
    return status;
  }

  // The ACL of a file as getfacl gives it, without its name line.
  std::string acl_of(const char* name) const {
    std::string command = "getfacl --omit-header -- '" + dir.at(name) + "' 2>&1";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
      ::pclose(pipe);
    }
    return text;
  }

  ino_t inode_of(const char* name) const {
    struct stat info {};
    EXPECT_EQ(0, ::stat(dir.at(name).c_str(), &info));
    return info.st_ino;
  }

  scratch_dir dir;

 private:
  std::unique_ptr<scoped_cwd> cwd_;
};

// A hidden name that is taken is passed over for a fresh one: the other
// file is left alone.
TEST_F(ReplacementFileTest, TakenHiddenNameIsRetried) {
  dir.put(".PCBDIR.AAAAAA", "another run's");
  fake_host fake;
  fake.scripted_random = true;  // first "AAAAAA", then "BBBBBB"
  scoped_host use(fake);
  bool replaced = false;
  ASSERT_EQ(status_ok, write_listing(&replaced));
  EXPECT_TRUE(replaced);
  EXPECT_EQ(2, fake.random_calls);
  EXPECT_EQ("new", dir.get("PCBDIR"));
  EXPECT_EQ("another run's", dir.get(".PCBDIR.AAAAAA"));
  EXPECT_EQ(std::vector<std::string>{".PCBDIR.AAAAAA"}, hidden_files());
}

// Without entropy the name comes from the clock and the process number, and
// from the attempt too, so that a retry under a clock that has not moved
// still asks for another name.
TEST_F(ReplacementFileTest, NoEntropyStillGivesAFreshNameEachAttempt) {
  fake_host fake;
  fake.random_errno = ENOSYS;
  fake.freeze_clock = true;
  fake.frozen_time = {1000000000, 5};
  fake.fail_op = host_op::open;
  fake.fail_at_call = 1;  // the first hidden name is taken
  fake.fail_errno = EEXIST;
  scoped_host use(fake);
  ASSERT_EQ(status_ok, write_listing());
  ASSERT_EQ(2u, fake.opened_paths.size());
  EXPECT_NE(fake.opened_paths[0], fake.opened_paths[1]);
  for (const std::string& path : fake.opened_paths) {
    EXPECT_EQ(0u, path.rfind(".PCBDIR.", 0)) << path;
    EXPECT_EQ(14u, path.size()) << path;
  }
  EXPECT_EQ(2, fake.count(host_op::clock_gettime));
  EXPECT_EQ("new", dir.get("PCBDIR"));
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
}

// The hidden file takes the old file's owner, group and mode. When a new
// file cannot keep them (the run is not root and the file is another
// user's) or the host refuses one of them, the old file is written in place
// instead, so it keeps all three.
TEST_F(ReplacementFileTest, OldModeAndOwner) {
  struct attribute_case {
    const char* name;
    bool run_is_root;
    bool run_is_owner;
    host_op refused;  // count_of_ops: none
    bool replaced;
    int owner_changes;  // -1: as the real ids need
  };
  const attribute_case cases[] = {
      {"OwnerTakesMode", false, true, host_op::count_of_ops, true, -1},
      {"OtherUsersFileInPlace", false, false, host_op::count_of_ops, false, 0},
      {"RootTakesOwner", true, false, host_op::count_of_ops, true, 1},
      {"ModeRefused", true, false, host_op::fchmod, false, 1},
      {"OwnerRefused", true, false, host_op::fchown, false, 1},
  };
  bool root = ::geteuid() == 0;
  // As root the old file belongs to a scratch user and group, so that the
  // hidden file, made by root, differs in both.
  const uid_t owner = root ? 4242 : ::geteuid();
  for (const attribute_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.run_is_root && !root) continue;
    dir.put("PCBDIR", "old");
    ::chmod(dir.at("PCBDIR").c_str(), 0604);
    if (root) {
      ASSERT_EQ(0, ::chown(dir.at("PCBDIR").c_str(), owner, 4243));
    }
    struct stat before {};
    ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &before));
    fake_host fake;
    fake.fake_ids = true;
    fake.effective_user = c.run_is_root ? 0 : c.run_is_owner ? owner : owner + 1;
    fake.effective_group = before.st_gid;
    fake.fail_op = c.refused;
    fake.fail_at_call = 1;
    fake.fail_errno = EPERM;
    scoped_host use(fake);
    bool replaced = false;
    ASSERT_EQ(status_ok, write_listing(&replaced));
    EXPECT_EQ(c.replaced, replaced);
    if (c.owner_changes >= 0) {
      EXPECT_EQ(c.owner_changes, fake.count(host_op::fchown));
    }
    EXPECT_EQ("new", dir.get("PCBDIR"));
    struct stat after {};
    ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &after));
    EXPECT_EQ(c.replaced, before.st_ino != after.st_ino);
    EXPECT_EQ(0604u, after.st_mode & 0777);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_gid, after.st_gid);
    EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  }
}

// Extended attributes: an access ACL is copied to the new file (the mask,
// which the group bits stand for, included); another attribute, or an ACL
// the host will not set, has the file written in place.
TEST_F(ReplacementFileTest, ExtendedAttributes) {
  struct attribute_case {
    const char* name;
    const char* set;  // setfacl's arguments, or a user attribute set directly
    host_op refused;
    bool replaced;
  };
  const attribute_case cases[] = {
      {"AclCopied", "setfacl -m u:4242:rw,g::r,m::rw", host_op::count_of_ops, true},
      {"AclRefused", "setfacl -m u:4242:rw,g::r,m::rw", host_op::fsetxattr, false},
      {"UserAttributeInPlace", "user.origin", host_op::count_of_ops, false},
  };
  for (const attribute_case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.put("PCBDIR", "old");
    ::chmod(dir.at("PCBDIR").c_str(), 0644);
    bool set = false;
    if (std::strncmp(c.set, "user.", 5) == 0) {
      set = ::setxattr(dir.at("PCBDIR").c_str(), c.set, "bbs", 3, 0) == 0;
    } else {
      std::string command = std::string(c.set) + " '" + dir.at("PCBDIR") + "' 2>/dev/null";
      set = std::system(command.c_str()) == 0;
    }
    if (!set) GTEST_SKIP() << "this file system or machine cannot set: " << c.set;
    std::string acl_before = acl_of("PCBDIR");
    struct stat before {};
    ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &before));
    fake_host fake;
    fake.fail_op = c.refused;
    fake.fail_at_call = 1;
    fake.fail_errno = EPERM;
    scoped_host use(fake);
    bool replaced = false;
    ASSERT_EQ(status_ok, write_listing(&replaced));
    EXPECT_EQ(c.replaced, replaced);
    EXPECT_EQ("new", dir.get("PCBDIR"));
    struct stat after {};
    ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &after));
    EXPECT_EQ(c.replaced, before.st_ino != after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(acl_before, acl_of("PCBDIR"));
    EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  }
}

// An old file that cannot be opened for reading (a user who may write it but
// not read it) is not looked at for the protecting first bytes, and its
// write bits still decide.
TEST_F(ReplacementFileTest, UnreadableOldFileIsJudgedByItsWriteBits) {
  struct unreadable_case {
    const char* name;
    const char* bytes;
    mode_t mode;
    file_status expected;
    const char* after;
  };
  const unreadable_case cases[] = {
      {"Writable", "old", 0644, status_ok, "new"},
      {"WritableWithProtectingBytes", "A\x1A", 0644, status_ok, "new"},
      {"NoWriteBit", "old", 0444, status_not_writable, "old"},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.put("PCBDIR", c.bytes);
    ::chmod(dir.at("PCBDIR").c_str(), c.mode);
    fake_host fake;
    fake.fail_op = host_op::open;
    fake.fail_at_call = 1;  // the open that reads the first two bytes
    fake.fail_errno = EACCES;
    scoped_host use(fake);
    EXPECT_EQ(c.expected, write_listing());
    ::chmod(dir.at("PCBDIR").c_str(), 0644);
    EXPECT_EQ(c.after, dir.get("PCBDIR"));
    EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  }
}

// A host that refuses to hold the ending signals leaves the signal mask as
// it was: nothing held, and nothing restored that was never saved.
TEST_F(ReplacementFileTest, RefusedSignalHoldLeavesTheMaskAlone) {
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &blocked, &saved));
  fake_host fake;
  fake.fail_op = host_op::sigprocmask;
  fake.fail_at_call = 1;  // the hold while the hidden file is made
  fake.fail_errno = EINVAL;
  {
    scoped_host use(fake);
    EXPECT_EQ(status_ok, write_listing());
  }
  sigset_t now;
  ASSERT_EQ(0, ::pthread_sigmask(SIG_SETMASK, nullptr, &now));
  EXPECT_EQ(1, sigismember(&now, SIGUSR2));
  EXPECT_EQ(0, sigismember(&now, SIGINT));
  EXPECT_GE(fake.count(host_op::sigprocmask), 2);
  EXPECT_EQ("new", dir.get("PCBDIR"));
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Kept or discarded: a discarded hidden file leaves the old file as it was.
TEST_F(ReplacementFileTest, DiscardedLeavesTheOldFile) {
  dir.put("PCBDIR", "old");
  const ino_t before = inode_of("PCBDIR");
  output_file file;
  ASSERT_EQ(status_ok, open_output_file("PCBDIR", file));
  ASSERT_TRUE(file.replaces);
  EXPECT_EQ(1u, hidden_files().size());
  EXPECT_EQ(3, ::write(file.fd, "new", 3));
  EXPECT_EQ(status_ok, close_output_file(file, false));
  EXPECT_EQ("old", dir.get("PCBDIR"));
  EXPECT_EQ(before, inode_of("PCBDIR"));
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  EXPECT_EQ(-1, file.fd);
}

}  // namespace

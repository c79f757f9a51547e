// A preparation's OUT over a host that fails it: OUT is replaced only by an
// exchange that succeeds, and a failed one leaves OUT as it was and nothing
// beside it.
#include "prepared_copy.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fake_host.h"
#include "scratch_dir.h"

namespace {

// The names and bytes of the entries of a directory.
std::map<std::string, std::string> files_of(const scratch_dir& root, const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = ::opendir(root.at(dir).c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") files[name] = root.get(dir + "/" + name);
    }
    ::closedir(d);
  }
  return files;
}

// One night over OUT: the copy made, a ticket written into it, the copy put
// in OUT's place, or everything taken back.
bool one_night(const std::string& ticket) {
  prepared_copy copy;
  struct stat original {};
  bool ok = open_copy("OUT", copy) &&
            write_new(copy, "T.TIC", {&ticket, no_descriptor}, original) && put_in_place(copy);
  if (!ok) abandon_copy(copy);
  close_copy(copy);
  return ok;
}

struct failing_case {
  const char* name;
  bool earlier_copy;  // OUT holds a copy an earlier run made
  host_op op;
  int error;
  bool prepared;        // the preparation still succeeds
  const char* message;  // on standard error
};

void PrintTo(const failing_case& c, std::ostream* out) { *out << c.name; }

const failing_case failing_cases[] = {
    {"NoReplaceUnknownFallsBackToRename", false, host_op::renameat2, EINVAL, true, ""},
    {"ExchangeUnknown", true, host_op::renameat2, EINVAL, false,
     "cannot replace OUT: its file system cannot exchange two directories"},
    {"ExchangeFails", true, host_op::renameat2, EIO, false,
     "cannot replace OUT: Input/output error"},
    {"NoLocks", true, host_op::flock, ENOLCK, false, "OUT/.kestrel-prepared: No locks available"},
    {"NoLocksForANewCopy", false, host_op::flock, ENOLCK, false,
     "cannot lock .OUT.kestrel-new: No locks available"},
    // overlayfs refuses the exchange as a move across devices.
    {"ExchangeAcrossDevices", true, host_op::renameat2, EXDEV, false,
     "cannot replace OUT: its file system cannot exchange two directories"},
    // The first write is the marker's, in the copy beside OUT.
    {"FullDiskNamesTheHiddenCopy", true, host_op::write, ENOSPC, false,
     "cannot write .OUT.kestrel-new/.kestrel-prepared: No space left on device"},
    // Another run made the hidden copy between this run's look and its own.
    {"SimultaneousStart", false, host_op::mkdirat, EEXIST, false,
     "cannot prepare OUT: another kestrel-check --prepare started at the same time and is "
     "making it"},
};

class PrepareFailureTest : public testing::TestWithParam<failing_case> {};

TEST_P(PrepareFailureTest, OutIsReplacedOnlyWhole) {
  const failing_case& c = GetParam();
  scratch_dir root;
  scoped_cwd here(root.path());
  testing::internal::CaptureStderr();
  if (c.earlier_copy) {
    ASSERT_TRUE(one_night("the first night"));
    root.put("OUT/PCBDIR", "the listing\r\n\x1A");
  }
  std::map<std::string, std::string> before = files_of(root, "OUT");
  fake_host faults;
  faults.fail_op = c.op;
  faults.fail_at_call = 1;
  faults.fail_errno = c.error;
  bool prepared;
  {
    scoped_host fake(faults);
    prepared = one_night("the second night");
  }
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_GE(faults.count(c.op), 1);
  EXPECT_EQ(prepared, c.prepared) << errors;
  EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  if (c.prepared) {
    EXPECT_EQ(root.get("OUT/T.TIC"), "the second night");
  } else {
    EXPECT_EQ(files_of(root, "OUT"), before);
  }
  EXPECT_FALSE(root.exists(".OUT.kestrel-new"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, PrepareFailureTest, testing::ValuesIn(failing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

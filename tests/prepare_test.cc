// The last step of a preparation over a host that fails it: OUT is replaced
// only by an exchange that succeeds, and a failed one leaves OUT as it was
// and nothing beside it.
#include "prepare.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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
     "cannot write OUT/.kestrel-prepared: No locks available"},
};

class PrepareFailureTest : public testing::TestWithParam<failing_case> {};

TEST_P(PrepareFailureTest, OutIsReplacedOnlyWhole) {
  const failing_case& c = GetParam();
  scratch_dir root;
  ::mkdir(root.at("in").c_str(), 0777);
  root.put("in/T.TIC", "Area X\r\nFile FOO.ZIP\r\nDesc d\r\n");
  root.put("in/FOO.ZIP", "foo");
  scoped_cwd here(root.path());
  preparation first;
  testing::internal::CaptureStderr();
  if (c.earlier_copy) {
    ASSERT_TRUE(prepare_directory("OUT", "in", nullptr, first));
    ASSERT_EQ(::chdir(root.path().c_str()), 0);
    root.put("OUT/PCBDIR", "the listing\r\n\x1A");
    root.put("in/U.TIC", "File FOO.ZIP\r\nDesc u\r\n");
  }
  std::map<std::string, std::string> before = files_of(root, "OUT");
  fake_host faults;
  faults.fail_op = c.op;
  faults.fail_at_call = 1;
  faults.fail_errno = c.error;
  preparation second;
  bool prepared;
  {
    scoped_host fake(faults);
    prepared = prepare_directory("OUT", "in", nullptr, second);
  }
  std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  EXPECT_GE(faults.count(c.op), 1);
  EXPECT_EQ(prepared, c.prepared) << errors;
  EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  if (c.prepared) {
    EXPECT_EQ(root.get("OUT/T.TIC"), "File FOO.ZIP\r\nDesc d\r\nArea X\r\n");
  } else {
    EXPECT_EQ(files_of(root, "OUT"), before);
  }
  EXPECT_FALSE(root.exists(".OUT.kestrel-new"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, PrepareFailureTest, testing::ValuesIn(failing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The last step of a preparation over a host that fails it: OUT is replaced
// only by an exchange that succeeds, and a failed one leaves OUT as it was
// and nothing beside it.
#include "prepare.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

namespace {

// The CRC-32 of bytes, bit by bit: the test's own reckoning.
std::string crc_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08X", ~crc);
  return text;
}

// A renamed archive is looked for only among files of the ticket's size,
// and each of them is read once however many tickets look.
TEST(PrepareRenamed, OnlyFilesOfTheSizeAreReadAndEachOnce) {
  scratch_dir root;
  ::mkdir(root.at("in").c_str(), 0777);
  const std::string wanted = "the archive", other = "another one", bigger = "a bigger archive";
  const std::string size_and_crc = "Size 11\r\nCrc " + crc_of(wanted) + "\r\n";
  root.put("in/T.TIC", "File FOO.ZIP\r\nDesc t\r\n" + size_and_crc);
  root.put("in/U.TIC", "File BAR.ZIP\r\nDesc u\r\n" + size_and_crc);
  root.put("in/A.ZI0", other);
  root.put("in/B.ZI0", wanted);
  root.put("in/C.BIG", bigger);
  scoped_cwd here(root.path());
  fake_host counting;
  preparation result;
  testing::internal::CaptureStderr();
  bool prepared;
  {
    scoped_host fake(counting);
    prepared = prepare_directory("OUT", "in", nullptr, result);
  }
  std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  ASSERT_TRUE(prepared) << errors;
  EXPECT_EQ(counting.count(host_op::open), 2) << "A.ZI0 and B.ZI0, once each";
  EXPECT_EQ(root.get("OUT/FOO.ZIP"), wanted);
  EXPECT_FALSE(root.exists("OUT/BAR.ZIP")) << "B.ZI0 is taken once";
  EXPECT_FALSE(root.exists("OUT/B.ZI0"));
  EXPECT_EQ(root.get("OUT/A.ZI0"), other);
  ASSERT_EQ(result.tickets["T.TIC"].size(), 1u);
  EXPECT_EQ(result.tickets["T.TIC"][0].message, "archive found as B.ZI0 by its Size and Crc");
  EXPECT_TRUE(result.tickets["U.TIC"].empty());
}

}  // namespace

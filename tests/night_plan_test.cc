// The plan of a night: renamed archives found by their Size and Crc, with as
// few reads of the inbound as that takes.
#include "night_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_host.h"
#include "scratch_dir.h"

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
    prepared = prepare_directory("OUT", "in", nullptr, nullptr, result);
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

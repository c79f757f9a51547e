// The one CRC reader of kestrel-check: a regular file read whole, a link
// followed only when asked, and never a wait on a FIFO.
#include "file_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "scratch_dir.h"

namespace {

TEST(ArchiveCrc, RegularFilesOnlyLinksWhenAsked) {
  scratch_dir dir;
  dir.put("FOO.ZIP", "123456789");  // the CRC-32 check value
  ASSERT_EQ(::symlink("FOO.ZIP", dir.at("LINK.ZIP").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.at("FIFO.ZIP").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("FIFO.ZIP", dir.at("TOFIFO.ZIP").c_str()), 0);
  ::mkdir(dir.at("DIR.ZIP").c_str(), 0777);
  scoped_cwd in(dir.path());
  const std::optional<std::uint32_t> check_value = 0xCBF43926u;
  struct {
    const char* name;
    bool follow;
    std::optional<std::uint32_t> crc;
  } cases[] = {
      {"FOO.ZIP", false, check_value},    {"LINK.ZIP", true, check_value},
      {"LINK.ZIP", false, std::nullopt},  {"FIFO.ZIP", true, std::nullopt},
      {"TOFIFO.ZIP", true, std::nullopt}, {"DIR.ZIP", true, std::nullopt},
      {"NONE.ZIP", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_crc(c.name, c.follow), c.crc) << c.name;
}

}  // namespace

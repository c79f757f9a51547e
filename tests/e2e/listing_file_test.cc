// End-to-end runs whose listing file cannot take the lines: the run goes on
// exactly as usual, then says so on standard error and exits 99.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"

namespace {

const std::string entry_line = [] {
  std::string line = "FOO.ZIP           999  00-00-00  A file";
  line.resize(79, ' ');
  return line + "\r\n";
}();
const std::string usual_screen =
    entry_line + " \r\n0001 .TIC files processed.\r\n" + std::string(banner_lines);

std::string incomplete(std::string_view status) {
  return "KSQ0030: PCBDIR not written completely, file status " + std::string(status) + "\r\n";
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
  EXPECT_EQ(incomplete(c.status), run.errors);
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
                     "37", "old"},
        refused_case{"ProtectedByCtrlZHeader",
                     [](const run_dir& dir) { dir.put("PCBDIR", "A\x1A old"); }, "9I", "A\x1A old"},
        refused_case{"Directory",
                     [](const run_dir& dir) { ::mkdir(dir.at("PCBDIR").c_str(), 0777); }, "37", ""},
        refused_case{"FullDisk",
                     [](const run_dir& dir) {
                       ASSERT_EQ(0, ::symlink("/dev/full", dir.at("PCBDIR").c_str()));
                     },
                     "34", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListingFile, LowerCaseCtrlZHeaderIsReplaced) {
  run_dir dir;
  dir.put("PCBDIR", "a\x1A old");
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  run_result run = run_kestrel(dir);
  EXPECT_TRUE(same_bytes("FOO.ZIP \t  999  00-00-00  A file\r\x1A", dir.get("PCBDIR")));
  EXPECT_EQ(18, run.exit_status);
}

TEST(ListingFile, FullDiskKeepsTheBytesBeforeTheFailedWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  run_dir dir;
  std::string mount_point = dir.at("small");
  ::mkdir(mount_point.c_str(), 0777);
  std::string mount = "mount -t tmpfs -o size=2m tmpfs '" + mount_point + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
  for (int i = 0; i < 300; ++i) {
    std::string ticket = "File FOO.ZIP\r\nDesc Ticket number " + std::to_string(i) + "\r\n";
    std::string path = mount_point + "/T" + std::to_string(i) + ".TIC";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    std::fwrite(ticket.data(), 1, ticket.size(), out);
    std::fclose(out);
  }
  // Fill the file system, then free exactly one page: PCBDIR gets room for
  // one 4096-byte buffer and no more.
  std::string fill = "dd if=/dev/zero of='" + mount_point + "/FILLER' bs=4096 2>/dev/null; " +
                     "truncate -s -4096 '" + mount_point + "/FILLER'";
  std::system(fill.c_str());
  std::string command = "cd '" + mount_point + "' && " + KESTREL_BINARY + " </dev/null >'" +
                        dir.beside("stdout") + "' 2>'" + dir.beside("stderr") + "'";
  int status = std::system(command.c_str());
  std::string listing = slurp(mount_point + "/PCBDIR");
  std::string errors = slurp(dir.beside("stderr"));
  std::system(("umount '" + mount_point + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(99, WEXITSTATUS(status));
  EXPECT_EQ(incomplete("34"), errors);
  // What reached the disk is whole buffers of listing lines, never a torn byte.
  EXPECT_EQ(0u, listing.size() % 4096);
  EXPECT_EQ(0u, listing.rfind("FOO.ZIP", 0));
}

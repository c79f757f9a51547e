// kestrel and its plain twin, which reads the directory afresh at every
// search and stats each candidate, over the same directories: the index and
// its watch must give the screen and PCBDIR that a plain reading gives, byte
// for byte.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace {

struct run_bytes {
  std::string screen;
  std::string listing;
  int exit_status;
};

// One run of program in dir, with old_listing as PCBDIR before it (none when
// null), so that both programs start from the same directory.
run_bytes run_program(const run_dir& dir, const char* program, const char* old_listing = nullptr) {
  ::unlink(dir.at("PCBDIR").c_str());
  if (old_listing != nullptr) dir.put("PCBDIR", old_listing);
  run_options options;
  options.stdin_dev_null = true;
  options.program = program;
  run_result run = run_kestrel(dir, options);
  return {run.screen, dir.exists("PCBDIR") ? dir.get("PCBDIR") : "(none)", run.exit_status};
}

void expect_twins_agree(const run_dir& dir, const char* old_listing = nullptr) {
  run_bytes cached = run_program(dir, KESTREL_BINARY, old_listing);
  run_bytes plain = run_program(dir, KESTREL_PLAIN_BINARY, old_listing);
  EXPECT_EQ(cached.exit_status, plain.exit_status);
  EXPECT_TRUE(same_bytes(cached.screen, plain.screen));
  EXPECT_TRUE(same_bytes(cached.listing, plain.listing));
}

TEST(PlainTwin, AgreesOnTheExampleInbound) {
  run_dir dir;
  for (const auto& entry : std::filesystem::directory_iterator(KESTREL_EXAMPLES)) {
    std::filesystem::path to = dir.at(entry.path().filename().string());
    std::filesystem::copy_file(entry.path(), to);
    std::filesystem::last_write_time(to, std::filesystem::last_write_time(entry.path()));
  }
  expect_twins_agree(dir);
}

// The real tickets under names of DOS form, beside archives in every case, a
// link, a dangling link, a directory and a FIFO of archive names, a
// subdirectory of the name a ticket gives with a path, and tickets that name
// a wildcard pattern.
TEST(PlainTwin, AgreesOnTheFixturesAndHardNames) {
  static const char* const tickets[][2] = {
      {"binkterm-new_area.tic", "NEWAREA.TIC"}, {"binkterm-proposal-recipe.tic", "recipe.tic"},
      {"binkterm-sample.tic", "Sample.Tic"},    {"binkterm-sample_v2.tic", "SAMPLE2.TIC"},
      {"golden-AP200111.tic", "AP200111.TIC"},  {"kestrel-replaces.tic", "KTEST01.TIC"},
      {"wwiv-HOBBYNET.tic", "HOBBYNET.TIC"},    {"wwiv-fsxinfo.tic", "FSXINFO.TIC"},
      {"wwiv-sample.tic", "WSAMPLE.TIC"}};
  run_dir dir;
  for (const auto& t : tickets) {
    std::string bytes;
    ASSERT_TRUE(read_fixture(t[0], bytes));
    dir.put(t[1], bytes);
  }
  const std::pair<const char*, const char*> archives[] = {
      {"KTEST01.ZIP", "z"},     {"recipe.txt", "cake"},      {"sample.txt", "sample"},
      {"a.zip", "lower"},       {"A.ZIP", "upper and more"}, {"MiXeD.ZiP", "mixed"},
      {"S\\F.ZIP", "backslash"}};
  for (const auto& [name, bytes] : archives) dir.put(name, bytes);
  dir.set_time("a.zip", 1994, 3, 3);
  dir.set_time("MiXeD.ZiP", 2001, 12, 31);
  ASSERT_EQ(0, ::symlink("A.ZIP", dir.at("LINK.ZIP").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere", dir.at("DANGLE.ZIP").c_str()));
  ASSERT_EQ(0, ::mkdir(dir.at("DIR.ZIP").c_str(), 0777));
  ASSERT_EQ(0, ::mkfifo(dir.at("FIFO.ZIP").c_str(), 0666));
  ASSERT_EQ(0, ::mkdir(dir.at("S").c_str(), 0777));
  dir.put("S/F.ZIP", "in a subdirectory");
  const char* const names[] = {"a.zip",   "A.ZIP",    "mixed.zip", "LINK.ZIP", "DANGLE.ZIP",
                               "DIR.ZIP", "FIFO.ZIP", "S/F.ZIP",   "S\\F.ZIP", "*.ZIP",
                               "?.ZIP",   "*",        "PCBDIR",    "*.TIC",    "MISSING.ZIP"};
  int i = 0;
  for (const char* name : names)
    dir.put("N" + std::to_string(i++) + ".TIC",
            std::string("File ") + name + "\r\nDesc names " + name + "\r\n");
  expect_twins_agree(dir);
  // With an old listing in place, which the new one replaces.
  expect_twins_agree(dir, "old listing");
}

}  // namespace

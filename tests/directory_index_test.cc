// The directory index in memory: names handed to a scan as a directory read
// gives them, with no directory on disk.
#include "directory_index.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct scanned {
  const char* name;
  unsigned char type;
};

void scan(const std::vector<scanned>& names) {
  begin_index_scan();
  for (const scanned& s : names) index_scanned_name(s.name, s.type);
  end_index_scan();
}

void scan_names(const std::vector<std::string>& names) {
  begin_index_scan();
  for (const std::string& name : names) index_scanned_name(name.c_str(), DT_REG);
  end_index_scan();
}

std::vector<std::string> index_names() {
  std::vector<std::string> names;
  for (std::uint32_t entry = 0; entry < directory_index_count(); ++entry)
    names.push_back(name_of(directory_index_entry(entry)).text);
  return names;
}

// Every name of key, in directory order, through the hash.
std::vector<std::string> names_of_key(const char* text) {
  name_key key;
  EXPECT_TRUE(make_name_key(text, std::strlen(text), false, key));
  std::vector<std::string> names;
  for (std::uint32_t entry = directory_index_first(key); entry != no_entry;
       entry = directory_index_next_same(entry))
    names.push_back(name_of(directory_index_entry(entry)).text);
  return names;
}

index_entry entry_for(const char* name) {
  index_entry entry{};
  EXPECT_TRUE(make_index_entry(name, std::strlen(name), entry)) << name;
  return entry;
}

class DirectoryIndexTest : public testing::Test {
 protected:
  void TearDown() override {
    directory_index_stand_in(nullptr, nullptr);
    forget_directory_index();
  }
};

TEST_F(DirectoryIndexTest, KeepsDosNamesInOrderWithSpellingAndKind) {
  scan({{"b.tic", DT_REG},
        {"LONGNAME.TICK", DT_REG},
        {".", DT_DIR},
        {"A.TIC", DT_LNK},
        {"README.", DT_REG},
        {"DIR.TIC", DT_DIR},
        {"X.Z", DT_UNKNOWN}});
  ASSERT_TRUE(directory_index_valid());
  EXPECT_EQ((std::vector<std::string>{"b.tic", "A.TIC", "README.", "DIR.TIC", "X.Z"}),
            index_names());
  const entry_kind kinds[] = {entry_kind::regular, entry_kind::unknown, entry_kind::regular,
                              entry_kind::other, entry_kind::unknown};
  for (std::uint32_t entry = 0; entry < directory_index_count(); ++entry)
    EXPECT_EQ(kinds[entry], kind_of(directory_index_entry(entry))) << entry;
  EXPECT_EQ(std::string("B       TIC"), std::string(directory_index_key(0), key_length));
}

TEST_F(DirectoryIndexTest, EveryNameOfAKeyInDirectoryOrder) {
  scan_names({"foo.zip", "BAR.ZIP", "FOO.ZIP", "Foo.Zip", "FOO.ZI"});
  EXPECT_EQ((std::vector<std::string>{"foo.zip", "FOO.ZIP", "Foo.Zip"}), names_of_key("FOO.ZIP"));
  EXPECT_EQ(std::vector<std::string>{}, names_of_key("NONE.ZIP"));
  EXPECT_EQ(2u, directory_index_find(entry_for("FOO.ZIP")));
  EXPECT_EQ(no_entry, directory_index_find(entry_for("fOO.ZIP")));
  std::uint32_t generation = directory_index_generation();
  scan_names({"FOO.ZIP"});
  EXPECT_NE(generation, directory_index_generation());
  EXPECT_EQ(std::vector<std::string>{"FOO.ZIP"}, names_of_key("foo.zip"));
}

// A name spelled as its key answers for the key only while no other
// spelling of it is there and the list of other spellings has not been
// given up (past 1,024 names spelled otherwise, every lookup takes the hash).
TEST_F(DirectoryIndexTest, SpellingIsUniqueOnlyWhileTheOtherSpellingsAreKnown) {
  struct unique_case {
    const char* name;
    int lower_case_names;  // l0.zip, l1.zip, ... besides baz.zip below
    const char* asked;
    bool unique;
  };
  const unique_case cases[] = {
      {"Alone", 0, "FOO.ZIP", true},
      {"TwoSpelledAsKeys", 0, "BAR.ZIP", true},
      {"OtherSpellingThere", 0, "BAZ.ZIP", false},
      {"LowerCaseAsked", 0, "foo.zip", false},
      {"LastDotAsked", 0, "FOO.", false},
      {"NotInTheDirectory", 0, "NONE.ZIP", true},
      {"AtTheLimit", 1023, "FOO.ZIP", true},
      {"PastTheLimit", 1024, "FOO.ZIP", false},
  };
  for (const unique_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = {"FOO.ZIP", "BAR.ZIP", "QUX.ZIP", "baz.zip"};
    for (int i = 0; i < c.lower_case_names; ++i) names.push_back("l" + std::to_string(i) + ".zip");
    scan_names(names);
    EXPECT_EQ(c.unique, directory_index_spelling_is_unique(entry_for(c.asked)));
  }
}

// The hidden file stands where the named file would be were it written in
// place: at the hidden file's place when the named file is not there, not
// at all when it is; and the search looks at the hidden file for the name.
TEST_F(DirectoryIndexTest, HiddenFileStandsInForTheNamedOne) {
  directory_index_stand_in(".PCBDIR.abc123", "PCBDIR");
  scan_names({"A.TIC", ".PCBDIR.abc123", "B.TIC"});
  EXPECT_EQ((std::vector<std::string>{"A.TIC", "PCBDIR", "B.TIC"}), index_names());
  EXPECT_EQ(entry_kind::unknown, kind_of(directory_index_entry(1)));
  scan_names({"PCBDIR", "A.TIC", ".PCBDIR.abc123"});
  EXPECT_EQ((std::vector<std::string>{"PCBDIR", "A.TIC"}), index_names());
  EXPECT_STREQ(".PCBDIR.abc123", directory_index_path_for("PCBDIR"));
  EXPECT_STREQ("A.TIC", directory_index_path_for("A.TIC"));

  directory_index_stand_in(nullptr, nullptr);
  EXPECT_STREQ("PCBDIR", directory_index_path_for("PCBDIR"));
  scan_names({"A.TIC", ".PCBDIR.abc123"});
  EXPECT_EQ(std::vector<std::string>{"A.TIC"}, index_names());
}

TEST_F(DirectoryIndexTest, StandInKeepsCopiesOfTheNames) {
  std::string hidden = ".PCBDIR.xyz789";
  std::string named = "PCBDIR";
  directory_index_stand_in(hidden.c_str(), named.c_str());
  hidden.assign(hidden.size(), '-');
  named.assign(named.size(), '-');
  EXPECT_STREQ(".PCBDIR.xyz789", directory_index_path_for("PCBDIR"));
}

TEST_F(DirectoryIndexTest, ForgottenIndexHoldsNothing) {
  scan_names({"A.TIC"});
  forget_directory_index();
  EXPECT_FALSE(directory_index_valid());
  EXPECT_EQ(0u, directory_index_count());
  EXPECT_EQ(std::vector<std::string>{}, names_of_key("A.TIC"));
}

}  // namespace

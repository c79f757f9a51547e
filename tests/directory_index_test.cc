// The directory index in memory: names handed to a scan as a directory read
// gives them, with no directory on disk. The index is a private part of the
// directory cache; this is its own test.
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

class DirectoryIndexTest : public testing::Test {
 protected:
  void scan(const std::vector<scanned>& names, stand_in_names stand_in = {nullptr, nullptr}) {
    index.begin_scan(stand_in);
    for (const scanned& s : names) index.add_scanned(s.name, s.type);
    index.end_scan();
  }

  void scan_names(const std::vector<std::string>& names,
                  stand_in_names stand_in = {nullptr, nullptr}) {
    index.begin_scan(stand_in);
    for (const std::string& name : names) index.add_scanned(name.c_str(), DT_REG);
    index.end_scan();
  }

  std::vector<std::string> index_names() const {
    std::vector<std::string> names;
    for (std::uint32_t entry = 0; entry < index.count(); ++entry)
      names.push_back(name_of(index.entry(entry)).text);
    return names;
  }

  // Every name of key, in directory order, through the hash.
  std::vector<std::string> names_of_key(const char* text) {
    name_key key;
    EXPECT_TRUE(make_name_key(text, std::strlen(text), false, key));
    std::vector<std::string> names;
    for (std::uint32_t entry = index.first(key); entry != no_entry; entry = index.next_same(entry))
      names.push_back(name_of(index.entry(entry)).text);
    return names;
  }

  static index_entry entry_for(const char* name) {
    index_entry entry{};
    EXPECT_TRUE(make_index_entry(name, std::strlen(name), entry)) << name;
    return entry;
  }

  directory_index index;
};

TEST_F(DirectoryIndexTest, KeepsDosNamesInOrderWithSpellingAndKind) {
  scan({{"b.tic", DT_REG},
        {"LONGNAME.TICK", DT_REG},
        {".", DT_DIR},
        {"A.TIC", DT_LNK},
        {"README.", DT_REG},
        {"DIR.TIC", DT_DIR},
        {"X.Z", DT_UNKNOWN}});
  ASSERT_TRUE(index.valid());
  EXPECT_EQ((std::vector<std::string>{"b.tic", "A.TIC", "README.", "DIR.TIC", "X.Z"}),
            index_names());
  const entry_kind kinds[] = {entry_kind::regular, entry_kind::unknown, entry_kind::regular,
                              entry_kind::other, entry_kind::unknown};
  for (std::uint32_t entry = 0; entry < index.count(); ++entry)
    EXPECT_EQ(kinds[entry], kind_of(index.entry(entry))) << entry;
  EXPECT_EQ(std::string("B       TIC"), std::string(index.key(0), key_length));
}

TEST_F(DirectoryIndexTest, EveryNameOfAKeyInDirectoryOrder) {
  scan_names({"foo.zip", "BAR.ZIP", "FOO.ZIP", "Foo.Zip", "FOO.ZI"});
  EXPECT_EQ((std::vector<std::string>{"foo.zip", "FOO.ZIP", "Foo.Zip"}), names_of_key("FOO.ZIP"));
  EXPECT_EQ(std::vector<std::string>{}, names_of_key("NONE.ZIP"));
  EXPECT_EQ(2u, index.find(entry_for("FOO.ZIP")));
  EXPECT_EQ(no_entry, index.find(entry_for("fOO.ZIP")));
  std::uint32_t generation = index.generation();
  scan_names({"FOO.ZIP"});
  EXPECT_NE(generation, index.generation());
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
    EXPECT_EQ(c.unique, index.spelling_is_unique(entry_for(c.asked)));
  }
}

// The hidden file stands where the named file would be were it written in
// place: at the hidden file's place when the named file is not there, not
// at all when it is; a scan without the stand-in sees the hidden file as
// what it is.
TEST_F(DirectoryIndexTest, HiddenFileStandsInForTheNamedOne) {
  const stand_in_names stand_in{".PCBDIR.abc123", "PCBDIR"};
  scan_names({"A.TIC", ".PCBDIR.abc123", "B.TIC"}, stand_in);
  EXPECT_EQ((std::vector<std::string>{"A.TIC", "PCBDIR", "B.TIC"}), index_names());
  EXPECT_EQ(entry_kind::unknown, kind_of(index.entry(1)));
  scan_names({"PCBDIR", "A.TIC", ".PCBDIR.abc123"}, stand_in);
  EXPECT_EQ((std::vector<std::string>{"PCBDIR", "A.TIC"}), index_names());
  scan_names({"A.TIC", ".PCBDIR.abc123"});
  EXPECT_EQ(std::vector<std::string>{"A.TIC"}, index_names());
}

// Whether the index holds a name, spelling included, with the hash made or
// not.
TEST_F(DirectoryIndexTest, HoldsTheNameAsSpelled) {
  EXPECT_FALSE(index.holds(entry_for("A.TIC"))) << "no scan yet";
  scan_names({"A.TIC", "b.tic"});
  for (int hashed = 0; hashed < 2; ++hashed) {
    SCOPED_TRACE(hashed ? "with the hash" : "without the hash");
    EXPECT_TRUE(index.holds(entry_for("A.TIC")));
    EXPECT_TRUE(index.holds(entry_for("b.tic")));
    EXPECT_FALSE(index.holds(entry_for("B.TIC")));
    EXPECT_FALSE(index.holds(entry_for("C.TIC")));
    names_of_key("A.TIC");  // makes the hash
  }
}

TEST_F(DirectoryIndexTest, ForgottenIndexHoldsNothing) {
  scan_names({"A.TIC"});
  index.forget();
  EXPECT_FALSE(index.valid());
  EXPECT_EQ(0u, index.count());
  EXPECT_EQ(std::vector<std::string>{}, names_of_key("A.TIC"));
}

}  // namespace

// The report's tables of names: what each holds after many names (the tables
// grow as they fill), names at and past the short set's slot, letter case.
#include "name_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> numbered_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back("A" + std::to_string(1000000 + i) + ".ZIP");
  return names;
}

TEST(NameTable, FindsEveryNameAddedAndNoOther) {
  std::vector<std::string> names = numbered_names(5000);
  names.push_back("foo.zip");
  names.push_back("FOO.ZIP");  // another name exactly, the same in any case
  auto name_of = [&](std::uint32_t i) { return std::string_view(names[i]); };
  name_table exact(false, name_of), any_case(true, name_of);
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(exact.add(i), i);
    any_case.add(i);
  }
  for (std::uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(exact.find(names[i]), i);
  EXPECT_EQ(exact.find("Foo.zip"), no_name);
  EXPECT_EQ(exact.find("A1000000.ZI"), no_name);
  // In any case the first name added stands for all its spellings.
  EXPECT_EQ(any_case.find("Foo.Zip"), names.size() - 2);
  EXPECT_EQ(any_case.find("FOO.ZIP"), names.size() - 2);
  EXPECT_EQ(any_case.find("a1000007.zip"), 7u);
  EXPECT_EQ(any_case.add(static_cast<std::uint32_t>(names.size() - 1)), names.size() - 2);
}

TEST(ShortNameSet, HoldsNamesOfEveryLengthExactly) {
  short_name_set set;
  std::vector<std::string> names = numbered_names(5000);
  const std::string fifteen(15, 'x'), sixteen(16, 'x'), long_name = "averylongfilename.zip";
  names.insert(names.end(), {"A", fifteen, sixteen, long_name, "foo.zip"});
  for (const std::string& name : names) set.add(name);
  for (const std::string& name : names) EXPECT_TRUE(set.holds(name)) << name;
  for (std::string_view absent : {"", "B", "a", "FOO.ZIP", "A1000000.ZI", "A1000000.ZIPX",
                                  "xxxxxxxxxxxxxx", "averylongfilename.zi"})
    EXPECT_FALSE(set.holds(absent)) << absent;
  EXPECT_FALSE(set.holds(std::string(17, 'x')));
}

}  // namespace

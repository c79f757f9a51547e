// The name pool gives back each name as it was added, across the ends of
// its blocks and after it has grown, empty names included.
#include "name_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NamePool, NamesComeBackAcrossBlocks) {
  name_pool pool;
  std::vector<std::pair<name_pool::id, std::string>> added;
  // Lengths 0 to 299: some names end a block exactly, others do not fit
  // in what is left of one.
  for (int i = 0; i < 20000; ++i) {
    std::string name(static_cast<std::size_t>(i % 300), static_cast<char>('A' + i % 26));
    added.emplace_back(pool.add(name), name);
  }
  for (const auto& [number, name] : added) ASSERT_EQ(pool.at(number), name);
}

}  // namespace

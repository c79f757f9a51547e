#include "name_pool.h"

#include <cstring>

name_pool::id name_pool::add(std::string_view name) {
  // Each name ends with a NUL, and none runs over the end of its block (no
  // file name comes near the size of one).
  name = name.substr(0, block_size - 1);
  const std::size_t room = name.size() + 1;
  if (used_ + room > block_size) {
    // Not filled: a block's pages are taken only as names are written.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  id number = static_cast<id>((blocks_.size() - 1) * block_size + used_);
  used_ += room;
  return number;
}

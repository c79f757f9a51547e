#include "name_pool.h"

#include <cstring>

name_pool::id name_pool::add(std::string_view name) {
  // Each name ends with a NUL, and none runs over the end of its block.
  const std::size_t room = name.size() + 1;
  if (used_ + room > block_size) {
    blocks_.push_back(std::make_unique<char[]>(room > block_size ? room : block_size));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  id number = static_cast<id>((blocks_.size() - 1) * block_size + used_);
  used_ += room;
  return number;
}

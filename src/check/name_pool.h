// Names kept end to end in blocks that never move, each known by a number:
// a few bytes a name where a std::string would take 32 and more, and no
// block copied as the pool grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class name_pool {
 public:
  using id = std::uint32_t;

  // Keeps a copy of name (which holds no NUL byte) and returns its number.
  // A name is kept whole up to the size of a block, far beyond any file name.
  id add(std::string_view name);
  // The name that add returned number for; it stays where it is for the
  // life of the pool.
  std::string_view at(id number) const {
    return blocks_[number / block_size].get() + number % block_size;
  }

 private:
  static constexpr std::size_t block_size = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = block_size;  // bytes taken in the last block
};

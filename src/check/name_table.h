// A table of names for look-ups by text: open addressing over the numbers of
// names the caller keeps (8 bytes a slot, at most half of them in use), exact
// or in any letter case. It stands where a std::map of copied strings would
// cost an allocation and a string compare at every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ascii.h"

constexpr std::uint32_t no_name = UINT32_MAX;

// name_of(number) gives the name of the caller's number; the text it gives
// must stay the same while the table is in use.
template <typename NameOf>
class name_table {
 public:
  name_table(bool any_case, NameOf name_of) : any_case_(any_case), name_of_(name_of) {}

  // Room for count names, so that adding them grows nothing.
  void reserve(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    if (size > slots_.size()) rehash(size);
  }

  // Adds number's name unless the table holds that name already: the first
  // number added for a name stays. It returns the number that stays.
  std::uint32_t add(std::uint32_t number) {
    if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    std::string_view name = name_of_(number);
    std::uint32_t tag = tag_of(name);
    for (std::size_t at = tag & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      slot& here = slots_[at];
      if (here.number == no_name) {
        here = {number, tag};
        ++count_;
        return number;
      }
      if (here.tag == tag && same(name_of_(here.number), name)) return here.number;
    }
  }

  // The number that stands for name; no_name when the table does not hold it.
  std::uint32_t find(std::string_view name) const {
    if (slots_.empty()) return no_name;
    std::uint32_t tag = tag_of(name);
    for (std::size_t at = tag & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const slot& here = slots_[at];
      if (here.number == no_name) return no_name;
      if (here.tag == tag && same(name_of_(here.number), name)) return here.number;
    }
  }

 private:
  struct slot {
    std::uint32_t number = no_name;  // no_name: empty
    std::uint32_t tag = 0;           // the name's hash
  };

  std::uint32_t tag_of(std::string_view name) const {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : name) {
      hash ^= static_cast<unsigned char>(any_case_ ? upper(c) : c);
      hash *= 1099511628211ull;
    }
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }

  bool same(std::string_view a, std::string_view b) const {
    return any_case_ ? equal_any_case(a, b) : a == b;
  }

  void rehash(std::size_t size) {
    std::vector<slot> old(size);
    old.swap(slots_);
    for (const slot& moved : old) {
      if (moved.number == no_name) continue;
      std::size_t at = moved.tag & (slots_.size() - 1);
      while (slots_[at].number != no_name) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = moved;
    }
  }

  bool any_case_;
  NameOf name_of_;
  std::size_t count_ = 0;
  std::vector<slot> slots_;
};

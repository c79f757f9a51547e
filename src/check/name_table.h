// A table of names for look-ups by text: open addressing over the numbers of
// names the caller keeps (8 bytes a slot, at most half of them in use), exact
// or in any letter case. It stands where a std::map of copied strings would
// cost an allocation and a string compare at every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

// A set of names for the one question whether it holds a name, exactly as
// spelled: each name of up to 15 bytes is kept in its own 16-byte slot, so
// that a look-up touches one slot and no name elsewhere; longer names go
// to a list of their own. Names hold no zero byte.
class short_name_set {
 public:
  // Room for count names, so that adding them grows nothing.
  void reserve(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    if (size > slots_.size()) rehash(size);
  }

  void add(std::string_view name) {
    if (name.empty()) return;
    if (name.size() > longest) {
      long_names_.emplace_back(name);
      return;
    }
    if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    slot key = key_of(name);
    std::size_t at = home(key);
    for (; !empty(slots_[at]); at = (at + 1) & (slots_.size() - 1))
      if (same(slots_[at], key)) return;
    slots_[at] = key;
    ++count_;
  }

  bool holds(std::string_view name) const {
    if (name.empty()) return false;
    if (name.size() > longest) {
      for (const std::string& held : long_names_)
        if (held == name) return true;
      return false;
    }
    if (slots_.empty()) return false;
    slot key = key_of(name);
    for (std::size_t at = home(key); !empty(slots_[at]); at = (at + 1) & (slots_.size() - 1))
      if (same(slots_[at], key)) return true;
    return false;
  }

 private:
  static constexpr std::size_t longest = 15;
  struct slot {
    std::uint64_t word[2] = {0, 0};  // the name, zero bytes after it; all zero: empty
  };

  static slot key_of(std::string_view name) {
    slot key;
    std::memcpy(key.word, name.data(), name.size());
    return key;
  }
  static bool empty(const slot& s) { return s.word[0] == 0; }
  static bool same(const slot& a, const slot& b) {
    return a.word[0] == b.word[0] && a.word[1] == b.word[1];
  }
  std::size_t home(const slot& key) const {
    std::uint64_t hash = key.word[0] * 0x9E3779B97F4A7C15ull ^ key.word[1] * 0xC2B2AE3D27D4EB4Full;
    hash ^= hash >> 32;
    hash *= 0xD6E8FEB86659FD93ull;
    hash ^= hash >> 32;
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
  }

  void rehash(std::size_t size) {
    std::vector<slot> old(size);
    old.swap(slots_);
    for (const slot& moved : old) {
      if (empty(moved)) continue;
      std::size_t at = home(moved);
      while (!empty(slots_[at])) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = moved;
    }
  }

  std::size_t count_ = 0;
  std::vector<slot> slots_;
  std::vector<std::string> long_names_;
};

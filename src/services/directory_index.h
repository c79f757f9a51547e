// Private part of the directory cache (directory_cache.h); only the cache
// and this part's own test include it (scripts/check_include_cycles.sh).
//
// The index of one directory's names of DOS form, in memory: in directory
// order, each kept as its 13-byte index_entry, in fixed blocks, with an
// open-addressing hash from the key to the entries of that key. It makes no
// system call: a scan hands it the names as the directory read gives them.
//
// Memory: the index takes 13 bytes per entry, 19 once a look-up has needed
// the hash, and a name of another form its length and two bytes, all of it
// asked of the host (host_memory.h).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "dos_name.h"
#include "host_memory.h"

constexpr std::uint32_t no_entry = UINT32_MAX;

// While the listing is written under a hidden name, a scan sees the hidden
// file as the named one: hidden == nullptr when no file stands in.
struct stand_in_names {
  const char* hidden;
  const char* named;
};

class directory_index {
 public:
  // A scan: begin_scan empties the index, add_scanned takes each name the
  // directory read gives with its d_type (names not of DOS form are kept
  // apart; may throw std::bad_alloc, after which the scan is abandoned with
  // forget), and end_scan makes the result the index of a new generation.
  // stand_in names the hidden file the scan is to see as the named one; the
  // names must stay as they are until end_scan.
  void begin_scan(stand_in_names stand_in);
  void add_scanned(const char* name, unsigned char type);
  void end_scan();

  // Drops the names, keeping the memory of their blocks for the next scan.
  void forget();

  // Drops the names and gives all the memory back.
  void release();

  // True between the end of a scan and the next begin or forget.
  bool valid() const { return valid_; }

  // Changes at every end of a scan.
  std::uint32_t generation() const { return generation_; }

  std::uint32_t count() const { return count_; }

  // The entry number entry.
  const index_entry& entry(std::uint32_t entry) const {
    return blocks_[entry >> block_shift][entry & (entries_per_block - 1)];
  }

  // The upper-case key of entry, key_length characters.
  const char* key(std::uint32_t entry) const { return this->entry(entry).key; }

  // The first entry, in directory order, whose key is key; no_entry when
  // none. The hash is made at the first call after a scan: may throw
  // std::bad_alloc.
  std::uint32_t first(const name_key& key);

  // The next entry after entry with the same key; no_entry when none.
  std::uint32_t next_same(std::uint32_t entry) const;

  // The entry of exactly this name, spelling included; no_entry when none.
  // May throw std::bad_alloc, as first.
  std::uint32_t find(const index_entry& name);

  // True when the index holds exactly this name. Without a hash made, a
  // pass over the entries: nothing is allocated.
  bool holds(const index_entry& name) const;

  // Calls visit(name, type) for each name of another form than DOS's (but
  // . and ..) that the last scan read, in directory order, with its d_type:
  // kept apart from the index, for a caller that accounts for every entry.
  template <typename Visit>
  void each_other_name(Visit visit) const {
    for (std::size_t at = 0; at < other_names_.size();) {
      const char* name = &other_names_[at + 1];
      visit(name, static_cast<unsigned char>(other_names_[at]));
      at += 2 + std::strlen(name);
    }
  }

  // True when name is spelled as its key (upper case, no last dot) and the
  // index holds no name of that key spelled otherwise, so that, in a
  // directory that matches names byte for byte, a stat of the name itself
  // answers a lookup of its key.
  bool spelling_is_unique(const index_entry& name) const;

 private:
  static constexpr unsigned block_shift = 14;
  static constexpr std::uint32_t entries_per_block = 1u << block_shift;
  using entry_block = host_array<index_entry>;
  using key_text = std::array<char, key_length>;

  index_entry& entry_at(std::uint32_t entry) {
    return blocks_[entry >> block_shift][entry & (entries_per_block - 1)];
  }
  void clear_names();
  void append_entry(const index_entry& entry);
  void insert_entry(const index_entry& entry, std::uint32_t position);
  void note_suspect(const index_entry& entry);
  void build_hash();
  std::size_t home_slot(const char* key) const;
  std::size_t next_slot(std::size_t at) const;
  std::uint32_t probe_for(const char* key, std::size_t at) const;

  bool valid_ = false;
  bool hashed_ = false;  // the hash is made at its first use
  // Keys of the names not spelled as their key (lower case, a last dot):
  // only such a name can share its key with another. Sorted; given up
  // (suspects_overflow_) past a limit.
  host_vector<key_text> suspects_;
  bool suspects_overflow_ = false;
  std::uint32_t generation_ = 0;
  std::uint32_t count_ = 0;
  host_vector<entry_block> blocks_;   // kept across scans
  host_vector<std::uint32_t> slots_;  // hash: entry + 1, 0 when empty
  // The names of another form, each as its d_type, the name and a zero byte.
  host_vector<char> other_names_;
  // What the scan under way has seen of the stand-in.
  stand_in_names stand_in_{nullptr, nullptr};
  std::uint32_t stand_in_position_ = no_entry;  // where the scan met the hidden file
  bool named_seen_ = false;                     // the scan met the named file itself
};

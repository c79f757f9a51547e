// The index of one directory's DOS names, in memory.
//
// Memory: the entries sit in blocks of a fixed number, so a growing index is
// never copied and wastes at most one block; the hash holds one 32-bit slot
// per entry and a half more, and entries of one key follow each other along
// the probe sequence in directory order, so no chain is stored. The hash is
// made at its first use. About 13 bytes an entry, 19 with the hash.
#include "directory_index.h"

#include <algorithm>
#include <cstring>

namespace {

// The keys of the names not spelled as their keys let an archive named as
// its key be looked up by its own stat, without the hash, which then need
// not be made at all (bench/ shows the time and memory this saves). Past
// this many such names (a directory whose mailer writes lower case), every
// lookup goes through the hash.
constexpr std::size_t suspect_limit = 1024;

std::uint32_t key_hash(const char* key) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < key_length; ++i) {
    hash ^= static_cast<unsigned char>(key[i]);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

// The hash's home slot for key: the hash scaled to the table's size.
std::size_t directory_index::home_slot(const char* key) const {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key_hash(key)) * slots_.size()) >>
                                  32);
}

std::size_t directory_index::next_slot(std::size_t at) const {
  return at + 1 == slots_.size() ? 0 : at + 1;
}

// Appends one entry; may throw std::bad_alloc.
void directory_index::append_entry(const index_entry& entry) {
  std::uint32_t at = count_;
  if ((at >> block_shift) == blocks_.size()) {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(make_host_array<index_entry>(entries_per_block));
  }
  entry_at(at) = entry;
  ++count_;
}

// Puts one entry at position, the later ones moving up by one; may throw
// std::bad_alloc. Once per scan at most (the listing's stand-in).
void directory_index::insert_entry(const index_entry& entry, std::uint32_t position) {
  append_entry(entry);
  for (std::uint32_t at = count_ - 1; at > position; --at) entry_at(at) = entry_at(at - 1);
  entry_at(position) = entry;
}

// The entry blocks stay for the next scan; the hash is given back, so that a
// rebuild never holds two of them.
void directory_index::clear_names() {
  valid_ = false;
  hashed_ = false;
  count_ = 0;
  host_vector<std::uint32_t>().swap(slots_);
  suspects_.clear();
  suspects_overflow_ = false;
  other_names_.clear();
}

// Notes the key of a name not spelled as its key.
void directory_index::note_suspect(const index_entry& entry) {
  if (spelled_as_key(entry) || suspects_overflow_) return;
  if (suspects_.size() == suspect_limit) {
    suspects_overflow_ = true;
    host_vector<key_text>().swap(suspects_);
    return;
  }
  key_text key;
  std::memcpy(key.data(), entry.key, key_length);
  suspects_.push_back(key);
}

// Linear probing, entries put in directory order: an entry of a key lies
// further along the probe sequence than every earlier entry of that key.
void directory_index::build_hash() {
  std::uint32_t count = count_;
  slots_.assign(static_cast<std::size_t>(count) + count / 2 + 1, 0);
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    std::size_t at = home_slot(key(entry));
    while (slots_[at] != 0) at = next_slot(at);
    slots_[at] = entry + 1;
  }
}

// The first entry of key along the probe sequence from slot at; no_entry
// when the sequence reaches an empty slot first.
std::uint32_t directory_index::probe_for(const char* key, std::size_t at) const {
  for (;; at = next_slot(at)) {
    std::uint32_t slot = slots_[at];
    if (slot == 0) return no_entry;
    if (std::memcmp(key, this->key(slot - 1), key_length) == 0) return slot - 1;
  }
}

void directory_index::begin_scan(stand_in_names stand_in) {
  clear_names();
  stand_in_ = stand_in;
  stand_in_position_ = no_entry;
  named_seen_ = false;
}

void directory_index::add_scanned(const char* name, unsigned char type) {
  if (stand_in_.hidden != nullptr) {
    if (std::strcmp(name, stand_in_.hidden) == 0) {
      stand_in_position_ = count_;
      return;
    }
    if (std::strcmp(name, stand_in_.named) == 0) named_seen_ = true;
  }
  index_entry found;
  std::size_t length = std::strlen(name);
  if (!make_index_entry(name, length, found)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    other_names_.push_back(static_cast<char>(type));
    other_names_.insert(other_names_.end(), name, name + length + 1);
    return;
  }
  set_kind_read(found, type);
  append_entry(found);
  note_suspect(found);
}

void directory_index::end_scan() {
  // The hidden file of a listing being written stands where the listing
  // would be if it were written in place: under its name, at the place the
  // new file has in the directory, unless the old one is there. Its kind
  // stays unknown: a look at the name always stats the file.
  index_entry named;
  if (stand_in_.hidden != nullptr && stand_in_position_ != no_entry && !named_seen_ &&
      make_index_entry(stand_in_.named, std::strlen(stand_in_.named), named)) {
    insert_entry(named, stand_in_position_);
    note_suspect(named);
  }
  stand_in_ = {nullptr, nullptr};
  std::sort(suspects_.begin(), suspects_.end());
  valid_ = true;
  ++generation_;
}

void directory_index::forget() { clear_names(); }

void directory_index::release() {
  clear_names();
  host_vector<entry_block>().swap(blocks_);
  host_vector<key_text>().swap(suspects_);
  host_vector<char>().swap(other_names_);
  stand_in_ = {nullptr, nullptr};
}

std::uint32_t directory_index::first(const name_key& key) {
  if (!valid_ || count_ == 0) return no_entry;
  // Made at the first look-up: a kestrel run, whose every name is found by
  // its own stat or from the ticket enumeration's list, never needs it, and
  // so never spends the hash's memory.
  if (!hashed_) {
    build_hash();
    hashed_ = true;
  }
  return probe_for(key, home_slot(key));
}

std::uint32_t directory_index::next_same(std::uint32_t entry) const {
  const char* key = this->key(entry);
  std::size_t at = home_slot(key);
  while (slots_[at] != entry + 1) at = next_slot(at);
  return probe_for(key, next_slot(at));
}

std::uint32_t directory_index::find(const index_entry& name) {
  for (std::uint32_t entry = first(name.key); entry != no_entry; entry = next_same(entry))
    if (same_index_name(this->entry(entry), name)) return entry;
  return no_entry;
}

bool directory_index::holds(const index_entry& name) const {
  if (!valid_) return false;
  if (!hashed_) {
    for (std::uint32_t entry = 0; entry < count_; ++entry)
      if (same_index_name(this->entry(entry), name)) return true;
    return false;
  }
  if (count_ == 0) return false;
  for (std::uint32_t entry = probe_for(name.key, home_slot(name.key)); entry != no_entry;
       entry = next_same(entry))
    if (same_index_name(this->entry(entry), name)) return true;
  return false;
}

bool directory_index::spelling_is_unique(const index_entry& name) const {
  if (!spelled_as_key(name) || !valid_ || suspects_overflow_) return false;
  key_text key;
  std::memcpy(key.data(), name.key, key_length);
  return !std::binary_search(suspects_.begin(), suspects_.end(), key);
}

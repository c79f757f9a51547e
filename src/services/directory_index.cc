// The index of one directory's DOS names, in memory.
//
// Memory: the entries sit in blocks of a fixed number, so a growing index is
// never copied and wastes at most one block; the hash holds one 32-bit slot
// per entry and a half more, and entries of one key follow each other along
// the probe sequence in directory order, so no chain is stored. The hash is
// made at its first use. About 13 bytes an entry, 19 with the hash.
#include "directory_index.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "directory_watch.h"
#include "host_memory.h"

namespace {

// shape: bit i (0-10) key letter i is lower case in the name; bit 11 the name
// ends in a dot with nothing after it; bits 12-13 the kind read.
constexpr unsigned dot_bit = 1u << 11;
constexpr unsigned kind_shift = 12;
constexpr unsigned name_bits = (1u << kind_shift) - 1;
enum : unsigned { kind_unknown = 0, kind_regular = 1, kind_other = 2 };

unsigned shape_of(const index_entry& entry) {
  return entry.shape[0] | static_cast<unsigned>(entry.shape[1]) << 8;
}

void set_shape(index_entry& entry, unsigned shape) {
  entry.shape[0] = static_cast<std::uint8_t>(shape);
  entry.shape[1] = static_cast<std::uint8_t>(shape >> 8);
}

unsigned kind_from_dirent(unsigned char type) {
  if (type == DT_REG) return kind_regular;
  if (type == DT_LNK || type == DT_UNKNOWN) return kind_unknown;
  return kind_other;
}

// The keys of the names not spelled as their keys let an archive named as
// its key be looked up by its own stat, without the hash, which then need
// not be made at all (bench/ shows the time and memory this saves). Past
// this many such names (a directory whose mailer writes lower case), every
// lookup goes through the hash.
constexpr std::size_t suspect_limit = 1024;

// Entries in blocks of entries_per_block, appended in directory order.
constexpr unsigned block_shift = 14;
constexpr std::uint32_t entries_per_block = 1u << block_shift;
using entry_block = host_array<index_entry>;

struct directory_index {
  bool valid = false;
  bool hashed = false;  // the hash is made at its first use
  // Keys of the names not spelled as their key (lower case, a last dot):
  // only such a name can share its key with another. Sorted; given up
  // (suspects_overflow) past suspect_limit.
  host_vector<std::array<char, key_length>> suspects;
  bool suspects_overflow = false;
  std::uint32_t generation = 0;
  std::uint32_t count = 0;
  host_vector<entry_block> blocks;   // kept across scans
  host_vector<std::uint32_t> slots;  // hash: entry + 1, 0 when empty
};

directory_index the_index;

// The listing's hidden file and the name it stands for, while it does; and
// what the scan under way has seen of them.
constexpr std::size_t stand_in_name_size = 256;
struct stand_in {
  bool active = false;
  char hidden[stand_in_name_size];
  char named[stand_in_name_size];
  std::uint32_t position = no_entry;  // where the scan met the hidden file
  bool named_seen = false;            // the scan met the named file itself
};

stand_in the_stand_in;

// What each byte gives in a key: a byte that may stand in a DOS name (21h
// to 7Eh but for the separators and the dot) itself, a lower-case letter
// its capital, the wildcards themselves (they stand only in a pattern), and
// 0 for every other byte.
template <bool wildcards>
constexpr std::array<char, 256> make_key_byte_table() {
  std::array<char, 256> table{};
  for (int c = 0x21; c <= 0x7E; ++c) table[c] = static_cast<char>(c);
  for (char c : "\"+,/:;<=>[\\]|.") table[static_cast<unsigned char>(c)] = 0;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<char>(c - 'a' + 'A');
  if (!wildcards) table['?'] = table['*'] = 0;
  return table;
}

template <bool wildcards>
constexpr std::array<char, 256> key_byte_table = make_key_byte_table<wildcards>();

// Puts one part (base or extension) into key[0, width) in one pass and sets
// bit first_bit + i of lower for each lower-case letter; false when a byte
// may not stand in a name. A '*' makes the rest of the part '?'. One pass
// over a table, in place of a check, a copy and a shape loop of their own,
// as the directory read and every lookup make keys.
template <bool wildcards>
bool fill_part(const char* text, std::size_t length, std::size_t width, char* key,
               unsigned first_bit, unsigned& lower) {
  std::size_t copied = length;  // where a '*' ended the copy
  unsigned letters = 0;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    char k = key_byte_table<wildcards>[static_cast<unsigned char>(c)];
    if (k == 0) return false;
    if constexpr (wildcards) {
      if (k == '*' && copied == length) copied = i;
    }
    letters |= static_cast<unsigned>(c != k) << i;
    key[i] = k;
  }
  lower |= letters << first_bit;
  char fill = copied < length ? '?' : ' ';
  for (std::size_t i = copied; i < width; ++i) key[i] = fill;
  return true;
}

// make_name_key, with the lower-case letters' bits of the shape.
template <bool wildcards>
bool fill_key(const char* text, std::size_t length, name_key& key, unsigned& lower) {
  if (length == 0 || length > longest_dos_name) return false;
  std::size_t base_length = 0;
  while (base_length < length && text[base_length] != '.') ++base_length;
  bool dotted = base_length < length;
  std::size_t extension_length = dotted ? length - base_length - 1 : 0;
  if (base_length < 1 || base_length > 8 || extension_length > 3) return false;
  lower = 0;
  return fill_part<wildcards>(text, base_length, 8, key, 0, lower) &&
         fill_part<wildcards>(text + base_length + (dotted ? 1 : 0), extension_length, 3, key + 8,
                              8, lower);
}

std::uint32_t key_hash(const char* key) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < key_length; ++i) {
    hash ^= static_cast<unsigned char>(key[i]);
    hash *= 16777619u;
  }
  return hash;
}

index_entry& entry_at(std::uint32_t entry) {
  return the_index.blocks[entry >> block_shift][entry & (entries_per_block - 1)];
}

const char* key_of_entry(std::uint32_t entry) { return entry_at(entry).key; }

// The hash's home slot for key: the hash scaled to the table's size.
std::size_t home_slot(const char* key) {
  return static_cast<std::size_t>(
      (static_cast<std::uint64_t>(key_hash(key)) * the_index.slots.size()) >> 32);
}

std::size_t next_slot(std::size_t at) { return at + 1 == the_index.slots.size() ? 0 : at + 1; }

// Appends one entry; may throw std::bad_alloc.
void append_entry(const index_entry& entry) {
  std::uint32_t at = the_index.count;
  if ((at >> block_shift) == the_index.blocks.size()) {
    the_index.blocks.reserve(the_index.blocks.size() + 1);
    the_index.blocks.push_back(make_host_array<index_entry>(entries_per_block));
  }
  entry_at(at) = entry;
  ++the_index.count;
}

// Puts one entry at position, the later ones moving up by one; may throw
// std::bad_alloc. Once per scan at most (the listing's stand-in).
void insert_entry(const index_entry& entry, std::uint32_t position) {
  append_entry(entry);
  for (std::uint32_t at = the_index.count - 1; at > position; --at) entry_at(at) = entry_at(at - 1);
  entry_at(position) = entry;
}

// The entry blocks stay for the next scan; the hash is given back, so that a
// rebuild never holds two of them.
void clear_names() {
  the_index.valid = false;
  the_index.hashed = false;
  the_index.count = 0;
  host_vector<std::uint32_t>().swap(the_index.slots);
  the_index.suspects.clear();
  the_index.suspects_overflow = false;
}

// Notes the key of a name not spelled as its key.
void note_suspect(const index_entry& entry) {
  if ((shape_of(entry) & name_bits) == 0 || the_index.suspects_overflow) return;
  if (the_index.suspects.size() == suspect_limit) {
    the_index.suspects_overflow = true;
    host_vector<std::array<char, key_length>>().swap(the_index.suspects);
    return;
  }
  std::array<char, key_length> key;
  std::memcpy(key.data(), entry.key, key_length);
  the_index.suspects.push_back(key);
}

// Linear probing, entries put in directory order: an entry of a key lies
// further along the probe sequence than every earlier entry of that key.
void build_hash() {
  std::uint32_t count = the_index.count;
  the_index.slots.assign(static_cast<std::size_t>(count) + count / 2 + 1, 0);
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    std::size_t at = home_slot(key_of_entry(entry));
    while (the_index.slots[at] != 0) at = next_slot(at);
    the_index.slots[at] = entry + 1;
  }
}

// The first entry of key along the probe sequence from slot at; no_entry
// when the sequence reaches an empty slot first.
std::uint32_t probe_for(const char* key, std::size_t at) {
  for (;; at = next_slot(at)) {
    std::uint32_t slot = the_index.slots[at];
    if (slot == 0) return no_entry;
    if (std::memcmp(key, key_of_entry(slot - 1), key_length) == 0) return slot - 1;
  }
}

// True when a scan would give the index it has whether or not the hidden
// file of name is there: name is not of DOS form, or the index holds it.
// Asked once a run (the listing's hidden file): a pass over the entries
// costs less than making a hash nothing else may need.
bool stand_in_changes_nothing(const char* name) {
  index_entry wanted;
  if (!make_index_entry(name, std::strlen(name), wanted)) return true;
  if (!the_index.valid) return false;
  if (!the_index.hashed) {
    for (std::uint32_t entry = 0; entry < the_index.count; ++entry)
      if (same_index_name(entry_at(entry), wanted)) return true;
    return false;
  }
  return directory_index_find(wanted) != no_entry;  // the hash is made: nothing to allocate
}

// Copies text into slot; false when it does not fit.
bool copy_name(const char* text, char (&slot)[stand_in_name_size]) {
  std::size_t length = std::strlen(text);
  if (length >= sizeof slot) return false;
  std::memcpy(slot, text, length + 1);
  return true;
}

}  // namespace

bool make_name_key(const char* text, std::size_t length, bool wildcards, name_key& key) {
  unsigned lower;
  return wildcards ? fill_key<true>(text, length, key, lower)
                   : fill_key<false>(text, length, key, lower);
}

bool key_matches(const name_key& pattern, const char* name) {
  for (std::size_t i = 0; i < key_length; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  return true;
}

bool make_index_entry(const char* name, std::size_t length, index_entry& entry) {
  name_key key;
  unsigned shape;
  if (!fill_key<false>(name, length, key, shape)) return false;
  std::memcpy(entry.key, key, key_length);
  if (name[length - 1] == '.') shape |= dot_bit;  // the only dot, as the name is of DOS form
  set_shape(entry, shape);
  return true;
}

dos_name name_of(const index_entry& entry) {
  dos_name name{};
  unsigned shape = shape_of(entry);
  std::size_t length = 0;
  auto put = [&](std::size_t i) {
    char c = entry.key[i];
    name.text[length++] = (shape >> i & 1u) != 0 ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < 8 && entry.key[i] != ' '; ++i) put(i);
  if (entry.key[8] != ' ' || (shape & dot_bit) != 0) name.text[length++] = '.';
  for (std::size_t i = 8; i < key_length && entry.key[i] != ' '; ++i) put(i);
  return name;
}

bool same_index_name(const index_entry& a, const index_entry& b) {
  return std::memcmp(a.key, b.key, key_length) == 0 &&
         (shape_of(a) & name_bits) == (shape_of(b) & name_bits);
}

entry_kind kind_of(const index_entry& entry) {
  switch (shape_of(entry) >> kind_shift) {
    case kind_regular:
      return entry_kind::regular;
    case kind_other:
      return entry_kind::other;
    default:
      return entry_kind::unknown;
  }
}

void begin_index_scan() {
  clear_names();
  the_stand_in.position = no_entry;
  the_stand_in.named_seen = false;
}

void index_scanned_name(const char* name, unsigned char type) {
  if (the_stand_in.active) {
    if (std::strcmp(name, the_stand_in.hidden) == 0) {
      the_stand_in.position = the_index.count;
      return;
    }
    if (std::strcmp(name, the_stand_in.named) == 0) the_stand_in.named_seen = true;
  }
  index_entry found;
  if (!make_index_entry(name, std::strlen(name), found)) return;
  set_shape(found, shape_of(found) | kind_from_dirent(type) << kind_shift);
  append_entry(found);
  note_suspect(found);
}

void end_index_scan() {
  // The hidden file of a listing being written stands where the listing
  // would be if it were written in place: under its name, at the place the
  // new file has in the directory, unless the old one is there. Its kind
  // stays unknown: a look at the name always stats the file.
  index_entry named;
  if (the_stand_in.active && the_stand_in.position != no_entry && !the_stand_in.named_seen &&
      make_index_entry(the_stand_in.named, std::strlen(the_stand_in.named), named)) {
    insert_entry(named, the_stand_in.position);
    note_suspect(named);
  }
  std::sort(the_index.suspects.begin(), the_index.suspects.end());
  the_index.valid = true;
  ++the_index.generation;
}

void forget_directory_index() { clear_names(); }

void release_directory_index() {
  clear_names();
  host_vector<entry_block>().swap(the_index.blocks);
  host_vector<std::array<char, key_length>>().swap(the_index.suspects);
  the_stand_in = {};
}

bool directory_index_valid() { return the_index.valid; }

std::uint32_t directory_index_generation() { return the_index.generation; }

std::uint32_t directory_index_count() { return the_index.count; }

const index_entry& directory_index_entry(std::uint32_t entry) { return entry_at(entry); }

const char* directory_index_key(std::uint32_t entry) { return key_of_entry(entry); }

std::uint32_t directory_index_first(const name_key& key) {
  if (!the_index.valid || the_index.count == 0) return no_entry;
  // Made at the first look-up: a kestrel run, whose every name is found by
  // its own stat or from the ticket enumeration's list, never needs it, and
  // so never spends the hash's memory.
  if (!the_index.hashed) {
    build_hash();
    the_index.hashed = true;
  }
  return probe_for(key, home_slot(key));
}

std::uint32_t directory_index_next_same(std::uint32_t entry) {
  const char* key = key_of_entry(entry);
  std::size_t at = home_slot(key);
  while (the_index.slots[at] != entry + 1) at = next_slot(at);
  return probe_for(key, next_slot(at));
}

std::uint32_t directory_index_find(const index_entry& name) {
  for (std::uint32_t entry = directory_index_first(name.key); entry != no_entry;
       entry = directory_index_next_same(entry))
    if (same_index_name(entry_at(entry), name)) return entry;
  return no_entry;
}

bool directory_index_spelling_is_unique(const index_entry& name) {
  if ((shape_of(name) & name_bits) != 0 || !the_index.valid || the_index.suspects_overflow)
    return false;
  std::array<char, key_length> key;
  std::memcpy(key.data(), name.key, key_length);
  return !std::binary_search(the_index.suspects.begin(), the_index.suspects.end(), key);
}

void directory_index_stand_in(const char* hidden_name, const char* named_name) {
  the_stand_in.active = false;
  if (hidden_name == nullptr || !copy_name(hidden_name, the_stand_in.hidden) ||
      !copy_name(named_name, the_stand_in.named))
    return;
  the_stand_in.active = true;
  // Its making is the one change of the directory this process expects; in
  // another directory (a name with a path) the watch saw nothing of it.
  if (std::strchr(hidden_name, '/') == nullptr && stand_in_changes_nothing(named_name))
    watch_own_change();
}

const char* directory_index_path_for(const char* name) {
  if (!the_stand_in.active || std::strcmp(name, the_stand_in.named) != 0) return name;
  return the_stand_in.hidden;
}

stand_in_names directory_index_stand_in_names() {
  if (!the_stand_in.active) return {nullptr, nullptr};
  return {the_stand_in.hidden, the_stand_in.named};
}

// Names of DOS form and their keys, made in one pass over a table, as the
// directory read and every lookup make keys.
#include "dos_name.h"

#include <dirent.h>

#include <array>
#include <cstring>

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
// over a table, in place of a check, a copy and a shape loop of their own.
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

bool spelled_as_key(const index_entry& entry) { return (shape_of(entry) & name_bits) == 0; }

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

void set_kind_read(index_entry& entry, unsigned char type) {
  set_shape(entry, (shape_of(entry) & name_bits) | kind_from_dirent(type) << kind_shift);
}

// Names of DOS form: the 8.3 key of a name or a pattern, whether a name fits
// a pattern, and the 13-byte form in which the directory cache keeps a name
// (its key, which letters are lower case, a last dot, the kind the directory
// read reported). No state and no system call.
#pragma once

#include <cstddef>
#include <cstdint>

// The 8.3 key of a name: base blank-padded to 8, extension to 3, letters in
// upper case; in a pattern '*' has been turned into '?' up to the end of its
// part.
constexpr std::size_t key_length = 11;
using name_key = char[key_length];

// The longest name of DOS form, 8 + dot + 3, and its slot with a zero byte.
constexpr std::size_t longest_dos_name = 12;
constexpr std::size_t name_slot_size = longest_dos_name + 1;

// Fills key from the first length characters of text when they are of DOS
// form: a base of 1 to 8 characters, optionally a dot and 0 to 3 more, each
// 21h-7Eh and none of " * + , / : ; < = > ? [ \ ] |. With wildcards, '*' and
// '?' count as name characters. False, key undefined, for any other text.
bool make_name_key(const char* text, std::size_t length, bool wildcards, name_key& key);

// True when the name key fits the pattern key: every position equal, or '?'
// in the pattern (which also matches the blank padding).
bool key_matches(const name_key& pattern, const char* name);

// One name as the cache keeps it: its key, and which key letters stand in
// lower case, whether a dot ends an empty extension, and the kind of entry
// the directory read reported for it.
struct index_entry {
  char key[key_length];
  std::uint8_t shape[2];
};
static_assert(sizeof(index_entry) == 13);

// A name of DOS form, zero-terminated.
struct dos_name {
  char text[name_slot_size];
};

// The entry for a name of DOS form (no wildcards), its kind unknown; false
// for any other text.
bool make_index_entry(const char* name, std::size_t length, index_entry& entry);

// The name an index entry stands for, as the directory holds it.
dos_name name_of(const index_entry& entry);

// True when a and b stand for the same name, whatever kind each was read as.
bool same_index_name(const index_entry& a, const index_entry& b);

// True when the name is spelled as its key: upper case, no last dot. Only a
// name spelled otherwise can share its key with another name.
bool spelled_as_key(const index_entry& entry);

// What the directory read reported an entry to be: a regular file, a link
// or an entry of a kind it did not say, or anything else.
enum class entry_kind { regular, unknown, other };

entry_kind kind_of(const index_entry& entry);

// Records the kind the directory read reported (its d_type) in entry.
void set_kind_read(index_entry& entry, unsigned char type);

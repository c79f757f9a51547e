// The index of one directory's names of DOS form, in memory: in directory
// order, each kept as its 8.3 key and two bytes that turn the key back into
// the name and tell what kind of entry the directory read reported (13 bytes
// an entry, in fixed blocks), with an open-addressing hash from the key to
// the entries of that key. It makes no system call: a scan hands it the
// names as the directory read gives them (directory_search does the reading,
// directory_watch says whether the names are still those).
//
// Memory: the index takes 13 bytes per entry, 19 once a look-up has needed
// the hash, all of it asked of the host (host_memory.h). How often the
// directory is read again is the search's to decide.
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

constexpr std::uint32_t no_entry = UINT32_MAX;

// Fills key from the first length characters of text when they are of DOS
// form: a base of 1 to 8 characters, optionally a dot and 0 to 3 more, each
// 21h-7Eh and none of " * + , / : ; < = > ? [ \ ] |. With wildcards, '*' and
// '?' count as name characters. False, key undefined, for any other text.
bool make_name_key(const char* text, std::size_t length, bool wildcards, name_key& key);

// True when the name key fits the pattern key: every position equal, or '?'
// in the pattern (which also matches the blank padding).
bool key_matches(const name_key& pattern, const char* name);

// One name as the index keeps it: its key, and which key letters stand in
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

// What the directory read reported an entry to be: a regular file, a link
// or an entry of a kind it did not say, or anything else.
enum class entry_kind { regular, unknown, other };

entry_kind kind_of(const index_entry& entry);

// A scan: begin_index_scan empties the index, index_scanned_name takes each
// name the directory read gives with its d_type (names not of DOS form are
// passed over; may throw std::bad_alloc, after which the scan is abandoned
// with forget_directory_index), and end_index_scan makes the result the
// index of a new generation.
void begin_index_scan();
void index_scanned_name(const char* name, unsigned char type);
void end_index_scan();

// Drops the index, so that the next search reads the directory now current.
void forget_directory_index();

// Drops the index and the stand-in and gives all their memory back.
void release_directory_index();

// True between the end of a scan and the next begin or forget.
bool directory_index_valid();

// Changes at every end of a scan.
std::uint32_t directory_index_generation();

std::uint32_t directory_index_count();

// The index's entry number entry.
const index_entry& directory_index_entry(std::uint32_t entry);

// The upper-case key of entry, key_length characters.
const char* directory_index_key(std::uint32_t entry);

// The first entry, in directory order, whose key is key; no_entry when none.
// The hash is made at the first call after a scan: may throw std::bad_alloc.
std::uint32_t directory_index_first(const name_key& key);

// The next entry after entry with the same key; no_entry when none.
std::uint32_t directory_index_next_same(std::uint32_t entry);

// The entry of exactly this name, spelling included; no_entry when none.
// May throw std::bad_alloc, as directory_index_first.
std::uint32_t directory_index_find(const index_entry& name);

// True when name is spelled as its key (upper case, no last dot) and the
// index holds no name of that key spelled otherwise, so that, in a
// directory that matches names byte for byte, a stat of the name itself
// answers a lookup of its key.
bool directory_index_spelling_is_unique(const index_entry& name);

// While the listing is written under a hidden name, the index and the search see the hidden file as
// the named one. hidden_name == nullptr ends it.
void directory_index_stand_in(const char* hidden_name, const char* named_name);

// The hidden file and the name it stands for, while it does; both nullptr
// otherwise.
struct stand_in_names {
  const char* hidden;
  const char* named;
};
stand_in_names directory_index_stand_in_names();

// The path to look at for name: the hidden file's name for the named file
// while it stands in, name otherwise.
const char* directory_index_path_for(const char* name);

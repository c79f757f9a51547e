// The index of the current directory behind the directory search: the names
// of DOS form in directory order, each kept as its 8.3 key and two bytes that
// turn the key back into the name (13 bytes an entry, in fixed blocks), with
// an open-addressing hash from the key to the entries of that key.
//
// Cost bound: a quiet directory is read once (plus one re-read per change
// of its DOS names made while the run goes on), so a run of N lookups costs
// O(N) directory reads in all; the index takes 13 bytes per entry, 19 once a
// look-up has needed the hash.
// The index answers "which names, in which order", and what kind of entry
// each name was when the directory was read. Size and date always come from
// a fresh stat; the kind is taken from the index only while the change
// signal vouches that no name has changed since (directory_index_standing).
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

// Brings the index up to date with the current directory: 0, or the return
// code of the search when the directory cannot be read (3 not there, 5 no
// access, another positive number otherwise; the index is then empty).
// The index follows the directory that was current when it was built: the
// watch on it reports every change of its names, so a quiet directory costs
// no system call at all per lookup. The program never changes its current
// directory; a caller that does calls forget_directory_index() afterwards.
std::int16_t refresh_directory_index();

// The host error (errno) that kept the last refresh from reading the
// directory; 0 when it could.
int directory_index_error();

// Drops the index, so that the next search reads the directory now current.
void forget_directory_index();

// Changes every time the index is rebuilt.
std::uint32_t directory_index_generation();

std::uint32_t directory_index_count();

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

// The index's entry number entry.
const index_entry& directory_index_entry(std::uint32_t entry);

// What the index can tell of a name without a system call.
enum class entry_standing {
  regular,     // a regular file (not a link), and no name has changed since
  not_a_file,  // gone, or something other than a regular file or a link
  unknown,     // a link, a kind the directory read did not report, or an
               // index the change signal does not vouch for: stat it
};

// The standing of the name entry stands for in the directory as it is now:
// answered from the index only while it is up to date and the change signal
// has raised nothing since; never reads the directory.
entry_standing directory_index_standing(const index_entry& entry);

// The same for an entry copied from the index when it stood at generation:
// while the index is still that generation, the entry's own kind answers
// without a look-up.
entry_standing directory_index_standing_as_read(const index_entry& entry, std::uint32_t generation);

// True when name, spelled as it is (upper case, no last dot), is the only
// name of its key the directory can hold, so that a stat of the name itself
// answers a lookup of its key: the index is vouched for as for
// directory_index_standing, the directory matches names byte for byte, and
// no name of that key is spelled otherwise. Makes no system call.
bool directory_index_spelling_is_unique(const index_entry& name);

// The upper-case key of entry, key_length characters.
const char* directory_index_key(std::uint32_t entry);

// The first entry, in directory order, whose key is key; no_entry when none.
// The hash is made at the first call after a scan: may throw std::bad_alloc.
std::uint32_t directory_index_first(const name_key& key);

// The next entry after entry with the same key; no_entry when none.
std::uint32_t directory_index_next_same(std::uint32_t entry);

// While the listing is written under a hidden name, the index and the search see the hidden file as
// the named one. hidden_name == nullptr ends it.
void directory_index_stand_in(const char* hidden_name, const char* named_name);

// The path the search stats for name: the hidden file while it stands for
// name, name otherwise.
const char* directory_index_path_for(const char* name);

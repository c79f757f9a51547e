// The index of the current directory behind the directory search: the names
// of DOS form in directory order, 13-byte slots in one flat array, with an
// open-addressing hash from the 8.3 key to the first entry of that key.
//
// Cost bound: a quiet directory is read once (plus one re-read per change
// made while the run goes on, the program's own PCBDIR among them), so a run
// of N lookups costs O(N) directory reads in all. The index only answers
// "which names, in which order"; size, date and kind always come from a
// fresh stat of the entry at the moment it is reported.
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

// Drops the index, so that the next search reads the directory now current.
void forget_directory_index();

// Changes every time the index is rebuilt.
std::uint32_t directory_index_generation();

std::uint32_t directory_index_count();

// The entry's name as the directory holds it, zero-terminated.
const char* directory_index_name(std::uint32_t entry);

// The upper-case key of entry, key_length characters.
const char* directory_index_key(std::uint32_t entry);

// The first entry, in directory order, whose key is key; no_entry when none.
std::uint32_t directory_index_first(const name_key& key);

// The next entry after entry with the same key; no_entry when none.
std::uint32_t directory_index_next_same(std::uint32_t entry);

// Directory search: the entries of the current directory whose names match a
// pattern, one per call, reported in the caller's search block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "directory_index.h"
#include "return_code.h"
#include "search_block.h"

constexpr std::size_t pattern_length = 79;

// Starts a new search in block for the pattern text of the 79-byte field
// (up to the first zero byte, trailing blanks dropped) and the search
// attributes in attribute_word, and reports the first match: return code 0
// and the block's result fields filled, or a positive return code with bytes
// 21 to 56 unchanged. A search the block held before is dropped. The code is
// returned and also left in return_code, whose last value is the exit status.
std::int16_t find_first(const char* pattern, search_block& block);

// Reports the next match of the search that block holds, as find_first does.
std::int16_t find_next(search_block& block);

// As find_next, for a caller that needs only the name: file_name is filled
// and the other result fields are zero. Matches are the same regular files
// in the same order; what saves the stat of each is that the index, while
// the watch vouches for it, already knows the entry is still a
// regular file (a gone or changed entry is skipped, a link is stat'ed).
std::int16_t find_next_name(search_block& block);

// The host error (errno) behind the positive return code of the last
// find_first or find_next when the directory or an entry of it could not be
// read; 0 when that call only found no (further) match.
int directory_search_error();

// Makes path, or the directory open on fd, the current directory, and the
// searches follow it: the host's result (0, or -1 with errno set). Every
// change of the current directory goes through one of these.
int change_directory(const char* path);
int change_directory_to(int fd);

// Tests only: with plain true every search reads the directory from its
// start and stats each candidate, keeping nothing between calls, and no
// name's standing is known without a stat; the twin of the index and its
// watch, for checking them. Ends every search, as reset_directory_search.
void use_plain_directory_reading(bool plain);

// Ends every search and gives back what the searches hold: the index, the
// match lists, the watch and the memory of them all. The next search reads
// the directory now current.
void reset_directory_search();

// The whole size of the entry block reported last; file_size holds only its
// low 32 bits.
std::uint64_t found_size(const search_block& block);

// What the search can tell of a name without a system call.
enum class entry_standing {
  regular,     // a regular file (not a link), and no name has changed since
  not_a_file,  // gone, or something other than a regular file or a link
  unknown,     // a link, a kind the directory read did not report, or an
               // index the watch does not vouch for: stat it
};

// The standing of the name entry stands for in the current directory as it
// is now: answered from the index only while the watch vouches that no name
// has changed since its scan; never reads the directory. The ticket just
// reported by find_next_name is answered without a look-up.
entry_standing directory_entry_standing(const index_entry& entry);

// The same for a name as the host spells it; unknown for a name not of DOS
// form. The ticket just reported by find_next_name is answered by its name.
entry_standing directory_name_standing(const char* name);

// Directory search: the entries of the current directory whose names match a
// pattern, one per call, reported in the caller's search block. The answers
// are the directory cache's (directory_cache.h).
#pragma once

#include <cstddef>
#include <cstdint>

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
// in the same order; what saves the stat of each is that the cache, while
// it is sure of it, already knows the entry is still a regular file (a gone
// or changed entry is skipped, a link is stat'ed).
std::int16_t find_next_name(search_block& block);

// The host error (errno) behind the positive return code of the last
// find_first or find_next when the directory or an entry of it could not be
// read; 0 when that call only found no (further) match.
int directory_search_error();

// Ends every search and gives back what the searches hold: the directory
// cache's reset (reset_directory_cache), and the last error.
void reset_directory_search();

// The whole size of the entry block reported last; file_size holds only its
// low 32 bits.
std::uint64_t found_size(const search_block& block);

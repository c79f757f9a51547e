// The return code of the run: 0 after start-up, set by every directory
// search (0 on a match, the host's positive error number otherwise) and to 99
// by a fatal report. Its low 8 bits become the exit status.
#pragma once

#include <cstdint>

extern std::int16_t return_code;

// Host error numbers the search sets in the return code.
constexpr std::int16_t search_no_more_files = 18;
constexpr std::int16_t search_path_not_found = 3;
constexpr std::int16_t search_access_denied = 5;
constexpr std::int16_t search_too_many_open_files = 4;
constexpr std::int16_t search_insufficient_memory = 8;
constexpr std::int16_t search_general_failure = 31;

// The return code of the run: 0 after start-up, set by every directory
// search (0 on a match, the host's positive error number otherwise) and to 99
// by a fatal report. Its low 8 bits become the exit status.
#pragma once

#include <cstdint>

extern std::int16_t return_code;

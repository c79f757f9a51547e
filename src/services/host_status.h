// The one table from host errors to what the services report: a file status
// of the text-file service, or a return code of the directory search.
#pragma once

#include <cstdint>

#include "file_status.h"

// The step of a text-file operation whose host call failed, as far as the
// status depends on it:
// open_input   opening a file for input;
// open_output  opening an existing file for writing (cutting it to length 0);
// create       creating a file that does not exist yet;
// first_read   the open's first buffer load of an input file;
// read         a later buffer load;
// write        writing out a buffer;
// close        closing a file.
enum class failed_step { open_input, open_output, create, first_read, read, write, close };

file_status status_from_errno(int error, failed_step step);

// The return code for a host error met while searching a directory.
std::int16_t search_code_from_errno(int error);

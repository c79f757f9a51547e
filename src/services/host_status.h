// The one table from host errors to file statuses.
#pragma once

#include "file_status.h"

enum class host_call { open_input, open_output, create, read, write, close };

file_status status_from_errno(int error, host_call call);

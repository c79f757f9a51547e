// The walk over the current directory's ticket files, with the conversion's
// own per-ticket sequence and a sink that collects the lines.
#pragma once

#include <cstddef>

#include "check.h"

// Walks the current directory as kestrel does; never writes a file there.
// Each ticket's own findings are made as it is walked, and the ticket kept
// in the report. With options.crc, every archive found is noted for the CRC
// workers.
check_report walk_directory(const check_options& options);

// Tests only: how many tickets the walk makes the findings of itself before
// a second thread takes the findings of the rest over.
void walk_in_one_thread_up_to(std::size_t tickets);

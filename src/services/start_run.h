// Start-up: the first thing a run does.
#pragma once

// A run started with standard input, output or error closed would have the
// next file it opens take that number, and what is meant for the screen
// would then land in that file. Each closed one is opened on /dev/null with
// flags first: O_RDWR reads as an empty input and takes output without
// keeping it; O_RDONLY makes a write to a closed output fail (EBADF), so
// that a program which must report a lost output still can.
void open_standard_descriptors(int flags);

// The start of a run: opens closed standard descriptors on /dev/null, checks
// the host, takes the run record, sets the return code to 0 and installs the
// signal actions. Returns only when the run may go on.
void start_run();

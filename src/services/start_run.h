// Start-up: the first thing a run does.
#pragma once

// The start of a run: opens closed standard descriptors on /dev/null, checks
// the host, takes the run record, sets the return code to 0 and installs the
// signal actions. Returns only when the run may go on.
void start_run();

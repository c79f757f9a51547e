// The services' state of a run as one whole. Each unit keeps its own part in
// one place: the console, the open text files, the output file's
// replacement, the run's end hooks and return code, and the directory cache.
// A second run in the same process (another pass over a directory, a test)
// starts from one reset of all of them.
#pragma once

// Starts every unit of the services afresh, as at the start of the process:
// what they hold is given back, what they learned is forgotten, and the
// terminal is put back as the run found it. Files still open are their
// callers' to close first. What belongs to the process, not to a run, stays:
// the host, the signal actions installed, start_run's record and the
// screen's encoding taken from the locale.
void reset_services();

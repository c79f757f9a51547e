// The listing conversion's entry: the program driver.
#pragma once

// Walks the ticket files of the current directory, writes PCBDIR, shows the
// count line and the banner, and ends the run through end_run.
[[noreturn]] void run_listing();

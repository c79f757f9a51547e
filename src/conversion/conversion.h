// The listing conversion's entry: the program driver.
#pragma once

// Walks the ticket files of the current directory, writes PCBDIR and shows
// the count line and the banner; the caller then ends the run. A listing
// that lost bytes ends the run at once with its fatal report.
void run_listing();

// Listing output, kestrel's sink.
#pragma once

#include "listing_sink.h"

// kestrel's sink: each line to PCBDIR (run.listing_file, open for output)
// and to the screen, a pause after every 23 lines, and the not-found message.
listing_sink& listing_output();

// The listing conversion's interface for the programs that run it (kestrel,
// kestrel-check, the fuzz target, the plain twin): the program driver with
// the one per-ticket sequence they share, kestrel's sink, and the columns'
// texts as functions of their inputs. Each unit declares its own part.
#pragma once

#include "archive_lookup.h"
#include "driver.h"
#include "entry_layout.h"
#include "listing_output.h"
#include "listing_sink.h"

// Counters of the run. The line count of a pause is a 16-bit signed counter;
// the ticket count is wider so that a run over more than 32767 tickets still
// reports its true number instead of a wrapped one.
#pragma once

#include <cstdint>

using counter = std::int16_t;
using ticket_counter = std::int32_t;

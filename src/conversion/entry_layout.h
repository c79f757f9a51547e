// The entry layout: the description column from the Desc line, cut at a word
// boundary onto a continuation line, and the finished lines handed over.
#pragma once

#include <cstdint>

#include "listing_sink.h"
#include "run_data.h"

// A Desc text as the listing lines show it: the first part under the
// description column, and when continued the rest on a continuation line.
struct description_parts {
  char first[description_width];
  bool continued;
  char rest[description_width];
  std::uint16_t dropped;  // characters of the text that the rest could not take
};

// text is the 75 characters after "Desc ".
description_parts split_description(const char* text);

// Puts the default text into the description column.
void set_default_description();
// Puts the parts into the listing line and hands it, and the continuation
// line when there is one, to sink.
void lay_out_description(const description_parts& parts, listing_sink& sink);
// Hands the finished listing line to sink, every byte that would end or
// break a line for a reader of the listing (LF, VT, FF, CR, Ctrl-Z) turned
// into a blank, so that ticket text cannot add lines of its own.
void hand_over_listing_line(listing_sink& sink);

// Ticket text read one way by the report and the preparation alike: a
// keyword line's value, the numbers of Size and Crc, names in upper case,
// and which names are tickets and which the listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr char listing_name[] = "PCBDIR";

std::string upper_text(std::string text);
std::string lower_text(std::string text);

// The text of a keyword line after the keyword and its blanks (blanks may
// stand before the keyword too), blanks at its end left out.
std::string keyword_value(std::string_view line);
// The same text as a view of line.
std::string_view keyword_value_view(std::string_view line);

// The keyword of a line, as written, blanks before it left out.
std::string_view keyword_of_line(std::string_view line);

// The number a Size (base 10) or Crc (base 16) value begins with, when the
// value is that number alone or it is followed by a blank; no sign.
std::optional<std::uint64_t> keyword_number(std::string_view value, int base);

bool is_ticket_name(std::string_view name);
bool is_listing_name(std::string_view name);

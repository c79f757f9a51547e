// Outside text (names, ticket lines) shown in kestrel-check's messages and
// report without a byte that could change the terminal or break a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Text for a message: printable bytes as they are, the others as \xNN; after
// limit characters, "...".
std::string printable_bytes(const std::string& text, std::size_t limit = SIZE_MAX);

// The same in double quotes, for ticket text in a message.
std::string quoted_bytes(const std::string& text, std::size_t limit);

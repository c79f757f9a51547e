// Outside text made safe to show: every control byte written as \xNN.
#include "text_quote.h"

#include <cstdio>

// Built up by appending: "\"" + a temporary string draws a false -Wrestrict
// from GCC 12 in a Release build.
std::string quoted_bytes(const std::string& text, std::size_t limit) {
  std::string out(1, '"');
  out += printable_bytes(text, limit);
  return out + '"';
}

std::string printable_bytes(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  for (char c : text) {
    if (shown++ == limit) {
      out += "...";
      break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char piece[8];
      std::snprintf(piece, sizeof piece, "\\x%02X", u);
      out += piece;
    } else {
      out += c;
    }
  }
  return out;
}

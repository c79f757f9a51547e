// Letter case of the 7-bit letters, as names and ticket keywords compare
// them: every other byte, the code page's letters above 7Fh included, is
// left as it is.
#pragma once

#include <cstddef>
#include <string_view>

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when a and b are the same text in any letter case.
constexpr bool equal_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// True when text ends with ending in any letter case; a text that is only
// the ending ends with it too.
constexpr bool ends_with_any_case(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() &&
         equal_any_case(text.substr(text.size() - ending.size()), ending);
}

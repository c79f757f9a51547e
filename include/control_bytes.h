// The control bytes that text files and the console give a meaning to.
#pragma once

constexpr char bell = 0x07;
constexpr char backspace = 0x08;
constexpr char tab = 0x09;
constexpr char line_feed = 0x0A;
constexpr char vertical_tab = 0x0B;
constexpr char form_feed = 0x0C;
constexpr char carriage_return = 0x0D;
constexpr char end_of_text = 0x1A;  // Ctrl-Z: the end of a text file's data
constexpr char escape = 0x1B;

// LF, VT and FF, and CR and Ctrl-Z should one get into a line's text: each
// ends or breaks a line for some reader of a listing or of the screen copy,
// so a listing line holds a blank in their place.
constexpr bool breaks_line(char c) {
  return c == line_feed || c == vertical_tab || c == form_feed || c == carriage_return ||
         c == end_of_text;
}

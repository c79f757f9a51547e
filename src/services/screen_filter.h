// The screen route's filter: what the console writes to a terminal. Ticket
// text can hold any byte, and a modern terminal acts on far more than the PC
// text screen did (window titles, clipboard writes, status queries answered on
// standard input, character-set shifts), so every byte is either one of a
// small set of controls the screen acts on or shown as the glyph of its code.
// Also the keyboard side: one typed UTF-8 character becomes one code page 437
// key. The standard-output route never comes here; it stays byte-exact.
#pragma once

#include <cstddef>
#include <cstdint>

// How the terminal takes characters: UTF-8, or some single-byte code set.
enum class screen_encoding : unsigned char {
  utf8,   // each byte shown as the UTF-8 form of its code page 437 glyph
  other,  // 20h-7Eh and A0h-FFh as they are, other shown bytes as "?"
};

// The encoding of the user's terminal: sets LC_CTYPE from the environment,
// reads its code set, then puts the previous LC_CTYPE back so nothing else in
// the run sees another locale. Done on the first call only; later calls give
// the same answer.
screen_encoding detect_screen_encoding();

// UTF-8 for the code set names "UTF-8" and "UTF8" in any letter case, other
// for every other name, the empty one and nullptr included.
screen_encoding screen_encoding_for_codeset(const char* codeset);

// The most bytes filter_for_screen makes of one input byte (a glyph of code
// page 437 is at most three bytes of UTF-8), and so of length input bytes.
constexpr std::size_t screen_bytes_per_byte = 3;
constexpr std::size_t screen_filter_bound(std::size_t length) {
  return length * screen_bytes_per_byte;
}

// Which control bytes the screen acts on: in text (ticket text, messages)
// CR, LF and TAB, so that a ticket's BS cannot move back over its own line
// nor its BEL ring; in the echo of a pause also BS and BEL, which its
// editing and its bell write.
enum class screen_controls : unsigned char { text, echo };

// Turns the length bytes of one display into what the terminal is sent, in
// out, and returns how many bytes it put there. Acted on: CR, LF, TAB (and
// in an echo BS and BEL), and, with at most 16 parameter bytes, the
// sequences that touch only
// the cursor's own line: ESC "[" digits and ";" "m" (rendition), ESC "["
// digits "C" (cursor forward), ESC "[K" and ESC "[0K" (erase to the end of
// the line), and ESC "[" "=7" or "?7" with h or l (line wrap, sent as
// ESC "[?7h" / ESC "[?7l"). Any other ESC (cursor up, down, back or to a
// position, save and restore, other erases, OSC, DCS, a query, a private
// marker outside the line-wrap mode, a sequence cut off at the end of the
// display) is shown as its glyph
// and the bytes after it are taken as ordinary characters. Every other byte is
// shown as its glyph in the given encoding. Nothing carries from one call to
// the next. Writes no more than out_capacity bytes: with a buffer of
// screen_filter_bound(length) everything fits; with a smaller one the output
// stops before the first glyph or sequence that would not fit whole.
std::size_t filter_for_screen(const char* text, std::size_t length, screen_encoding encoding,
                              screen_controls controls, char* out, std::size_t out_capacity);

// What the displays of a line left set on the terminal: display attributes
// (a rendition other than the default) or line wrap turned off. Ticket text
// may colour its own line; the reset after it keeps the next lines as they
// were.
struct screen_effects {
  bool attributes = false;
  bool wrap_off = false;
  bool any() const { return attributes || wrap_off; }
};

// Follows the sequences in shown, bytes that filter_for_screen made (where
// every ESC begins a sequence it let through), into effects.
void note_screen_effects(const char* shown, std::size_t length, screen_effects& effects);

// The reset of what effects says is set: ESC "[0m", and ESC "[?7h" when wrap
// was turned off. Empty when nothing is set.
struct screen_reset {
  char bytes[10];
  unsigned char size;
};
screen_reset reset_for(const screen_effects& effects);

// Keyboard side, for a terminal in UTF-8. A key is one code page 437 code
// (0 to 255), or one of these:
constexpr int key_pending = -2;  // more bytes of the character are to come
constexpr int key_ignored = -1;  // the character has no key: drop it

// Decoding state for the bytes of one typed character; starts zeroed.
struct typed_key_decoder {
  std::uint32_t code_point = 0;
  std::uint32_t smallest = 0;  // below this the sequence was overlong
  int remaining = 0;           // continuation bytes still to come
};

// Takes one byte read from the keyboard. A byte below 80h is that key itself
// (controls included, so Enter, Tab and Esc keep their meaning). A complete
// character gives its code 80h-FFh in code page 437, or key_ignored when it
// has none there: characters outside the upper half, whose codes below 20h
// would act as control keys, are ignored too. Invalid UTF-8 (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a
// lead byte C0h, C1h or F5h-FFh) is ignored. A sequence broken off by a byte
// that is no continuation is dropped, and that byte is taken afresh.
int decode_typed_byte(typed_key_decoder& decoder, unsigned char byte);

// What one shown byte becomes on the terminal: 1 to 3 bytes. utf8_glyph gives
// the UTF-8 form of a code point below 10000h.
struct screen_glyph {
  char bytes[screen_bytes_per_byte];
  unsigned char size;
};

constexpr screen_glyph utf8_glyph(char16_t code_point) {
  screen_glyph glyph{};
  if (code_point < 0x80) {
    glyph.bytes[0] = static_cast<char>(code_point);
    glyph.size = 1;
  } else if (code_point < 0x800) {
    glyph.bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    glyph.bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    glyph.size = 2;
  } else {
    glyph.bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    glyph.bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    glyph.bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    glyph.size = 3;
  }
  return glyph;
}

// The Unicode code point of the PC glyph of byte (the zero byte as a blank).
char16_t cp437_code_point(unsigned char byte);

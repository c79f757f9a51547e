// The screen route's filter (glyphs in both encodings, the control sequences
// it lets through and those it shows as text) and the keyboard's UTF-8 keys.
#include "screen_filter.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds byte strings to the screen filter and compares its output byte for byte with expectations
// written out by hand, taken from the host's iconv or checked by a second set of rules. Most tests
// go through screen, which also guards the end of the output buffer, and compare in hex so that a
// failure message shows escape bytes instead of sending them to the terminal. Later tests give
// typed UTF-8 to the key decoder, which keeps state between bytes, whereas the filter keeps none
// between displays. Encoding detection happens once per process, so its tests run in child
// processes.
constexpr char sentinel = '\x5A';

// The filter's output for one display, in a buffer of exactly the promised
// bound with sentinel bytes behind it that must stay untouched.
std::string screen(std::string_view text, screen_encoding encoding,
                   screen_controls controls = screen_controls::echo) {
  // The bound is passed as the capacity, so the output has to fit in what screen_filter_bound
  // promises for this length; the eight bytes behind it are there to catch an overrun.
  const std::size_t bound = screen_filter_bound(text.size());
  std::vector<char> out(bound + 8, sentinel);
  const std::size_t produced =
      filter_for_screen(text.data(), text.size(), encoding, controls, out.data(), bound);
  // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function returning
  // void.
  EXPECT_LE(produced, bound);
  for (std::size_t at = bound; at < out.size(); ++at)
    EXPECT_EQ(sentinel, out[at]) << "written past the bound at " << at;
  return std::string(out.data(), produced);
}

std::string as_utf8(std::string_view text) { return screen(text, screen_encoding::utf8); }
std::string as_other(std::string_view text) { return screen(text, screen_encoding::other); }

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string shown;
  // The loop variable is unsigned because plain char may be signed: C9h would then be negative and
  // its shift would index before the digits. As it stands C9h gives "C9 ".
  for (unsigned char byte : bytes) {
    shown += digits[byte >> 4];
    shown += digits[byte & 15];
    shown += ' ';
  }
  return shown;
}

// Splits UTF-8 text into its characters by lead byte.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> result;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // Trusts the lead byte and does not check what follows, so this suits only well-formed text
    // such as the glyph tables below. For example ☺ begins with E2h and takes 3 bytes, é begins
    // with C3h and takes 2.
    const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    result.emplace_back(text.substr(at, size));
    at += size;
  }
  return result;
}

// The PC screen's glyphs, written out as characters: 00h-1Fh (00h a blank)
// and 80h-FFh (FFh the no-break space).
constexpr std::string_view lower_glyphs = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
// Indexed by code minus 80h, so order matters: the first row holds 80h-AFh, the second B0h-DFh and
// the third E0h-FFh. é stands at index 2 and is code 82h.
constexpr std::string_view upper_glyphs =
    "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»"
    "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";

// The five controls that pass unchanged under screen_controls::echo, the default of screen. Under
// screen_controls::text BS and BEL become glyphs, so this test does not fit output made that way.
bool is_acted_control(unsigned char byte) {
  return byte == '\r' || byte == '\n' || byte == '\t' || byte == '\b' || byte == '\a';
}

// --- Glyph classes in both encodings ---------------------------------------

struct glyph_case {
  const char* name;
  // A std::string and not a C string, since some inputs hold zero bytes; those cases give the
  // length explicitly, or the literal would end at the first zero.
  std::string input;
  std::string in_utf8;
  std::string in_other;
};

void PrintTo(const glyph_case& c, std::ostream* os) { *os << c.name; }

class ScreenGlyphTest : public testing::TestWithParam<glyph_case> {};

TEST_P(ScreenGlyphTest, ShownAs) {
  const glyph_case& c = GetParam();
  EXPECT_EQ(hex(c.in_utf8), hex(as_utf8(c.input))) << "UTF-8";
  EXPECT_EQ(hex(c.in_other), hex(as_other(c.input))) << "other code set";
}

// In the other code set 80h-9Fh turn into question marks while A0h and above pass unchanged. The
// last two cases begin with 9Bh and 9Dh, which a terminal may take as one-byte forms of ESC [ and
// ESC ]; they must become ordinary characters so that the bytes after them stay text. Literals are
// split after such a byte because a hex escape would swallow a following digit: "\x9B6n" would not
// be 9Bh and then 6.
INSTANTIATE_TEST_SUITE_P(
    Classes, ScreenGlyphTest,
    testing::Values(glyph_case{"ZeroByte", std::string(1, '\0'), " ", "?"},
                    glyph_case{"ZeroBytesInText", std::string("a\0\0b", 4), "a  b", "a??b"},
                    glyph_case{"FacesAndSuits", "\x01\x02\x03\x04\x05\x06", "☺☻♥♦♣♠", "??????"},
                    glyph_case{"ShiftsAndTabStops", "\x0B\x0C\x0E\x0F", "♂♀♫☼", "????"},
                    glyph_case{"Symbols10hTo1Fh",
                               "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1C\x1D\x1E\x1F",
                               "►◄↕‼¶§▬↨↑↓→∟↔▲▼", "???????????????"},
                    glyph_case{"EscapeAlone", "\x1b", "←", "?"},
                    glyph_case{"Delete", "\x7F", "⌂", "?"},
                    glyph_case{"PrintableAscii", " !09:@AZ[\\]^_`az{|}~", " !09:@AZ[\\]^_`az{|}~",
                               " !09:@AZ[\\]^_`az{|}~"},
                    glyph_case{"AccentedLetters", "\x80\x81\x82\x8E", "ÇüéÄ", "????"},
                    glyph_case{"CurrencyAt9Bh", "\x9B\x9C\x9D\x9E\x9F", "¢£¥₧ƒ", "?????"},
                    glyph_case{"UpperHalfFromA0h", "\xA0\xA5\xA8\xAE", "áÑ¿«", "\xA0\xA5\xA8\xAE"},
                    glyph_case{"BoxDrawing", "\xC9\xCD\xBB", "╔═╗", "\xC9\xCD\xBB"},
                    glyph_case{"BoxCorners", "\xC8\xCD\xBC\xDA\xC4\xBF\xC0\xD9", "╚═╝┌─┐└┘",
                               "\xC8\xCD\xBC\xDA\xC4\xBF\xC0\xD9"},
                    glyph_case{"Shades", "\xB0\xB1\xB2\xDB", "░▒▓█", "\xB0\xB1\xB2\xDB"},
                    glyph_case{"GreekAndMaths", "\xE0\xE1\xE3\xEC\xF1\xFB", "αßπ∞±√",
                               "\xE0\xE1\xE3\xEC\xF1\xFB"},
                    glyph_case{"SquareAndNoBreakSpace", "\xFE\xFF", "■\u00A0", "\xFE\xFF"},
                    glyph_case{"ActedControls", "a\r\n\tb\bc\a", "a\r\n\tb\bc\a", "a\r\n\tb\bc\a"},
                    glyph_case{"EightBitCsiQuery",
                               "\x9B"
                               "6n",
                               "¢6n", "?6n"},
                    glyph_case{"EightBitOscTitle",
                               "\x9D"
                               "0;x\x9C",
                               "¥0;x£", "?0;x?"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text (a listing line, a message) may move to the next line or tab stop,
// but its BS and BEL show as glyphs: a ticket's BS cannot move back over
// the name column, nor its BEL ring; only a pause's echo acts on them.
TEST(ScreenControls, TextShowsBackspaceAndBellAsGlyphs) {
  const std::string text = "ab\b\bX\a\tc\r\n";
  // Each BS becomes ◘ (E2 97 98) and the BEL becomes • (E2 80 A2), while TAB, CR and LF pass as
  // they are.
  EXPECT_EQ(hex("ab\xE2\x97\x98\xE2\x97\x98X\xE2\x80\xA2\tc\r\n"),
            hex(screen(text, screen_encoding::utf8, screen_controls::text)));
  EXPECT_EQ(hex("ab??X?\tc\r\n"), hex(screen(text, screen_encoding::other, screen_controls::text)));
  // With echo the same text passes unchanged in both encodings, BS and BEL included.
  EXPECT_EQ(hex(text), hex(screen(text, screen_encoding::utf8, screen_controls::echo)));
  EXPECT_EQ(hex(text), hex(screen(text, screen_encoding::other, screen_controls::echo)));
}

TEST(ScreenGlyphTable, EveryCodeInUtf8) {
  const std::vector<std::string> lower = characters(lower_glyphs);
  const std::vector<std::string> upper = characters(upper_glyphs);
  // The sizes are checked first because the loop indexes both tables by code; a glyph lost from
  // the source would otherwise shift the expectations after it or read past the end.
  ASSERT_EQ(32u, lower.size());
  ASSERT_EQ(128u, upper.size());
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(testing::Message() << "code " << std::hex << code);
    const auto byte = static_cast<unsigned char>(code);
    std::string expected;
    // This test has to come before the range test: 07h, 08h, 09h, 0Ah and 0Dh have entries in the
    // lower table, which keep the index right but are not what the filter sends. 1Bh does use its
    // entry, since an ESC alone begins no sequence and shows as ←.
    if (is_acted_control(byte))
      expected = std::string(1, static_cast<char>(byte));
    else if (code < 0x20)
      expected = lower[code];
    else if (code < 0x7F)
      expected = std::string(1, static_cast<char>(byte));
    else if (code == 0x7F)
      expected = "⌂";
    else
      expected = upper[code - 0x80];
    EXPECT_EQ(hex(expected), hex(as_utf8(std::string(1, static_cast<char>(byte)))));
  }
}

// The host's own converter for code page 437 agrees on the upper half.
TEST(ScreenGlyphTable, UpperHalfMatchesHostConverter) {
  iconv_t converter = iconv_open("UTF-8", "IBM437");
  // iconv_open reports failure as the value -1, not as null. A host without this converter skips
  // the test instead of failing it.
  if (converter == reinterpret_cast<iconv_t>(-1))
    GTEST_SKIP() << "no IBM437 converter on this host";
  char input[128];
  for (int code = 0; code < 128; ++code) input[code] = static_cast<char>(0x80 + code);
  // Four bytes for each of the 128 codes, the longest a UTF-8 character can be, so the conversion
  // cannot run out of room.
  char output[512];
  char* in = input;
  char* out = output;
  std::size_t in_left = sizeof input;
  std::size_t out_left = sizeof output;
  // iconv moves in and out forward and lowers the two counts as it goes. The length of the result
  // is therefore out - output, and in_left is 0 only when the whole input was converted.
  const std::size_t converted = iconv(converter, &in, &in_left, &out, &out_left);
  iconv_close(converter);
  ASSERT_NE(static_cast<std::size_t>(-1), converted);
  ASSERT_EQ(0u, in_left);
  const std::string expected(output, static_cast<std::size_t>(out - output));
  // The 128 codes go through the filter as one display, so this also shows that neighbouring
  // upper-half bytes do not affect one another.
  EXPECT_EQ(hex(expected), hex(as_utf8(std::string_view(input, sizeof input))));
}

// What each code shows as where the screen's code set is not UTF-8, a row of
// 16 codes a line: ASCII, the acted-on controls and A0h-FFh as they are.
constexpr std::string_view other_code_set_rows[16] = {
    "???????\a\b\t\n??\r??",                                             // 00h
    "????????????????",                                                  // 10h
    " !\"#$%&'()*+,-./",                                                 // 20h
    "0123456789:;<=>?",                                                  // 30h
    "@ABCDEFGHIJKLMNO",                                                  // 40h
    "PQRSTUVWXYZ[\\]^_",                                                 // 50h
    "`abcdefghijklmno",                                                  // 60h
    "pqrstuvwxyz{|}~?",                                                  // 70h
    "????????????????",                                                  // 80h
    "????????????????",                                                  // 90h
    "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB\xAC\xAD\xAE\xAF",  // A0h
    "\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xB8\xB9\xBA\xBB\xBC\xBD\xBE\xBF",  // B0h
    "\xC0\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF",  // C0h
    "\xD0\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xDB\xDC\xDD\xDE\xDF",  // D0h
    "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF",  // E0h
    "\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF",  // F0h
};

TEST(ScreenGlyphTable, EveryCodeInOtherCodeSet) {
  for (int row = 0; row < 16; ++row) {
    SCOPED_TRACE(testing::Message() << "codes " << std::hex << row * 16 << "h");
    // A row with a character too few or too many would shift the codes after it, so the length is
    // checked before the row is used. Row 9, column 11 stands for 9Bh, for example.
    ASSERT_EQ(16u, other_code_set_rows[row].size());
    std::string shown;
    for (int column = 0; column < 16; ++column)
      shown += as_other(std::string(1, static_cast<char>(row * 16 + column)));
    EXPECT_EQ(hex(other_code_set_rows[row]), hex(shown));
  }
}

// --- Control sequences -------------------------------------------------------

struct sequence_case {
  const char* name;
  std::string input;
  std::string in_utf8;
  // Differs from in_utf8 where a refused ESC or another byte without a counterpart becomes a
  // question mark.
  std::string in_other;
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class ScreenSequenceTest : public testing::TestWithParam<sequence_case> {};

TEST_P(ScreenSequenceTest, SentAs) {
  const sequence_case& c = GetParam();
  EXPECT_EQ(hex(c.in_utf8), hex(as_utf8(c.input))) << "UTF-8";
  EXPECT_EQ(hex(c.in_other), hex(as_other(c.input))) << "other code set";
}

// A sequence the screen acts on goes through unchanged in both encodings.
sequence_case allowed(const char* name, const std::string& sequence) {
  // The one expectation serves both encodings because an allowed sequence is plain ASCII after its
  // ESC.
  return {name, sequence, sequence, sequence};
}

// A refused ESC shows as its glyph, the rest as ordinary characters.
sequence_case refused(const char* name, const std::string& input, const std::string& rest) {
  // The rest is expected unchanged in both encodings, so this helper fits only inputs whose
  // remaining bytes are ASCII or acted-on controls. Inputs with a second ESC or a zero byte are
  // written out as a sequence_case instead.
  return {name, input, "←" + rest, "?" + rest};
}

// The limit counts the bytes between the bracket and the final letter, semicolons included: seven
// digits, seven semicolons and "88" make 16. The string below has one digit more and is refused.
const std::string sixteen_parameters = "1;2;3;4;5;6;7;88";
const std::string seventeen_parameters = "1;2;3;4;5;6;7;888";

// Cursor forward takes at most one parameter, erasing takes none or 0, and line wrap is mode 7
// alone. ESC [=7h and ESC [=7l are the two that change on the way: they are sent in the ? form. In
// the last case the first ESC is followed by another ESC and shows as a glyph, after which the
// filter starts again at the very next byte and finds a whole sequence.
INSTANTIATE_TEST_SUITE_P(
    Allowed, ScreenSequenceTest,
    testing::Values(allowed("CursorForward", "\x1b[10C"), allowed("CursorForwardOne", "\x1b[C"),
                    allowed("EraseToLineEnd", "\x1b[K"), allowed("EraseToLineEndZero", "\x1b[0K"),
                    allowed("ColourAndBold", "\x1b[1;31m"), allowed("RenditionReset", "\x1b[m"),
                    allowed("EmptyParameters", "\x1b[;;m"),
                    allowed("SixteenParameterBytes", "\x1b[" + sixteen_parameters + "m"),
                    allowed("LineWrapOnPrivate", "\x1b[?7h"),
                    allowed("LineWrapOffPrivate", "\x1b[?7l"),
                    sequence_case{"LineWrapOnAnsiSys", "\x1b[=7h", "\x1b[?7h", "\x1b[?7h"},
                    sequence_case{"LineWrapOffAnsiSys", "\x1b[=7l", "\x1b[?7l", "\x1b[?7l"},
                    sequence_case{"AmidText",
                                  "ab\x1b[1mc\xC9"
                                  "d\x1b[0m",
                                  "ab\x1b[1mc╔d\x1b[0m",
                                  "ab\x1b[1mc\xC9"
                                  "d\x1b[0m"},
                    sequence_case{"AfterRefusedEscape", "\x1b\x1b[1m", "←\x1b[1m", "?\x1b[1m"}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusing a sequence replaces just its ESC; the bytes after it are read again as ordinary input
// and not swallowed. So ESC [1 followed by ESC [m shows the first part as text and still sends the
// second as a sequence, and the CR inside ESC [1 CR 2m passes as a CR. A sequence cut off by the
// end of the input is refused in the same way. The limits are tested from just outside: 17
// parameter bytes, two parameters for cursor forward, and mode 7 without its marker.
INSTANTIATE_TEST_SUITE_P(
    Refused, ScreenSequenceTest,
    testing::Values(
        refused("OscWindowTitle", "\x1b]0;x\a", "]0;x\a"),
        refused("OscClipboard", "\x1b]52;c;eA==\a", "]52;c;eA==\a"),
        sequence_case{"DcsStatusQuery", "\x1bP$qm\x1b\\", "←P$qm←\\", "?P$qm?\\"},
        // Sequences that would move over or clear other lines of the screen.
        refused("CursorUp", "\x1b[10A", "[10A"), refused("CursorDown", "\x1b[5B", "[5B"),
        refused("CursorBack", "\x1b[3D", "[3D"), refused("CursorHome", "\x1b[H", "[H"),
        refused("CursorPosition", "\x1b[1;1H", "[1;1H"),
        refused("CursorPositionF", "\x1b[12;40f", "[12;40f"), refused("SaveCursor", "\x1b[s", "[s"),
        refused("RestoreCursor", "\x1b[u", "[u"), refused("EraseScreen", "\x1b[2J", "[2J"),
        refused("EraseBelow", "\x1b[J", "[J"), refused("EraseLineStart", "\x1b[1K", "[1K"),
        refused("EraseWholeLine", "\x1b[2K", "[2K"),
        refused("CursorForwardTwoParameters", "\x1b[1;2C", "[1;2C"),
        refused("CursorReportQuery", "\x1b[6n", "[6n"), refused("DeviceAttributes", "\x1b[c", "[c"),
        refused("SecondaryAttributes", "\x1b[>0c", "[>0c"),
        refused("GreaterThanBeforeKnownFinal", "\x1b[>1m", "[>1m"),
        refused("IntermediateByte", "\x1b[2 q", "[2 q"),
        refused("WindowOperation", "\x1b[21t", "[21t"),
        refused("SeventeenParameterBytes", "\x1b[" + seventeen_parameters + "m",
                "[" + seventeen_parameters + "m"),
        refused("OtherMode", "\x1b[=3h", "[=3h"), refused("CursorHidden", "\x1b[?25l", "[?25l"),
        refused("LineWrapWithMore", "\x1b[?7;1h", "[?7;1h"),
        refused("LineWrapWithoutMarker", "\x1b[7h", "[7h"),
        refused("MarkerAfterDigit", "\x1b[7?h", "[7?h"),
        refused("KeyboardFlagsQuery", "\x1b[?u", "[?u"),
        refused("KeyboardFlagsSet", "\x1b[=1u", "[=1u"),
        refused("ModifierKeysQuery", "\x1b[?4m", "[?4m"),
        refused("CharacterSetShift", "\x1b(0", "(0"), refused("KeypadMode", "\x1b=", "="),
        refused("FullReset",
                "\x1b"
                "c",
                "c"),
        refused("CutOffParameters", "\x1b[3", "[3"), refused("CutOffAfterBracket", "\x1b[", "["),
        sequence_case{"CutOffAfterText", "ab\x1b[1;3", "ab←[1;3", "ab?[1;3"},
        sequence_case{"EscapeAsFinalByte", "\x1b[1\x1b[m", "←[1\x1b[m", "?[1\x1b[m"},
        sequence_case{"ControlInsideSequence", "\x1b[1\r2m", "←[1\r2m", "?[1\r2m"},
        sequence_case{"ZeroInsideSequence", std::string("\x1b[1\0m", 5), "←[1 m", "?[1?m"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a display leaves set, read from the bytes the filter let through:
// only what reaches the terminal as a sequence counts, and a later sequence
// of a line undoes an earlier one.
TEST(ScreenEffects, FollowTheSequencesThatActed) {
  struct effects_case {
    const char* text;
    // What is expected to be still in force when the display ends, not whether it was ever
    // switched on.
    bool attributes, wrap_off;
  };
  // Parameters count from left to right: in 0;8 the reset comes first and the 8 stays set, while
  // 00;0 is two resets and leaves nothing. Red with a reset after it also ends clean.
  const effects_case cases[] = {
      {"plain text", false, false},
      {"\x1B[8mhidden", true, false},
      {"\x1B[1;31mred\x1B[0m", false, false},
      {"\x1B[1mbold\x1B[m", false, false},
      {"\x1B[0;8m", true, false},
      {"\x1B[00;0m", false, false},
      {"\x1B[?7lno wrap", false, true},
      {"\x1B[=7lno wrap", false, true},
      {"\x1B[?7l\x1B[?7h", false, false},
      {"\x1B[5m\x1B[?7l", true, true},
      {"\x1B]8;;x\x07 title", false, false},  // shown as glyphs
      {"\x1B[8", false, false},               // cut off: glyphs
      {"\x1B[2J\x1B[1;1H cursor", false, false},
  };
  for (const effects_case& c : cases) {
    SCOPED_TRACE(c.text);
    for (screen_encoding encoding : {screen_encoding::utf8, screen_encoding::other}) {
      // Sized at compile time for a text of up to 64 bytes; a longer row in the table needs a
      // larger figure here.
      char shown[screen_filter_bound(64)];
      std::size_t length = std::strlen(c.text);
      std::size_t count =
          filter_for_screen(c.text, length, encoding, screen_controls::echo, shown, sizeof shown);
      screen_effects effects;
      // Reads the filtered bytes and not c.text. Refused sequences have lost their ESC by now and
      // count for nothing, and the = form of line wrap has already become the ? form.
      note_screen_effects(shown, count, effects);
      EXPECT_EQ(c.attributes, effects.attributes);
      EXPECT_EQ(c.wrap_off, effects.wrap_off);
      screen_reset reset = reset_for(effects);
      // Three outcomes: nothing when no effect is left, the attribute reset alone when wrap is
      // still on, and both sequences when wrap is off. The last also holds when no attribute was
      // set, as in the row with ESC [?7l alone.
      std::string expected = !effects.any() ? "" : effects.wrap_off ? "\x1B[0m\x1B[?7h" : "\x1B[0m";
      EXPECT_EQ(expected, std::string(reset.bytes, reset.size));
    }
  }
  // Carried from one display of a line to the next.
  screen_effects effects;
  // effects is not cleared between the two calls, so the attribute set by the first is still noted
  // after plain text in the second. This is the opposite of the filter, which starts afresh for
  // each display.
  note_screen_effects("\x1B[8m", 4, effects);
  note_screen_effects("more", 4, effects);
  EXPECT_TRUE(effects.attributes);
}

// No state carries from one display to the next: the two halves of a
// sequence are each plain text.
TEST(ScreenSequenceSplit, HalvesInTwoDisplaysArePlainText) {
  // Since the first half has already shown its ESC as a glyph, the terminal has no open sequence
  // that the second half could complete.
  EXPECT_EQ(hex("←[3"), hex(as_utf8("\x1b[3")));
  EXPECT_EQ(hex("1m"), hex(as_utf8("1m")));
  EXPECT_EQ(hex("←"), hex(as_utf8("\x1b")));
  EXPECT_EQ(hex("[2J"), hex(as_utf8("[2J")));
  EXPECT_EQ(hex("?[=7"), hex(as_other("\x1b[=7")));
  EXPECT_EQ(hex("h"), hex(as_other("h")));
}

// --- Output buffer -----------------------------------------------------------

struct capacity_case {
  const char* name;
  std::string input;
  // Given to the filter in place of the bound, so that the output can be too small for the input.
  std::size_t capacity;
  std::string expected;  // in UTF-8
};

void PrintTo(const capacity_case& c, std::ostream* os) { *os << c.name; }

class ScreenCapacityTest : public testing::TestWithParam<capacity_case> {};

TEST_P(ScreenCapacityTest, StopsBeforeWhatDoesNotFit) {
  const capacity_case& c = GetParam();
  // The sentinels begin right at the capacity, so even one byte too many is caught; with capacity
  // 0 the buffer holds nothing else.
  std::vector<char> out(c.capacity + 8, sentinel);
  const std::size_t produced =
      filter_for_screen(c.input.data(), c.input.size(), screen_encoding::utf8,
                        screen_controls::echo, out.data(), c.capacity);
  EXPECT_EQ(hex(c.expected), hex(std::string_view(out.data(), produced)));
  for (std::size_t at = c.capacity; at < out.size(); ++at)
    EXPECT_EQ(sentinel, out[at]) << "written past the capacity at " << at;
}

// Output stops at the first glyph or sequence that does not fit whole. After "a", é needs 2 bytes
// and finds 1 at capacity 2. ESC [1m needs 4 and finds 3 at capacity 4; the "b" after it would fit
// but is not sent, and the ESC is not shown as a glyph instead. At capacity 5 the sequence fits
// exactly and "b" is left out.
INSTANTIATE_TEST_SUITE_P(
    Truncation, ScreenCapacityTest,
    testing::Values(capacity_case{"NothingForNoRoom", "abc", 0, ""},
                    capacity_case{"GlyphNotSplit", "a\x82", 2, "a"},
                    capacity_case{"ThreeByteGlyphNotSplit", "\xC9\xCD", 5, "╔"},
                    capacity_case{"SequenceNotSplit", "a\x1b[1mb", 4, "a"},
                    capacity_case{"SequenceJustFits", "a\x1b[1mb", 5, "a\x1b[1m"},
                    capacity_case{"EmptyInput", "", 4, ""},
                    capacity_case{"AllWithinBound", "\xDB\xDB\xDB", 9, "███"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Property over random displays -------------------------------------------

// Whether out[at] (an ESC) begins one of the sequences the filter may send,
// and how long it is; written independently of the filter.
std::size_t sendable_sequence_length(std::string_view out, std::size_t at) {
  const std::string_view rest = out.substr(at);
  // The two line-wrap forms are matched whole, because the ? is not among the parameter bytes
  // scanned below. ESC [=7h is not listed: the filter must have rewritten it.
  if (rest.starts_with("\x1b[?7h") || rest.starts_with("\x1b[?7l")) return 5;
  if (!rest.starts_with("\x1b[")) return 0;
  std::size_t end = 2;
  while (end < rest.size() && ((rest[end] >= '0' && rest[end] <= '9') || rest[end] == ';')) ++end;
  // More than 16 parameter bytes, or no final byte before the end, means that this is no sendable
  // sequence; the second check also keeps rest[end] below within range.
  if (end - 2 > 16 || end == rest.size()) return 0;
  const std::string_view parameters = rest.substr(2, end - 2);
  const bool fits = rest[end] == 'm' ||
                    (rest[end] == 'C' && parameters.find(';') == std::string_view::npos) ||
                    (rest[end] == 'K' && (parameters.empty() || parameters == "0"));
  // The length includes the ESC and the final letter: for ESC [10C the scan stops at index 4 and
  // the result is 5. The result 0 stands for no sequence.
  return fits ? end + 1 : 0;
}

// The UTF-8 output is well-formed: every character complete, no overlong form.
bool well_formed_utf8(std::string_view out) {
  for (std::size_t at = 0; at < out.size();) {
    const auto lead = static_cast<unsigned char>(out[at]);
    // Lead bytes C0h and C1h could only begin overlong forms, and 80h-BFh are continuation bytes.
    // Four-byte leads are refused too, because no glyph in the tables needs more than three bytes.
    std::size_t size = lead < 0x80                     ? 1
                       : (lead >= 0xC2 && lead < 0xE0) ? 2
                       : (lead >= 0xE0 && lead < 0xF0) ? 3
                                                       : 0;
    // Comes before the loop so that out[at + k] cannot run past the end of a character that was
    // cut short.
    if (size == 0 || at + size > out.size()) return false;
    for (std::size_t k = 1; k < size; ++k) {
      if ((static_cast<unsigned char>(out[at + k]) & 0xC0) != 0x80) return false;
    }
    // After E0h, a second byte below A0h would encode a value under 800h, which fits in two bytes
    // and is therefore overlong.
    if (lead == 0xE0 && static_cast<unsigned char>(out[at + 1]) < 0xA0) return false;
    at += size;
  }
  return true;
}

TEST(ScreenFilterProperty, RandomDisplaysNeverDriveTheTerminal) {
  // The fixed seed makes a failing round come back when the test is run again with the same
  // standard library; the distributions may give other values under another one.
  std::mt19937 random(20240611);
  // Escape and sequence bytes come often, so refused and allowed sequences,
  // cut-offs and long parameter runs all turn up.
  const std::string_view favoured = "\x1b\x1b\x1b[[[;;=?0123456789ABCDHfJKmsuhlnqc]P\a\r\n\t\b";
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 3);
  // The upper limit of this distribution is inclusive, hence size minus one.
  std::uniform_int_distribution<std::size_t> favoured_index(0, favoured.size() - 1);
  std::uniform_int_distribution<std::size_t> display_length(0, 1023);
  std::size_t sequences_seen = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text(display_length(random), '\0');
    for (char& byte : text)
      byte = pick(random) == 0 ? static_cast<char>(any_byte(random))
                               : favoured[favoured_index(random)];
    for (screen_encoding encoding : {screen_encoding::utf8, screen_encoding::other}) {
      SCOPED_TRACE(testing::Message() << "round " << round
                                      << (encoding == screen_encoding::utf8 ? " utf8" : " other"));
      // screen also checks the bound and the sentinels, so each random display tests for overruns
      // as well.
      const std::string out = screen(text, encoding);
      ASSERT_LE(out.size(), screen_filter_bound(text.size()));
      for (std::size_t at = 0; at < out.size(); ++at) {
        const auto byte = static_cast<unsigned char>(out[at]);
        if (byte == 0x1B) {
          const std::size_t length = sendable_sequence_length(out, at);
          ASSERT_NE(0u, length) << "ESC outside an allowed sequence at " << at << ": "
                                << hex(out.substr(at, 20));
          // One less than the length, because the loop's own step moves past the final byte.
          at += length - 1;
          ++sequences_seen;
          continue;
        }
        // The displays run with the default echo, so BS and BEL may appear here along with CR, LF
        // and TAB.
        if (byte < 0x20 || byte == 0x7F) {
          ASSERT_TRUE(is_acted_control(byte)) << "control byte " << int(byte) << " at " << at;
        }
        // Checked for this encoding alone: in UTF-8, bytes 80h-9Fh are normal continuation bytes,
        // and well_formed_utf8 judges them instead.
        if (encoding == screen_encoding::other) {
          ASSERT_FALSE(byte >= 0x80 && byte < 0xA0) << "C1 byte " << int(byte) << " at " << at;
        }
      }
      if (encoding == screen_encoding::utf8) {
        ASSERT_TRUE(well_formed_utf8(out));
      }
    }
  }
  // Keeps the test from passing for an empty reason: if almost no sequence came through, the
  // checks on ESC above would have had little to look at.
  EXPECT_GT(sequences_seen, 100u) << "the random displays should reach the allowed sequences";
}

// --- Keyboard
// ------------------------------------------------------------------

// The key of exactly one whole UTF-8 character in bytes, fed to the decoder
// byte by byte; key_ignored when the bytes are empty, invalid, cut short, or
// more than one character.
int key_of_character(std::string_view bytes) {
  typed_key_decoder decoder;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    // Has to be caught before the decoder sees the byte. The decoder drops the broken character
    // and takes the new byte as a fresh one, so C3h followed by "a" would otherwise come back as
    // the key "a".
    if (at > 0 && (byte & 0xC0) != 0x80) return key_ignored;  // broken off: not one character
    const int key = decode_typed_byte(decoder, byte);
    // The key counts only when it arrives with the last byte. é gives 82h at its second byte; in
    // "éa" that same key comes one byte too early, so the result is key_ignored.
    if (key != key_pending) return at + 1 == bytes.size() ? key : key_ignored;
  }
  // Reached when there were no bytes, or when the decoder was still waiting for more at the end,
  // as with C3h alone.
  return key_ignored;
}

struct key_case {
  const char* name;
  std::string typed;
  // The screen code of the character, or key_ignored when the input should give no key.
  int key;
};

void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

class TypedKeyTest : public testing::TestWithParam<key_case> {};

TEST_P(TypedKeyTest, OneCharacterGivesKey) {
  const key_case& c = GetParam();
  EXPECT_EQ(c.key, key_of_character(c.typed));
}

// Some glyphs stand for control codes: ♪ is 0Dh, ← is 1Bh and ⌂ is 7Fh. Typing or pasting them
// must not act as Enter, Escape or Delete, though the real control bytes do give those keys. The
// overlong forms decode to characters that have a key, such as E0 83 A9, which works out to E9h,
// the code point of é; they must be refused for their form. ED A0 80 is a surrogate, and F4 90 80
// 80 is one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Keys, TypedKeyTest,
    testing::Values(key_case{"AsciiLetter", "a", 'a'}, key_case{"AsciiBlank", " ", ' '},
                    key_case{"AsciiTilde", "~", '~'}, key_case{"EnterItself", "\r", '\r'},
                    key_case{"EscapeItself", "\x1b", 0x1B}, key_case{"DeleteItself", "\x7F", 0x7F},
                    key_case{"EAcute", "é", 0x82}, key_case{"CCedilla", "Ç", 0x80},
                    key_case{"PesetaSign", "₧", 0x9E}, key_case{"FHook", "ƒ", 0x9F},
                    key_case{"DoubleCorner", "╔", 0xC9}, key_case{"SharpS", "ß", 0xE1},
                    key_case{"BlackSquare", "■", 0xFE}, key_case{"NoBreakSpace", "\u00A0", 0xFF},
                    key_case{"EuroHasNoCode", "€", key_ignored},
                    key_case{"LatinAcuteYHasNoCode", "ý", key_ignored},
                    key_case{"EmojiHasNoCode", "\xF0\x9F\x98\x80", key_ignored},
                    key_case{"SmileyWouldBeControl", "☺", key_ignored},
                    key_case{"EighthNoteWouldBeEnter", "♪", key_ignored},
                    key_case{"LeftArrowGlyphWouldBeEscape", "←", key_ignored},
                    key_case{"HouseWouldBeDelete", "⌂", key_ignored},
                    key_case{"OverlongSlash", "\xC0\xAF", key_ignored},
                    key_case{"OverlongA", "\xC1\x81", key_ignored},
                    key_case{"OverlongThreeByteEAcute", "\xE0\x83\xA9", key_ignored},
                    key_case{"OverlongFourByte", "\xF0\x80\x83\xA9", key_ignored},
                    key_case{"Surrogate", "\xED\xA0\x80", key_ignored},
                    key_case{"PastLastCodePoint", "\xF4\x90\x80\x80", key_ignored},
                    key_case{"LeadF5", "\xF5\x80\x80\x80", key_ignored},
                    key_case{"LeadFF", "\xFF", key_ignored},
                    key_case{"StrayContinuation", "\xA9", key_ignored},
                    key_case{"CutShort", "\xC3", key_ignored},
                    key_case{"BrokenByAscii",
                             "\xC3"
                             "a",
                             key_ignored},
                    key_case{"TwoCharacters", "éa", key_ignored},
                    key_case{"Nothing", "", key_ignored}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TypedKeyStream, BytesOneAtATime) {
  struct step {
    unsigned char byte;
    int key;
  };
  const step steps[] = {
      {0xC3, key_pending}, {0xA9, 0x82},                              // é
      {0xE2, key_pending}, {0x82, key_pending}, {0xAC, key_ignored},  // €
      {0xC3, key_pending}, {'x', 'x'},                                // broken off, x taken afresh
      {0xA9, key_ignored},                                            // stray continuation
      {0xE2, key_pending}, {0x95, key_pending}, {0x94, 0xC9},         // ╔
      {'\r', '\r'},
  };
  // One decoder serves the whole list, so the order of the steps matters. The "x" after C3h must
  // clear the pending character: the A9h that follows is then a stray byte and does not complete
  // an é.
  typed_key_decoder decoder;
  int index = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++);
    EXPECT_EQ(s.key, decode_typed_byte(decoder, s.byte));
  }
}

// Every upper-half code typed as the glyph the screen shows for it comes back
// as that code, and its echo through the filter shows that glyph again.
TEST(TypedKeyStream, UpperHalfRoundTrip) {
  // Starts at 80h because the glyphs of the lower codes are refused as typed keys. Code 82h, for
  // instance, is shown as C3 A9, and those two bytes give 82h again.
  for (int code = 0x80; code < 256; ++code) {
    SCOPED_TRACE(testing::Message() << "code " << std::hex << code);
    const std::string glyph = as_utf8(std::string(1, static_cast<char>(code)));
    EXPECT_EQ(code, key_of_character(glyph));
  }
}

// --- Terminal encoding
// ---------------------------------------------------------

struct codeset_case {
  const char* name;
  // May be null, as in the last case below.
  const char* codeset;
  screen_encoding expected;
};

void PrintTo(const codeset_case& c, std::ostream* os) { *os << c.name; }

class CodesetTest : public testing::TestWithParam<codeset_case> {};

TEST_P(CodesetTest, GivesEncoding) {
  EXPECT_EQ(GetParam().expected, screen_encoding_for_codeset(GetParam().codeset));
}

// Case and the dash do not matter, but the rest of the name does: UTF-16 is not taken for UTF-8.
// An empty or null name falls back to the other encoding.
INSTANTIATE_TEST_SUITE_P(
    Names, CodesetTest,
    testing::Values(codeset_case{"Utf8", "UTF-8", screen_encoding::utf8},
                    codeset_case{"Utf8Lower", "utf-8", screen_encoding::utf8},
                    codeset_case{"Utf8NoDash", "utf8", screen_encoding::utf8},
                    codeset_case{"PlainC", "ANSI_X3.4-1968", screen_encoding::other},
                    codeset_case{"Latin1", "ISO-8859-1", screen_encoding::other},
                    codeset_case{"Utf16", "UTF-16", screen_encoding::other},
                    codeset_case{"Empty", "", screen_encoding::other},
                    codeset_case{"Missing", nullptr, screen_encoding::other}),
    [](const auto& info) { return std::string(info.param.name); });

bool utf8_locale_installed() {
  // Asks for the locale as a separate object, which leaves the locale of the test process alone
  // and has to be freed again.
  locale_t probe = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (probe == static_cast<locale_t>(nullptr)) return false;
  freelocale(probe);
  return true;
}

// In a child process, so the one-time detection starts fresh: exit status 0
// when the detected encoding is the expected one and LC_CTYPE is back to "C".
[[noreturn]] void detect_in_child(const char* lc_all, screen_encoding expected) {
  // LC_ALL takes precedence over LC_CTYPE and LANG, so the caller's own environment cannot change
  // the outcome.
  setenv("LC_ALL", lc_all, 1);
  const screen_encoding detected = detect_screen_encoding();
  // The second call must give the same answer as the first.
  const bool second_call_agrees = detect_screen_encoding() == detected;
  // A null locale name only asks for the current setting and changes nothing.
  const char* after = std::setlocale(LC_CTYPE, nullptr);
  const bool locale_restored = after != nullptr && std::strcmp(after, "C") == 0;
  // The three conditions share one status, so a 1 does not say which of them failed. _Exit leaves
  // without running exit handlers or the test framework's own ending.
  std::_Exit(detected == expected && second_call_agrees && locale_restored ? 0 : 1);
}

TEST(DetectScreenEncodingDeathTest, Utf8LocaleFromEnvironment) {
  if (!utf8_locale_installed()) GTEST_SKIP() << "no C.UTF-8 locale on this host";
  // This style starts the test program anew for the child instead of just forking, so an encoding
  // already detected in the parent is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detect_in_child("C.UTF-8", screen_encoding::utf8), testing::ExitedWithCode(0), "");
}

TEST(DetectScreenEncodingDeathTest, PlainLocaleFromEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detect_in_child("C", screen_encoding::other), testing::ExitedWithCode(0), "");
}

TEST(DetectScreenEncodingDeathTest, UnknownLocaleIsOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name ends in UTF-8 but names no locale that could be loaded, so the ending alone must not
  // decide the encoding.
  EXPECT_EXIT(detect_in_child("xx_NOWHERE.UTF-8", screen_encoding::other),
              testing::ExitedWithCode(0), "");
}

}  // namespace

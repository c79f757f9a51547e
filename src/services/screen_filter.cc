// The screen route's filter and the keyboard's UTF-8 decoding, both over one
// table of the code page 437 glyphs.
#include "screen_filter.h"

#include <langinfo.h>
#include <strings.h>

#include <array>
#include <clocale>
#include <cstring>

namespace {

// The glyph of every code on the PC text screen, as Unicode code points. The
// zero byte shows as a blank there, so it is one here.
constexpr char16_t cp437_glyphs[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00h
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08h
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10h
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18h
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20h
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28h
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30h
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38h
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40h
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48h
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50h
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58h
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60h
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68h
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70h
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78h
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88h
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98h
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0h
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8h
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0h
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8h
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8h
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0h
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8h
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0h
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8h
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0h
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8h
};

constexpr unsigned char escape = 0x1B;

// The bytes the screen acts on instead of showing them: the line controls
// always, BS and BEL in an echo only.
constexpr bool is_acted_control(unsigned char byte, screen_controls controls) {
  if (byte == '\b' || byte == '\a') return controls == screen_controls::echo;
  return byte == '\r' || byte == '\n' || byte == '\t';
}

constexpr screen_glyph single_byte_glyph(char byte) {
  screen_glyph glyph{};
  glyph.bytes[0] = byte;
  glyph.size = 1;
  return glyph;
}

using glyph_table = std::array<screen_glyph, 256>;

// Acted-on controls go through as themselves; every other byte as its glyph.
constexpr glyph_table make_utf8_glyphs(screen_controls controls) {
  glyph_table table{};
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<unsigned char>(code);
    table[byte] = is_acted_control(byte, controls) ? single_byte_glyph(static_cast<char>(byte))
                                                   : utf8_glyph(cp437_glyphs[byte]);
  }
  return table;
}

// A single-byte code set shares ASCII and, most often, A0h-FFh with Latin-1;
// what it would do with the rest is unknown, so those show as "?".
constexpr glyph_table make_other_glyphs(screen_controls controls) {
  glyph_table table{};
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<unsigned char>(code);
    const bool as_is =
        is_acted_control(byte, controls) || (byte >= 0x20 && byte <= 0x7E) || byte >= 0xA0;
    table[byte] = single_byte_glyph(as_is ? static_cast<char>(byte) : '?');
  }
  return table;
}

constexpr glyph_table utf8_text_glyphs = make_utf8_glyphs(screen_controls::text);
constexpr glyph_table utf8_echo_glyphs = make_utf8_glyphs(screen_controls::echo);
constexpr glyph_table other_text_glyphs = make_other_glyphs(screen_controls::text);
constexpr glyph_table other_echo_glyphs = make_other_glyphs(screen_controls::echo);

static_assert(utf8_text_glyphs[0x00].size == 1 && utf8_text_glyphs[0x00].bytes[0] == ' ');
static_assert(utf8_text_glyphs[0x1B].size == 3);  // ESC refused shows as U+2190
static_assert(utf8_text_glyphs['\r'].size == 1 && utf8_text_glyphs['\r'].bytes[0] == '\r');
static_assert(utf8_text_glyphs['\b'].size == 3 && utf8_echo_glyphs['\b'].size == 1);

const glyph_table& glyphs_for(screen_encoding encoding, screen_controls controls) {
  if (encoding == screen_encoding::utf8)
    return controls == screen_controls::text ? utf8_text_glyphs : utf8_echo_glyphs;
  return controls == screen_controls::text ? other_text_glyphs : other_echo_glyphs;
}

// The role of a byte inside ESC "[" ... Only the sequences that change the
// look of the text on the cursor's own line are taken: a rendition (colour,
// bold, blinking), cursor forward, erasing to the end of the line, and line
// wrap. Moving the cursor up, down, back or to a position, saving and
// restoring it, and clearing the screen or any part of a line before the
// cursor would let a ticket's line overwrite other lines, so those show as
// text. The private markers "=" and "?" are taken only in the line-wrap mode
// ("=7" or "?7" with h or l): with any other final byte they select a
// terminal's private functions, among them queries answered on standard
// input and keyboard-protocol switches.
enum class csi_role : unsigned char {
  other,            // refuses the sequence
  parameter,        // 0-9 and ";"
  private_marker,   // "=" and "?"
  final_rendition,  // m: any parameters
  final_forward,    // C: digits only
  final_erase,      // K: none, or "0" (to the end of the line)
  final_mode,       // h and l: only as the line-wrap mode
};

constexpr std::array<csi_role, 256> make_csi_roles() {
  std::array<csi_role, 256> roles{};
  for (unsigned char digit = '0'; digit <= '9'; ++digit) roles[digit] = csi_role::parameter;
  roles[';'] = csi_role::parameter;
  roles['='] = csi_role::private_marker;
  roles['?'] = csi_role::private_marker;
  roles['m'] = csi_role::final_rendition;
  roles['C'] = csi_role::final_forward;
  roles['K'] = csi_role::final_erase;
  roles['h'] = csi_role::final_mode;
  roles['l'] = csi_role::final_mode;
  return roles;
}

constexpr std::array<csi_role, 256> csi_roles = make_csi_roles();

constexpr std::size_t most_parameter_bytes = 16;

// An accepted control sequence: how many input bytes it spans, and whether it
// is the line-wrap mode, which is sent in its "?7" form whichever marker came.
struct accepted_sequence {
  std::size_t length;  // 0: refused
  bool line_wrap;
};

// Whether the parameter bytes suit the final byte's role.
bool parameters_fit(csi_role role, const unsigned char* parameters, std::size_t count) {
  auto only = [&](bool semicolons) {
    for (std::size_t i = 0; i < count; ++i) {
      const bool digit = parameters[i] >= '0' && parameters[i] <= '9';
      if (!digit && !(semicolons && parameters[i] == ';')) return false;
    }
    return true;
  };
  switch (role) {
    case csi_role::final_rendition:
      return only(true);
    case csi_role::final_forward:
      return only(false);
    case csi_role::final_erase:
      return count == 0 || (count == 1 && parameters[0] == '0');
    case csi_role::final_mode:
      return count == 2 && (parameters[0] == '=' || parameters[0] == '?') && parameters[1] == '7';
    default:
      return false;
  }
}

// Checks the sequence beginning with the ESC at text[0]; only bytes of this
// display count, so one cut off at its end is refused.
accepted_sequence check_sequence(const unsigned char* text, std::size_t length) {
  constexpr accepted_sequence refused{0, false};
  if (length < 3 || text[1] != '[') return refused;
  std::size_t at = 2;
  while (at < length) {
    const csi_role role = csi_roles[text[at]];
    if (role != csi_role::parameter && role != csi_role::private_marker) break;
    if (at - 2 == most_parameter_bytes) return refused;
    ++at;
  }
  if (at == length) return refused;
  const csi_role role = csi_roles[text[at]];
  if (!parameters_fit(role, text + 2, at - 2)) return refused;
  return {at + 1, role == csi_role::final_mode};
}

}  // namespace

screen_encoding screen_encoding_for_codeset(const char* codeset) {
  if (codeset == nullptr) return screen_encoding::other;
  if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0)
    return screen_encoding::utf8;
  return screen_encoding::other;
}

screen_encoding detect_screen_encoding() {
  static const screen_encoding detected = [] {
    // The locale the run had, kept to be put back: the listing and the
    // standard-output route must not depend on the user's locale.
    char previous[256] = {};
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const bool restorable = current != nullptr && std::strlen(current) < sizeof previous;
    if (restorable) std::strcpy(previous, current);
    screen_encoding encoding = screen_encoding::other;
    if (std::setlocale(LC_CTYPE, "") != nullptr)
      encoding = screen_encoding_for_codeset(nl_langinfo(CODESET));
    if (restorable) std::setlocale(LC_CTYPE, previous);
    return encoding;
  }();
  return detected;
}

std::size_t filter_for_screen(const char* text, std::size_t length, screen_encoding encoding,
                              screen_controls controls, char* out, std::size_t out_capacity) {
  const glyph_table& glyphs = glyphs_for(encoding, controls);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t produced = 0;
  std::size_t at = 0;
  while (at < length) {
    if (bytes[at] == escape) {
      const accepted_sequence sequence = check_sequence(bytes + at, length - at);
      if (sequence.length > 0) {
        if (out_capacity - produced < sequence.length) break;
        if (sequence.line_wrap) {
          std::memcpy(out + produced, "\x1b[?7", 4);
          out[produced + 4] = text[at + 4];
        } else {
          std::memcpy(out + produced, text + at, sequence.length);
        }
        produced += sequence.length;
        at += sequence.length;
        continue;
      }
    }
    const screen_glyph& glyph = glyphs[bytes[at]];
    if (out_capacity - produced < glyph.size) break;
    std::memcpy(out + produced, glyph.bytes, glyph.size);
    produced += glyph.size;
    ++at;
  }
  return produced;
}

void note_screen_effects(const char* shown, std::size_t length, screen_effects& effects) {
  for (std::size_t at = 0; at < length; ++at) {
    if (shown[at] != escape || at + 1 >= length || shown[at + 1] != '[') continue;
    std::size_t end = at + 2;
    while (end < length &&
           ((shown[end] >= '0' && shown[end] <= '9') || shown[end] == ';' || shown[end] == '?'))
      ++end;
    if (end == length) break;
    const char* parameters = shown + at + 2;
    const std::size_t count = end - at - 2;
    if (shown[end] == 'm') {
      // Only a rendition of zeros (or none) is the default.
      bool only_zeros = true;
      for (std::size_t i = 0; i < count; ++i)
        if (parameters[i] != '0' && parameters[i] != ';') only_zeros = false;
      effects.attributes = !only_zeros;
    } else if (count == 2 && parameters[0] == '?' && parameters[1] == '7' &&
               (shown[end] == 'l' || shown[end] == 'h')) {
      effects.wrap_off = shown[end] == 'l';
    }
    at = end;
  }
}

screen_reset reset_for(const screen_effects& effects) {
  screen_reset reset{};
  if (!effects.any()) return reset;
  std::memcpy(reset.bytes, "\x1b[0m", 4);
  reset.size = 4;
  if (effects.wrap_off) {
    std::memcpy(reset.bytes + 4, "\x1b[?7h", 5);
    reset.size = 9;
  }
  return reset;
}

namespace {

// The code page 437 code 80h-FFh whose glyph is code_point, or key_ignored.
// The lower half is never searched: its glyphs 01h-1Fh would be control keys.
int upper_half_code(std::uint32_t code_point) {
  for (int code = 0x80; code < 256; ++code) {
    if (cp437_glyphs[code] == code_point) return code;
  }
  return key_ignored;
}

}  // namespace

int decode_typed_byte(typed_key_decoder& decoder, unsigned char byte) {
  if (decoder.remaining > 0) {
    if ((byte & 0xC0) == 0x80) {
      decoder.code_point = (decoder.code_point << 6) | (byte & 0x3Fu);
      if (--decoder.remaining > 0) return key_pending;
      const std::uint32_t code_point = decoder.code_point;
      if (code_point < decoder.smallest || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
          code_point > 0x10FFFF)
        return key_ignored;
      return upper_half_code(code_point);
    }
    decoder.remaining = 0;  // broken off: dropped, and this byte begins anew
  }
  if (byte < 0x80) return byte;
  if (byte >= 0xC2 && byte <= 0xDF) {
    decoder = {byte & 0x1Fu, 0x80, 1};
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    decoder = {byte & 0x0Fu, 0x800, 2};
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    decoder = {byte & 0x07u, 0x10000, 3};
  } else {
    return key_ignored;  // a stray continuation byte or a lead that is never
                         // valid
  }
  return key_pending;
}

char16_t cp437_code_point(unsigned char byte) { return cp437_glyphs[byte]; }

// The screen filter over arbitrary bytes. The first input byte chooses the
// encoding (UTF-8 or a single-byte code set), text or echo, and a smaller
// output capacity;
// the rest is one display. What the terminal is sent must hold no ESC outside
// the allowed sequences (with at most 16 parameter bytes: ESC "[" digits and
// ";" "m", ESC "[" digits "C", ESC "[K", ESC "[0K", ESC "[?7h" / ESC "[?7l"),
// none of which moves the cursor off its line or erases before it, no C0 byte
// other than CR, LF, TAB (and in an echo BS and BEL), no DEL and no C1
// control; in UTF-8 it
// must be valid UTF-8. Each input byte is either part of a sequence passed on
// or one shown character, so the output holds exactly as many characters as
// the input has bytes. It stays within screen_filter_bound, and with less room
// it is a prefix of the whole output.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "screen_filter.h"

namespace {

constexpr std::size_t most_parameter_bytes = 16;

bool is_allowed_control(unsigned char byte, screen_controls controls) {
  if (byte == '\b' || byte == '\a') return controls == screen_controls::echo;
  return byte == '\r' || byte == '\n' || byte == '\t';
}

// The length of the allowed sequence at out[at] (an ESC), or 0.
std::size_t allowed_sequence(const std::string& out, std::size_t at) {
  if (at + 2 >= out.size() || out[at + 1] != '[') return 0;
  if (out.compare(at + 2, 2, "?7") == 0 && at + 4 < out.size() &&
      (out[at + 4] == 'h' || out[at + 4] == 'l'))
    return 5;
  std::size_t end = at + 2;
  bool semicolons = false;
  while (end < out.size() &&
         (std::isdigit(static_cast<unsigned char>(out[end])) || out[end] == ';')) {
    semicolons = semicolons || out[end] == ';';
    ++end;
  }
  const std::size_t parameters = end - (at + 2);
  if (parameters > most_parameter_bytes || end == out.size()) return 0;
  const bool fits = out[end] == 'm' || (out[end] == 'C' && !semicolons) ||
                    (out[end] == 'K' && (parameters == 0 || out.compare(at + 2, 2, "0K") == 0));
  return fits ? end + 1 - at : 0;
}

// Length of the UTF-8 character at out[at] and its code point; 0 when invalid.
std::size_t utf8_character(const std::string& out, std::size_t at, std::uint32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(out[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
  if (length == 0 || at + length > out.size()) return 0;
  code_point = length == 1 ? lead : length == 2 ? lead & 0x1F : lead & 0x0F;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(at + i) & 0x3F);
  }
  if ((length == 2 && code_point < 0x80) || (length == 3 && code_point < 0x800)) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

// Checks the terminal's bytes and returns how many characters they show or
// act on, counting an allowed sequence by its input bytes.
std::size_t check_output(const std::string& out, screen_encoding encoding,
                         screen_controls controls) {
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    auto byte = static_cast<unsigned char>(out[at]);
    if (byte == 0x1B) {
      std::size_t sequence = allowed_sequence(out, at);
      FUZZ_CHECK(sequence > 0, "an ESC only as an allowed sequence");
      at += sequence;
      characters += sequence;
      continue;
    }
    FUZZ_CHECK(byte >= 0x20 || is_allowed_control(byte, controls),
               "no C0 byte but CR LF TAB, and BS BEL in an echo");
    FUZZ_CHECK(byte != 0x7F, "no DEL");
    if (encoding == screen_encoding::utf8) {
      std::uint32_t code_point = 0;
      std::size_t length = utf8_character(out, at, code_point);
      FUZZ_CHECK(length > 0, "valid UTF-8");
      FUZZ_CHECK(code_point < 0x80 || code_point >= 0xA0, "no C1 control");
      at += length;
    } else {
      FUZZ_CHECK(byte < 0x80 || byte >= 0xA0, "no C1 byte");
      ++at;
    }
    ++characters;
  }
  return characters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  screen_encoding encoding = data[0] & 1 ? screen_encoding::other : screen_encoding::utf8;
  screen_controls controls = data[0] & 2 ? screen_controls::echo : screen_controls::text;
  const char* text = reinterpret_cast<const char*>(data + 1);
  std::size_t length = size - 1;

  // Exactly the bound on the heap (one byte when it is 0, which must stay
  // unused), so a write past it is caught.
  std::size_t bound = screen_filter_bound(length);
  std::unique_ptr<char[]> out(new char[bound == 0 ? 1 : bound]);
  std::size_t count = filter_for_screen(text, length, encoding, controls, out.get(), bound);
  FUZZ_CHECK(count <= bound, "the output stays within screen_filter_bound");
  std::string whole(out.get(), count);
  FUZZ_CHECK(check_output(whole, encoding, controls) == length, "one character per shown byte");

  std::size_t again = filter_for_screen(text, length, encoding, controls, out.get(), bound);
  FUZZ_CHECK(std::string(out.get(), again) == whole, "nothing carries from one display on");

  std::size_t smaller = bound == 0 ? 0 : (data[0] >> 1) * bound / 128;
  std::unique_ptr<char[]> part(new char[smaller == 0 ? 1 : smaller]);
  std::size_t part_count = filter_for_screen(text, length, encoding, controls, part.get(), smaller);
  FUZZ_CHECK(part_count <= smaller, "a smaller buffer is not overrun");
  FUZZ_CHECK(whole.compare(0, part_count, part.get(), part_count) == 0,
             "with less room, a prefix of the whole output");
  return 0;
}

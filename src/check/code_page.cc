// Descriptions written in UTF-8 by current tossers, converted on request into
// the DOS code page the BBS shows, through the C library's iconv: one
// character at a time, so that a character the code page lacks becomes '?'
// and is counted.
#include "code_page.h"

#include <iconv.h>

#include <string>

namespace {

const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);

// The length of the UTF-8 sequence at text[at], 0 when it is not a valid
// one (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t sequence_length(const std::string& text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  unsigned char second = byte(at + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // a surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // past U+10FFFF
  return length;
}

}  // namespace

code_page::~code_page() {
  if (converter_ != no_converter) iconv_close(converter_);
}

bool code_page::load(const std::string& number) {
  if (number.empty() || number.size() > 5 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (converter_ != no_converter) iconv_close(converter_);
  converter_ = iconv_open(("CP" + number).c_str(), "UTF-8");
  number_ = number;
  return converter_ != no_converter;
}

bool needs_code_page(const std::string& text) {
  bool beyond_ascii = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = sequence_length(text, at);
    if (length == 0) return false;  // not UTF-8: taken as already in the code page
    beyond_ascii = beyond_ascii || length > 1;
    at += length;
  }
  return beyond_ascii;
}

code_page_text code_page::convert(const std::string& utf8) const {
  code_page_text result;
  for (std::size_t at = 0; at < utf8.size();) {
    std::size_t length = sequence_length(utf8, at);
    if (length == 0) length = 1;  // not reached for text that needs_code_page accepted
    char in_bytes[4], out_bytes[8];
    utf8.copy(in_bytes, length, at);
    char* in = in_bytes;
    char* out = out_bytes;
    std::size_t in_left = length, out_left = sizeof out_bytes;
    iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter_, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) ||
        out == out_bytes) {
      result.bytes += '?';
      ++result.missing;
    } else {
      result.bytes.append(out_bytes, static_cast<std::size_t>(out - out_bytes));
    }
    at += length;
  }
  return result;
}

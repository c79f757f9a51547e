// accept_text over arbitrary redirected standard input. The first two input
// bytes choose the field length (1 to 1100, past the 1024 characters the
// service takes); the rest is what standard input holds. Each call must
// return; the field must hold what the input rules make of the bytes (worked
// out here on their own) in its first positions and keep its old content
// everywhere else; and standard input must be read exactly up to the byte
// that ended the input, no further.
#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t longest_field = 1100;
constexpr std::size_t longest_line = 1024;  // what accept_text takes at most

int input = -1;  // the scratch file behind standard input

struct expected_input {
  std::string typed;     // the first p positions of the field
  std::size_t consumed;  // bytes of standard input taken
};

expected_input expected_line(const std::uint8_t* bytes, std::size_t size, std::size_t length) {
  std::size_t room = length < longest_line ? length : longest_line;
  std::string buffer(room, '\0');
  std::size_t position = 0;
  std::size_t at = 0;
  while (at < size) {
    std::uint8_t byte = bytes[at++];
    if (byte == 0x1A || byte == '\r' || byte == '\t' || byte == 0x1B) break;
    if (byte == 0x08) {
      if (position > 0) --position;
    } else if (byte >= 0x20 && position < room) {
      buffer[position++] = static_cast<char>(byte);
    }
  }
  return {buffer.substr(0, position), at};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string outer = fuzz::enter_scratch_directory();
  input = fuzz::anonymous_file(outer);
  // Nothing is echoed from redirected input; any stray write lands in a file.
  int screen = fuzz::anonymous_file(outer);
  ::dup2(screen, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t length = 1 + (data[0] | data[1] << 8) % longest_field;
  const std::uint8_t* bytes = data + 2;
  std::size_t count = size - 2;

  ::ftruncate(input, 0);
  ::lseek(input, 0, SEEK_SET);
  fuzz::write_all(input, bytes, count);
  ::lseek(input, 0, SEEK_SET);
  ::dup2(input, 0);

  // Exactly the field's size on the heap, every position marked.
  std::unique_ptr<char[]> field(new char[length]);
  for (std::size_t i = 0; i < length; ++i) field[i] = static_cast<char>(0x80 | (i * 7 % 127));
  std::string before(field.get(), length);

  accept_text(field.get(), length);

  expected_input expected = expected_line(bytes, count, length);
  std::string after(field.get(), length);
  FUZZ_CHECK(after.compare(0, expected.typed.size(), expected.typed) == 0,
             "what was typed in the first positions");
  FUZZ_CHECK(after.compare(expected.typed.size(), std::string::npos, before, expected.typed.size(),
                           std::string::npos) == 0,
             "the positions beyond what was typed keep their old content");
  off_t read_to = ::lseek(input, 0, SEEK_CUR);
  FUZZ_CHECK(read_to == static_cast<off_t>(expected.consumed),
             "standard input read up to the ending byte and no further");
  return 0;
}

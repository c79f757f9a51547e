// read_record over arbitrary file bytes: the bytes become a ticket file, which
// is opened for input and read to the end. Every record must be what the
// reading rules make of those bytes (worked out here on their own, from the
// bytes), 80 characters with no CR, Ctrl-Z or TAB left in it, and the reads
// must reach the end of file ("10", then "46") within one read per byte.
#include <cstring>
#include <memory>
#include <vector>

#include "file_control_block.h"
#include "file_status.h"
#include "fuzz_support.h"
#include "text_file.h"

namespace {

constexpr std::uint16_t record_length = 80;
constexpr char ticket_name[] = "FUZZ.TIC[T]";

constexpr std::uint8_t carriage_return = 0x0D;
constexpr std::uint8_t line_feed = 0x0A;
constexpr std::uint8_t form_feed = 0x0C;
constexpr std::uint8_t tab = 0x09;
constexpr std::uint8_t end_of_file_mark = 0x1A;

// What the reading rules give for these bytes: whether the open refuses the
// header, and the records in order.
struct expected_reading {
  bool header_refused = false;
  std::vector<std::string> records;
};

expected_reading expected_records(const std::uint8_t* data, std::size_t size) {
  expected_reading result;
  std::size_t at = 0;
  if (size >= 4 && data[1] == end_of_file_mark) {
    bool fits = (data[0] | 0x60) == 't' && (data[2] | data[3] << 8) == record_length;
    if (!fits) {
      result.header_refused = true;
      return result;
    }
    at = 4;
  }
  while (at < size && data[at] != end_of_file_mark) {
    std::string record;
    while (at < size) {
      std::uint8_t byte = data[at];
      if (byte == end_of_file_mark) break;
      ++at;
      if (byte == carriage_return) {
        if (at < size && (data[at] == line_feed || data[at] == form_feed)) ++at;
        break;
      }
      if (byte == tab) {
        do record.push_back(' ');
        while (record.size() % 8 != 0 && record.size() < record_length);
      } else {
        record.push_back(static_cast<char>(byte));
      }
      if (record.size() > record_length) record.resize(record_length);
    }
    record.resize(record_length, ' ');
    result.records.push_back(record);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::put_file("FUZZ.TIC", data, size);
  expected_reading expected = expected_records(data, size);

  // Exactly the record's size on the heap, so a write past it is caught.
  std::unique_ptr<char[]> record(new char[record_length]);
  std::memset(record.get(), 0, record_length);
  file_control_block block =
      make_file_control_block(ticket_name, sizeof ticket_name - 1, record.get(), record_length);

  open_text_file(block, mode_input);
  if (expected.header_refused) {
    FUZZ_CHECK(block.file_status == status_bad_name, "a header that does not fit gives 39");
    FUZZ_CHECK(block.open_mode == open_mode_value::closed, "a refused open stays closed");
    read_record(block);
    FUZZ_CHECK(block.file_status == status_not_input, "a read after a refused open gives 47");
    return 0;
  }
  FUZZ_CHECK(block.file_status == status_ok, "the open of a readable file gives 00");

  std::size_t reads = 0;
  for (;;) {
    FUZZ_CHECK(reads <= size + 1, "every record takes at least one byte");
    std::string before(record.get(), record_length);
    read_record(block);
    if (block.file_status == status_end_of_file) {
      FUZZ_CHECK(io_exception != 0, "end of file sets io_exception");
      FUZZ_CHECK(before == std::string(record.get(), record_length),
                 "end of file leaves the record as it was");
      break;
    }
    FUZZ_CHECK(block.file_status == status_ok, "a read gives 00 or 10");
    FUZZ_CHECK(io_exception == 0, "a successful read clears io_exception");
    FUZZ_CHECK(reads < expected.records.size(), "no more records than lines");
    std::string got(record.get(), record_length);
    FUZZ_CHECK(got.find('\r') == std::string::npos, "no CR in a record");
    FUZZ_CHECK(got.find('\x1a') == std::string::npos, "no Ctrl-Z in a record");
    FUZZ_CHECK(got.find('\t') == std::string::npos, "TABs are expanded");
    FUZZ_CHECK(got == expected.records[reads], "the record the reading rules give");
    ++reads;
  }
  FUZZ_CHECK(reads == expected.records.size(), "every line became a record");

  std::string at_end(record.get(), record_length);
  read_record(block);
  FUZZ_CHECK(block.file_status == status_end_again, "a read after end of file gives 46");
  FUZZ_CHECK(at_end == std::string(record.get(), record_length), "46 leaves the record");
  read_record(block);
  FUZZ_CHECK(block.file_status == status_end_again, "and again 46");

  close_text_file(block);
  FUZZ_CHECK(block.file_status == status_ok, "close gives 00");
  FUZZ_CHECK(block.open_mode == open_mode_value::closed, "close leaves the block closed");
  return 0;
}

// write_record over arbitrary 79-byte records: the input, cut into records of
// 79 bytes (the last one blank-padded), is written to an output file and the
// file closed. The file must hold exactly the line form of the writing rules
// (trimmed, blank runs ending on a tab stop as TAB, CR LF between lines,
// Ctrl-Z at the end), worked out here on its own; every TAB must end on a
// multiple of 8; and when no record holds TAB, CR or Ctrl-Z, reading the file
// back with read_record gives every record again as it was written.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "file_control_block.h"
#include "file_status.h"
#include "fuzz_support.h"
#include "text_file.h"

namespace {

constexpr std::uint16_t record_length = 79;
constexpr char output_name[] = "FUZZ.OUT[T]";
constexpr char output_path[] = "FUZZ.OUT";

// One record as the writing rules put it into the file, without the line end.
std::string line_form(const std::string& record) {
  std::size_t length = record.find_last_not_of(' ');
  length = length == std::string::npos ? 0 : length + 1;
  std::string text = record.substr(0, length);
  if (text.find_first_of("'\"") != std::string::npos || text.size() <= 8) return text;
  std::string line;
  std::size_t at = 0;
  while (text.size() - at > 8) {
    std::string group = text.substr(at, 8);
    if (group[6] == ' ' && group[7] == ' ') {
      std::size_t last = group.find_last_not_of(' ');
      if (last != std::string::npos) line += group.substr(0, last + 1);
      line += '\t';
    } else {
      line += group;
    }
    at += 8;
  }
  return line + text.substr(at);
}

// Every TAB of one written line, when the record held none of its own, must
// end on a record position that is a multiple of 8, and only blanks of the
// record may stand where it is.
void check_tab_stops(const std::string& line, const std::string& record) {
  if (record.find('\t') != std::string::npos) return;
  std::size_t column = 0;
  for (char byte : line) {
    if (byte == '\t') {
      std::size_t stop = (column / 8 + 1) * 8;
      FUZZ_CHECK(stop <= record.size(), "a TAB stays inside the record");
      for (std::size_t i = column; i < stop; ++i)
        FUZZ_CHECK(record[i] == ' ', "a TAB stands for blanks only");
      column = stop;
    } else {
      FUZZ_CHECK(column < record.size() && record[column] == byte, "other bytes unchanged");
      ++column;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> records;
  for (std::size_t at = 0; at < size; at += record_length) {
    std::size_t take = size - at < record_length ? size - at : record_length;
    std::string record(reinterpret_cast<const char*>(data + at), take);
    record.resize(record_length, ' ');
    records.push_back(record);
  }

  // A file left by the last input could begin with a letter and Ctrl-Z,
  // which the open would refuse to replace.
  ::unlink(output_path);
  std::unique_ptr<char[]> area(new char[record_length]);
  file_control_block block =
      make_file_control_block(output_name, sizeof output_name - 1, area.get(), record_length);
  open_text_file(block, mode_output);
  FUZZ_CHECK(block.file_status == status_ok, "open for output gives 00");

  // Every other input also tries a short length before each record: "44",
  // nothing put, and a listing that had a failing write never replaces the
  // file it was to replace.
  const bool short_writes = size > 0 && (data[size - 1] & 1) != 0;
  std::string expected;
  bool plain = true;  // no record holds TAB, CR or Ctrl-Z
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& record = records[i];
    std::memcpy(area.get(), record.data(), record_length);
    if (short_writes) {
      write_record(block, record_length - 1);
      FUZZ_CHECK(block.file_status == status_bad_length, "a short length gives 44");
    }
    write_record(block, record_length);
    FUZZ_CHECK(block.file_status == status_ok, "a write gives 00");
    FUZZ_CHECK(std::memcmp(area.get(), record.data(), record_length) == 0,
               "write_record leaves the record alone");
    std::string line = line_form(record);
    check_tab_stops(line, record);
    if (i > 0) expected += '\n';
    expected += line;
    expected += '\r';
    if (record.find_first_of(std::string("\t\r\x1a", 3)) != std::string::npos) plain = false;
  }
  close_text_file(block);
  FUZZ_CHECK(block.file_status == status_ok, "close gives 00");
  if (short_writes && !records.empty()) {
    FUZZ_CHECK(::access(output_path, F_OK) != 0, "a listing with a failed write is dropped");
    return 0;
  }
  expected += '\x1a';
  FUZZ_CHECK(fuzz::get_file(output_path) == expected, "the file holds the line form");

  if (!plain) return 0;
  std::memset(area.get(), 0, record_length);
  open_text_file(block, mode_input);
  FUZZ_CHECK(block.file_status == status_ok, "the written file opens for input");
  for (const std::string& record : records) {
    read_record(block);
    FUZZ_CHECK(block.file_status == status_ok, "each written record reads back");
    FUZZ_CHECK(std::memcmp(area.get(), record.data(), record_length) == 0,
               "the record read back is the trimmed record blank-padded again");
  }
  read_record(block);
  FUZZ_CHECK(block.file_status == status_end_of_file, "then end of file");
  close_text_file(block);
  return 0;
}

// One file control block per file, in the caller's static storage. The caller
// sets name and record fields before the first operation; the text-file
// service keeps the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_status.h"

constexpr std::size_t file_buffer_size = 4096;

enum class open_mode_value : std::uint8_t { closed, input, output };

constexpr int mode_input = 1;
constexpr int mode_output = 4;

struct file_control_block {
  // Set by the caller.
  const char* name_item;
  std::uint16_t name_length;
  char* record_area;
  std::uint16_t record_length;
  std::uint16_t min_record_length;

  // Kept by the service.
  ::file_status file_status;
  open_mode_value open_mode;
  int host_handle;
  char* file_buffer;              // file_buffer_size bytes while open
  std::uint64_t file_position;    // where the next buffer load or write happens
  std::uint16_t buffer_fill;      // input: valid bytes in file_buffer
  std::uint16_t buffer_offset;    // input: next unread byte; output: bytes waiting
  std::uint8_t pending_line_end;  // output: 0 until the first record, CR after
};

// A block for the given name and record, closed and with status "00".
inline file_control_block make_file_control_block(const char* name_item, std::uint16_t name_length,
                                                  char* record_area, std::uint16_t record_length) {
  return file_control_block{name_item,
                            name_length,
                            record_area,
                            record_length,
                            record_length,
                            {{'0', '0'}},
                            open_mode_value::closed,
                            -1,
                            nullptr,
                            0,
                            0,
                            0,
                            0};
}

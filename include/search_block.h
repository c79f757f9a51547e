// The 57-byte block that find_first and find_next fill for their caller.
//
//   0-20  search_state     the directory search's own state for find_next
//   21    found_attribute  01h read-only, 02h hidden, 04h system, 10h dir, 20h archive
//   22-23 found_time       packed: hour << 11 | minute << 5 | second / 2
//   24-25 found_date       packed: (year - 1980) << 9 | month << 5 | day
//   26-29 file_size        bytes, low 32 bits
//   30-42 file_name        up to 12 characters, then a zero byte
//   43-56 year, month, day, hour, minute, second, attribute_word (16 bits each)
//
// Integers are unsigned little-endian at odd offsets, so they are byte arrays
// read and written through the helpers below, never integer members.
#pragma once

#include <cstddef>
#include <cstdint>

struct search_block {
  std::uint8_t search_state[21];
  std::uint8_t found_attribute;
  std::uint8_t found_time[2];
  std::uint8_t found_date[2];
  std::uint8_t file_size[4];
  char file_name[13];
  std::uint8_t year[2];
  std::uint8_t month[2];
  std::uint8_t day[2];
  std::uint8_t hour[2];
  std::uint8_t minute[2];
  std::uint8_t second[2];
  std::uint8_t attribute_word[2];
};

static_assert(sizeof(search_block) == 57);
static_assert(offsetof(search_block, found_attribute) == 21);
static_assert(offsetof(search_block, found_time) == 22);
static_assert(offsetof(search_block, found_date) == 24);
static_assert(offsetof(search_block, file_size) == 26);
static_assert(offsetof(search_block, file_name) == 30);
static_assert(offsetof(search_block, year) == 43);
static_assert(offsetof(search_block, second) == 53);
static_assert(offsetof(search_block, attribute_word) == 55);

constexpr std::uint8_t attribute_read_only = 0x01;
constexpr std::uint8_t attribute_hidden = 0x02;
constexpr std::uint8_t attribute_system = 0x04;
constexpr std::uint8_t attribute_volume = 0x08;
constexpr std::uint8_t attribute_directory = 0x10;
constexpr std::uint8_t attribute_archive = 0x20;

inline std::uint16_t get_u16(const std::uint8_t (&field)[2]) {
  return static_cast<std::uint16_t>(field[0] | (field[1] << 8));
}

inline void put_u16(std::uint8_t (&field)[2], std::uint16_t value) {
  field[0] = static_cast<std::uint8_t>(value & 0xFF);
  field[1] = static_cast<std::uint8_t>(value >> 8);
}

inline std::uint32_t get_u32(const std::uint8_t* field) {
  return static_cast<std::uint32_t>(field[0]) | static_cast<std::uint32_t>(field[1]) << 8 |
         static_cast<std::uint32_t>(field[2]) << 16 | static_cast<std::uint32_t>(field[3]) << 24;
}

inline void put_u32(std::uint8_t* field, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) field[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

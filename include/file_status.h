// The two-character outcome of a text-file operation, and the process-wide
// io_exception word that every text-file operation sets alongside it.
#pragma once

#include <cstdint>
#include <ostream>

struct file_status {
  char code[2];

  constexpr bool operator==(const file_status& other) const {
    return code[0] == other.code[0] && code[1] == other.code[1];
  }
  constexpr bool is_success() const { return code[0] == '0'; }
  constexpr bool is_end_of_file() const { return code[0] == '1'; }
};

inline void PrintTo(const file_status& status, std::ostream* out) {
  *out << '"' << status.code[0] << status.code[1] << '"';
}

inline std::ostream& operator<<(std::ostream& out, const file_status& status) {
  PrintTo(status, &out);
  return out;
}

constexpr file_status status_ok{{'0', '0'}};
constexpr file_status status_end_of_file{{'1', '0'}};
constexpr file_status status_disk_full{{'3', '4'}};
constexpr file_status status_not_found{{'3', '5'}};
constexpr file_status status_not_writable{{'3', '7'}};
constexpr file_status status_bad_name{{'3', '9'}};
constexpr file_status status_already_open{{'4', '1'}};
constexpr file_status status_not_open{{'4', '2'}};
constexpr file_status status_bad_length{{'4', '4'}};
constexpr file_status status_end_again{{'4', '6'}};
constexpr file_status status_not_input{{'4', '7'}};
constexpr file_status status_not_output{{'4', '8'}};
constexpr file_status status_refused{{'9', '1'}};
constexpr file_status status_no_path{{'9', '2'}};
constexpr file_status status_no_memory{{'9', '6'}};
constexpr file_status status_host_error{{'9', '7'}};
constexpr file_status status_protected{{'9', 'I'}};
constexpr file_status status_locked{{'9', 'L'}};

// 0 when the last text-file operation's status began with "0"; otherwise the
// two status characters, the first in the low byte.
extern std::uint16_t io_exception;

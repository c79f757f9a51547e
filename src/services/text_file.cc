// Fixed-length records over text files: file names, open, read, write and
// close, with one 4096-byte buffer per open file. Host reads and writes move
// whole buffers; records are taken from and put into the buffer.
#include "text_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "control_bytes.h"
#include "directory_cache.h"
#include "host_calls.h"
#include "host_status.h"
#include "replacement_file.h"
#include "run_control.h"
#include "text_bytes.h"

std::uint16_t io_exception = 0;

namespace {

constexpr char apostrophe = 0x27;
constexpr char double_quote = 0x22;

constexpr std::size_t max_directory_length = 63;
constexpr std::size_t max_base_length = 8;
constexpr std::size_t max_extension_length = 3;
// Directory, base name, dot, extension and the terminating zero byte.
constexpr std::size_t host_name_size =
    max_directory_length + max_base_length + 1 + max_extension_length + 1;
static_assert(host_name_size <= output_name_size);

// The blocks that are open, so that the end of the run can close them. The
// run has at most the listing file and one ticket file open at a time.
constexpr std::size_t max_open_text_files = 8;

struct open_file_entry {
  file_control_block* block;
  // Input: a buffer load failed; the data is taken as ended from there on,
  // so a reader that loops until end of file still comes to an end.
  bool load_failed;
  // Output: the file is being written under a hidden name and replaces the
  // named file at the close, and only when no operation on it failed.
  bool replaces;
  bool failed;
};

// Everything the service keeps across calls, in one place, so that one
// reset starts it afresh.
struct text_file_parts {
  open_file_entry open_files[max_open_text_files] = {};
  bool end_hook_registered = false;
  // The buffer of the file closed last, kept while another file is open:
  // the ticket files of a run open and close one after another while the
  // listing stays open, and each would otherwise take and give back its
  // own. Given back as soon as no file is open, so a run that opens a file
  // with nothing else open asks the host.
  char* spare_buffer = nullptr;
};

text_file_parts files;

file_status set_status(file_control_block& block, file_status status) {
  block.file_status = status;
  io_exception = status.is_success()
                     ? 0
                     : static_cast<std::uint16_t>(static_cast<unsigned char>(status.code[0]) |
                                                  static_cast<unsigned char>(status.code[1]) << 8);
  return status;
}

open_file_entry* find_entry(const file_control_block& block) {
  for (open_file_entry& entry : files.open_files)
    if (entry.block == &block) return &entry;
  return nullptr;
}

// ---------------------------------------------------------------------------
// File names: "BASE.EXT" with an optional directory ending in a backslash,
// an optional drive and an optional "[letter]" suffix.

// The bytes a name may hold: 21h to 7Fh but for the separators. A table, as
// every open looks at each byte of its name a few times and a look-up is
// cheaper than a switch.
constexpr std::array<bool, 256> make_name_character_table() {
  std::array<bool, 256> table{};
  for (int c = 0x21; c <= 0x7F; ++c) table[c] = true;
  for (char c : ":;,=+/\"[]<>|") table[static_cast<unsigned char>(c)] = false;
  return table;
}

constexpr std::array<bool, 256> name_character_table = make_name_character_table();

bool is_name_character(unsigned char c) { return name_character_table[c]; }

// Builds the host's name of the file into host_name: directory with "/" for
// "\", base name, and ".extension" when the extension is not empty. False
// when the name or its suffix is malformed.
bool take_file_name(const file_control_block& block, char (&host_name)[host_name_size]) {
  // The name is name_length bytes followed by a zero byte.
  auto at = [&](std::size_t i) -> unsigned char {
    if (block.name_item == nullptr || i >= block.name_length) return 0;
    return static_cast<unsigned char>(block.name_item[i]);
  };

  std::size_t start = 0;
  // A drive letter names one of the host's drives; Linux has one tree, so it
  // is taken and not used.
  if (at(1) == ':' && is_name_character(at(0))) start = 2;

  std::size_t path_end = start;
  while (is_name_character(at(path_end))) ++path_end;

  std::size_t base_start = start;
  for (std::size_t i = start; i < path_end; ++i)
    if (at(i) == '\\') base_start = i + 1;
  std::size_t directory_length = base_start - start;
  if (directory_length > max_directory_length) return false;

  std::size_t length = 0;
  for (std::size_t i = start; i < base_start; ++i)
    host_name[length++] = at(i) == '\\' ? '/' : static_cast<char>(at(i));

  std::size_t i = base_start;
  std::size_t base_length = 0;
  while (i < path_end && at(i) != '.') {
    if (++base_length > max_base_length) return false;
    host_name[length++] = static_cast<char>(at(i++));
  }
  if (base_length == 0) return false;

  if (i < path_end && at(i) == '.') {
    ++i;
    std::size_t extension_start = length;
    host_name[length++] = '.';
    std::size_t extension_length = 0;
    while (i < path_end && at(i) != '.') {
      if (++extension_length > max_extension_length) return false;
      host_name[length++] = static_cast<char>(at(i++));
    }
    // A name without an extension is the same file as that name and a dot.
    if (extension_length == 0) length = extension_start;
  }
  host_name[length] = '\0';

  // The byte that ends the name decides whether a suffix follows. Only the
  // text-file letter is served; the other record formats are refused.
  if (at(i) == '[') {
    unsigned char letter = at(i + 1);
    if (letter != 'T' && letter != 't') return false;
    if (at(i + 2) != ']') return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Buffers.

bool any_file_open() {
  for (const open_file_entry& entry : files.open_files)
    if (entry.block != nullptr) return true;
  return false;
}

bool take_buffer(file_control_block& block) {
  if (files.spare_buffer != nullptr) {
    block.file_buffer = files.spare_buffer;
    files.spare_buffer = nullptr;
    return true;
  }
  block.file_buffer = static_cast<char*>(host().allocate(file_buffer_size));
  return block.file_buffer != nullptr;
}

// Called once the block has left the open files.
void give_back_buffer(file_control_block& block) {
  char* buffer = block.file_buffer;
  block.file_buffer = nullptr;
  if (buffer != nullptr && files.spare_buffer == nullptr && any_file_open()) {
    files.spare_buffer = buffer;
    buffer = nullptr;
  }
  if (files.spare_buffer != nullptr && !any_file_open()) {
    host().release(files.spare_buffer);
    files.spare_buffer = nullptr;
  }
  if (buffer != nullptr) host().release(buffer);
}

// Loads the next buffer of an input file: one host read. False when nothing
// more comes, at the end of the data or after a failed load.
bool load_buffer(file_control_block& block, open_file_entry& entry, file_status* failure) {
  block.buffer_offset = 0;
  block.buffer_fill = 0;
  if (entry.load_failed) return false;
  ssize_t got = robust_read(block.host_handle, block.file_buffer, file_buffer_size);
  if (got < 0) {
    entry.load_failed = true;
    if (failure != nullptr) *failure = status_from_errno(errno, failed_step::read);
    return false;
  }
  block.buffer_fill = static_cast<std::uint16_t>(got);
  block.file_position += static_cast<std::uint64_t>(got);
  return got > 0;
}

// How many bytes from the start of text (at most length) read_record stores
// as they are: up to the line's CR, a TAB or a Ctrl-Z, and at most a window
// of 256 (a longer run is taken in several), so that a line of many TABs
// costs no more than a window each. Three searches of the library's own, in
// place of three tests a byte, as the library's search is the faster.
std::size_t plain_run_length(const char* text, std::size_t length) {
  constexpr std::size_t window = 256;
  auto first = [](const char* from, std::size_t count, char byte) {
    const void* found = std::memchr(from, byte, count);
    return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - from)
                            : count;
  };
  std::size_t run = first(text, std::min(length, window), carriage_return);
  run = first(text, run, tab);
  return first(text, run, end_of_text);
}

// The next unread byte, loading the buffer when it is used up; -1 when the
// data has ended.
int peek_byte(file_control_block& block, open_file_entry& entry, file_status* failure) {
  if (block.buffer_offset >= block.buffer_fill && !load_buffer(block, entry, failure)) return -1;
  return static_cast<unsigned char>(block.file_buffer[block.buffer_offset]);
}

// Writes the waiting bytes out. Bytes that the host took leave the buffer
// even when a later part fails, so they are never written twice.
file_status write_out_buffer(file_control_block& block) {
  std::size_t waiting = block.buffer_offset;
  write_outcome outcome = write_all(block.host_handle, block.file_buffer, waiting);
  std::size_t done = outcome.count;
  file_status status = status_ok;
  if (outcome.error != 0)
    status = status_from_errno(outcome.error, failed_step::write);
  else if (done < waiting)
    status = status_disk_full;  // the host took nothing more
  if (done > 0) {
    std::memmove(block.file_buffer, block.file_buffer + done, waiting - done);
    block.buffer_offset = static_cast<std::uint16_t>(waiting - done);
    block.file_position += done;
  }
  return status;
}

// Appends bytes to the buffer, writing it out whenever a byte must go into a
// full buffer. On a failed write the rest is not put.
file_status put_bytes(file_control_block& block, const char* data, std::size_t count) {
  while (count > 0) {
    if (block.buffer_offset == file_buffer_size) {
      file_status status = write_out_buffer(block);
      if (!status.is_success()) return status;
    }
    std::size_t room = file_buffer_size - block.buffer_offset;
    std::size_t taken = count < room ? count : room;
    std::memcpy(block.file_buffer + block.buffer_offset, data, taken);
    block.buffer_offset = static_cast<std::uint16_t>(block.buffer_offset + taken);
    data += taken;
    count -= taken;
  }
  return status_ok;
}

file_status put_byte(file_control_block& block, char c) { return put_bytes(block, &c, 1); }

// Hands the text of a line to put in order, as write_record writes it: runs
// of blanks that end on a tab stop become TAB, unless the text holds a
// quote: quoted text keeps its blanks as they are. The text has no trailing
// blanks.
template <class Put>
void put_compressed(const char* text, std::size_t text_length, Put&& put) {
  static constexpr char tab_byte = tab;
  bool compress = text_length > tab_width &&
                  std::memchr(text, apostrophe, text_length) == nullptr &&
                  std::memchr(text, double_quote, text_length) == nullptr;
  std::size_t position = 0;
  if (compress) {
    for (; text_length - position > tab_width; position += tab_width) {
      const char* group = text + position;
      if (group[6] == ' ' && group[7] == ' ') {
        std::size_t kept = tab_width;
        while (kept > 0 && group[kept - 1] == ' ') --kept;
        put(group, kept);
        put(&tab_byte, 1);
      } else {
        put(group, tab_width);
      }
    }
  }
  put(text + position, text_length - position);
}

// ---------------------------------------------------------------------------
// Opening.

open_file_entry* take_entry(file_control_block& block) {
  for (open_file_entry& entry : files.open_files) {
    if (entry.block == nullptr) {
      entry.block = &block;
      entry.load_failed = false;
      entry.replaces = false;
      entry.failed = false;
      return &entry;
    }
  }
  return nullptr;
}

void register_once() {
  if (files.end_hook_registered) return;
  register_end_hook(close_all_text_files);
  files.end_hook_registered = true;
}

// True when the directory cache vouches that the name in the current
// directory is a regular file: read as one when the directory was, and no
// name of it changed since (the change signal is raised as the kernel queues
// the event, so a change made before the open is known when it returns).
bool index_vouches_for_file(const char* host_name) {
  return directory_name_standing(host_name) == entry_standing::regular;
}

// Opens the ticket without blocking and checks that it is a regular file,
// then loads the first buffer, whose first four bytes may be a header. The
// check is the index's word when it vouches for the name, an fstat of the
// open file otherwise.
file_status open_for_input(file_control_block& block, const char* host_name,
                           open_file_entry& entry) {
  int fd = robust_open(host_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return status_from_errno(errno, failed_step::open_input);

  if (!index_vouches_for_file(host_name)) {
    struct stat info {};
    if (robust_fstat(fd, &info) != 0) {
      file_status status = status_from_errno(errno, failed_step::open_input);
      discard_descriptor(fd);
      return status;
    }
    // A name that has become a FIFO, a device or a directory is not read:
    // the host refuses it, as it refuses a directory.
    if (!S_ISREG(info.st_mode)) {
      discard_descriptor(fd);
      return status_refused;
    }
  }

  ssize_t got = robust_read(fd, block.file_buffer, file_buffer_size);
  if (got < 0) {
    file_status status = status_from_errno(errno, failed_step::first_read);
    discard_descriptor(fd);
    return status;
  }
  record_header header = header_of(
      std::string_view(block.file_buffer, static_cast<std::size_t>(got)), block.record_length);
  if (header == record_header::does_not_fit) {
    discard_descriptor(fd);
    return status_bad_name;
  }
  std::uint16_t start = header == record_header::fits ? record_header_length : 0;

  block.host_handle = fd;
  block.buffer_fill = static_cast<std::uint16_t>(got);
  block.buffer_offset = start;
  block.file_position = static_cast<std::uint64_t>(got);
  entry.load_failed = false;
  return status_ok;
}

// The output file's host file: a hidden file that replaces the named one at
// the close, or the named file itself.
file_status open_for_output(file_control_block& block, const char* host_name,
                            open_file_entry& entry) {
  output_file file;
  file_status status = open_output_file(host_name, file);
  if (!status.is_success()) return status;
  block.host_handle = file.fd;
  block.file_position = 0;
  block.buffer_offset = 0;
  block.buffer_fill = 0;
  block.pending_line_end = 0;
  entry.replaces = file.replaces;
  entry.failed = false;
  return status_ok;
}

}  // namespace

file_status open_text_file(file_control_block& block, int mode) {
  if (block.open_mode != open_mode_value::closed) {
    return set_status(block, status_already_open);
  }
  char host_name[host_name_size];
  if (!take_file_name(block, host_name)) {
    return set_status(block, status_bad_name);
  }
  if (!take_buffer(block)) {
    return set_status(block, status_no_memory);
  }
  open_file_entry* entry = take_entry(block);
  if (entry == nullptr) {
    give_back_buffer(block);
    return set_status(block, status_refused);  // too many open files
  }
  register_once();

  file_status status = mode == mode_output ? open_for_output(block, host_name, *entry)
                                           : open_for_input(block, host_name, *entry);
  if (!status.is_success()) {
    entry->block = nullptr;
    give_back_buffer(block);
    block.host_handle = -1;
    return set_status(block, status);
  }
  block.open_mode = mode == mode_output ? open_mode_value::output : open_mode_value::input;
  return set_status(block, status_ok);
}

file_status read_record(file_control_block& block) {
  open_file_entry* entry = block.open_mode == open_mode_value::input ? find_entry(block) : nullptr;
  if (entry == nullptr) {
    return set_status(block, status_not_input);
  }

  file_status failure = status_ok;
  int next = peek_byte(block, *entry, &failure);
  if (next < 0 || ends_data(static_cast<char>(next))) {
    if (!failure.is_success()) return set_status(block, failure);
    if (block.file_status == status_end_of_file || block.file_status == status_end_again)
      return set_status(block, status_end_again);
    return set_status(block, status_end_of_file);
  }

  // A load that fails inside a line ends the line like the end of the data;
  // the next read then finds the file at its end.
  std::size_t stored = 0;
  const std::size_t record_length = block.record_length;
  while (next >= 0 && !ends_data(static_cast<char>(next))) {
    char c = static_cast<char>(next);
    if (ends_line(c)) {
      ++block.buffer_offset;
      int after = peek_byte(block, *entry, nullptr);
      if (after >= 0 && joins_line_end(static_cast<char>(after))) ++block.buffer_offset;
      break;
    }
    if (c == tab) {
      ++block.buffer_offset;
      std::size_t blanks = column_after_tab(stored) - stored;
      while (blanks-- > 0 && stored < record_length) block.record_area[stored++] = ' ';
    } else {
      // A run of plain bytes in the loaded buffer is taken at once; bytes
      // past the record's end are skipped.
      const char* run = block.file_buffer + block.buffer_offset;
      std::size_t available = block.buffer_fill - block.buffer_offset;
      std::size_t length = plain_run_length(run, available);
      std::size_t taken = std::min(length, record_length - stored);
      std::memcpy(block.record_area + stored, run, taken);
      stored += taken;
      block.buffer_offset = static_cast<std::uint16_t>(block.buffer_offset + length);
    }
    next = peek_byte(block, *entry, nullptr);
  }
  std::memset(block.record_area + stored, ' ', record_length - stored);
  return set_status(block, status_ok);
}

file_status write_record(file_control_block& block, std::uint16_t length) {
  if (block.open_mode != open_mode_value::closed &&
      (length < block.min_record_length || length > block.record_length)) {
    if (open_file_entry* entry = find_entry(block)) entry->failed = true;
    return set_status(block, status_bad_length);
  }
  if (block.open_mode != open_mode_value::output) {
    return set_status(block, status_not_output);
  }

  open_file_entry* entry = find_entry(block);
  const char* text = block.record_area;
  std::size_t text_length = length;
  while (text_length > 0 && text[text_length - 1] == ' ') --text_length;

  // The LF that ends the line before, the text and CR. A line that fits in
  // the buffer's room is put there directly, a group at a time; otherwise
  // through put_bytes, which writes the buffer out as it fills (the direct
  // way spares each group put_bytes' test for a full buffer).
  std::size_t room = file_buffer_size - block.buffer_offset;
  if (room >= text_length + 2) {
    char* out = block.file_buffer + block.buffer_offset;
    std::size_t size = 0;
    if (block.pending_line_end != 0) out[size++] = line_feed;
    put_compressed(text, text_length, [&](const char* bytes, std::size_t count) {
      if (count == tab_width)
        std::memcpy(out + size, bytes, tab_width);  // a whole group, copied inline
      else
        std::memcpy(out + size, bytes, count);
      size += count;
    });
    out[size++] = carriage_return;
    block.buffer_offset = static_cast<std::uint16_t>(block.buffer_offset + size);
  } else {
    file_status status = status_ok;
    if (block.pending_line_end != 0) status = put_byte(block, line_feed);
    put_compressed(text, text_length, [&](const char* bytes, std::size_t count) {
      if (status.is_success()) status = put_bytes(block, bytes, count);
    });
    if (status.is_success()) status = put_byte(block, carriage_return);
    if (!status.is_success()) {
      if (entry != nullptr) entry->failed = true;
      return set_status(block, status);
    }
  }
  block.pending_line_end = carriage_return;
  return set_status(block, status_ok);
}

file_status close_text_file(file_control_block& block) {
  if (block.open_mode == open_mode_value::closed) {
    return set_status(block, status_not_open);
  }
  open_file_entry* entry = find_entry(block);
  file_status status = status_ok;
  if (block.open_mode == open_mode_value::output) {
    status = put_byte(block, end_of_text);
    if (status.is_success() && block.buffer_offset > 0) status = write_out_buffer(block);
    // Kept only when this and every earlier operation on the file succeeded.
    output_file file{block.host_handle, entry != nullptr && entry->replaces};
    bool keep = status.is_success() && entry != nullptr && !entry->failed;
    file_status closed = close_output_file(file, keep);
    if (status.is_success()) status = closed;
  } else if (host().close(block.host_handle) != 0) {  // not retried: the descriptor is gone
    status = status_from_errno(errno, failed_step::close);
  }

  if (entry != nullptr) entry->block = nullptr;
  give_back_buffer(block);
  block.host_handle = -1;
  block.open_mode = open_mode_value::closed;
  return set_status(block, status);
}

const char* whole_file_loaded(const file_control_block& block, std::size_t* length) {
  if (block.open_mode != open_mode_value::input || block.file_buffer == nullptr ||
      block.file_position != block.buffer_fill || block.buffer_fill >= file_buffer_size)
    return nullptr;
  *length = block.buffer_fill;
  return block.file_buffer;
}

void close_all_text_files() {
  // A file still open here belongs to a run that did not complete: one
  // that was to replace another is dropped, and the other stays as it was.
  for (open_file_entry& entry : files.open_files) {
    if (entry.block == nullptr) continue;
    entry.failed = true;
    close_text_file(*entry.block);
  }
}

void reset_text_files() {
  if (files.spare_buffer != nullptr) host().release(files.spare_buffer);
  files = text_file_parts{};
  io_exception = 0;
}

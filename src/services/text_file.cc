// Fixed-length records over text files: file names, open, read, write and
// close, with one 4096-byte buffer per open file. Host reads and writes move
// whole buffers; records are taken from and put into the buffer.
#include "text_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "control_bytes.h"
#include "directory_index.h"
#include "directory_search.h"
#include "host_calls.h"
#include "host_status.h"
#include "run_control.h"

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

// Header of a text file that records its own format: a letter, Ctrl-Z and
// the record length, 16 bits little-endian.
constexpr std::size_t header_length = 4;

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

// The hidden file of an output file that replaces its name at the close:
// ".NAME." and a random suffix, in the named file's directory, so that no
// search for ticket or archive names ever reports it. Plain static storage,
// so that a signal handler can remove it with nothing but unlink.
constexpr std::size_t hidden_suffix_length = 6;
constexpr std::size_t hidden_name_size = host_name_size + 2 + hidden_suffix_length;
char hidden_path[hidden_name_size];
char replaced_path[host_name_size];
volatile sig_atomic_t hidden_file_exists = 0;

open_file_entry open_files[max_open_text_files] = {};
bool end_hook_registered = false;

file_status set_status(file_control_block& block, file_status status) {
  block.file_status = status;
  io_exception = status.is_success()
                     ? 0
                     : static_cast<std::uint16_t>(static_cast<unsigned char>(status.code[0]) |
                                                  static_cast<unsigned char>(status.code[1]) << 8);
  return status;
}

open_file_entry* find_entry(const file_control_block& block) {
  for (open_file_entry& entry : open_files)
    if (entry.block == &block) return &entry;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Host calls with EINTR retried.

int robust_open(const char* path, int flags, mode_t mode) {
  return retry_on_interrupt([&] { return host().open(path, flags, mode); });
}

ssize_t robust_read(int fd, void* buffer, std::size_t count) {
  return retry_on_interrupt([&] { return host().read(fd, buffer, count); });
}

int robust_fstat(int fd, struct stat* result) {
  return retry_on_interrupt([&] { return host().fstat(fd, result); });
}

int robust_stat(const char* path, struct stat* result) {
  return retry_on_interrupt([&] { return host().stat(path, result); });
}

int robust_lstat(const char* path, struct stat* result) {
  return retry_on_interrupt([&] { return host().lstat(path, result); });
}

int robust_fcntl(int fd, int command, int argument) {
  return retry_on_interrupt([&] { return host().fcntl(fd, command, argument); });
}

// Closes a descriptor whose close result does not matter (an open that
// failed after the host open, a file only looked at).
void discard_descriptor(int fd) {
  int result = host().close(fd);
  (void)result;  // nothing was written through it
}

// ---------------------------------------------------------------------------
// File names: "BASE.EXT" with an optional directory ending in a backslash,
// an optional drive and an optional "[letter]" suffix.

bool is_name_character(unsigned char c) {
  if (c < 0x21 || c > 0x7F) return false;
  switch (c) {
    case ':':
    case ';':
    case ',':
    case '=':
    case '+':
    case '/':
    case '"':
    case '[':
    case ']':
    case '<':
    case '>':
    case '|':
      return false;
    default:
      return true;
  }
}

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

bool take_buffer(file_control_block& block) {
  block.file_buffer = static_cast<char*>(host().allocate(file_buffer_size));
  return block.file_buffer != nullptr;
}

void give_back_buffer(file_control_block& block) {
  if (block.file_buffer != nullptr) host().release(block.file_buffer);
  block.file_buffer = nullptr;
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
    if (failure != nullptr) *failure = status_from_errno(errno, host_call::read);
    return false;
  }
  block.buffer_fill = static_cast<std::uint16_t>(got);
  block.file_position += static_cast<std::uint64_t>(got);
  return got > 0;
}

// A byte that read_record stores as it is: anything but CR, TAB and Ctrl-Z.
bool plain_byte(char c) { return !ends_line(c) && c != tab && !ends_data(c); }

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
    status = status_from_errno(outcome.error, host_call::write);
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

// ---------------------------------------------------------------------------
// Opening.

open_file_entry* take_entry(file_control_block& block) {
  for (open_file_entry& entry : open_files) {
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
  if (end_hook_registered) return;
  register_end_hook(close_all_text_files);
  end_hook_registered = true;
}

// True when the directory index vouches that the name in the current
// directory is a regular file: read as one when the directory was, and no
// name of it changed since (the change signal is raised as the kernel queues
// the event, so a change made before the open is known when it returns).
bool index_vouches_for_file(const char* host_name) {
  index_entry entry;
  return make_index_entry(host_name, std::strlen(host_name), entry) &&
         directory_entry_standing(entry) == entry_standing::regular;
}

// Opens the ticket without blocking and checks that it is a regular file,
// then loads the first buffer, whose first four bytes may be a header. The
// check is the index's word when it vouches for the name, an fstat of the
// open file otherwise.
file_status open_for_input(file_control_block& block, const char* host_name,
                           open_file_entry& entry) {
  int fd = robust_open(host_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return status_from_errno(errno, host_call::open_input);

  if (!index_vouches_for_file(host_name)) {
    struct stat info {};
    if (robust_fstat(fd, &info) != 0) {
      file_status status = status_from_errno(errno, host_call::open_input);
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
    file_status status = status_from_errno(errno, host_call::first_read);
    discard_descriptor(fd);
    return status;
  }
  std::uint16_t start = 0;
  if (got >= static_cast<ssize_t>(header_length) && block.file_buffer[1] == end_of_text) {
    unsigned char letter = static_cast<unsigned char>(block.file_buffer[0]) | 0x60;
    unsigned length = static_cast<unsigned char>(block.file_buffer[2]) |
                      static_cast<unsigned>(static_cast<unsigned char>(block.file_buffer[3])) << 8;
    if (letter != 't' || length != block.record_length) {
      discard_descriptor(fd);
      return status_bad_name;
    }
    start = header_length;
  }

  block.host_handle = fd;
  block.buffer_fill = static_cast<std::uint16_t>(got);
  block.buffer_offset = start;
  block.file_position = static_cast<std::uint64_t>(got);
  entry.load_failed = false;
  return status_ok;
}

// True when the regular file begins with an upper-case letter and Ctrl-Z:
// such a file is not replaced. A file that cannot be opened for reading is
// not looked at; its open for writing decides.
bool is_protected(const char* host_name, file_status* failure) {
  int fd = robust_open(host_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char first[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof first) {
    ssize_t n = robust_read(fd, first + got, sizeof first - got);
    if (n < 0) {
      *failure = status_from_errno(errno, host_call::read);
      discard_descriptor(fd);
      return true;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  discard_descriptor(fd);
  if (got == sizeof first && first[0] >= 'A' && first[0] <= 'Z' && first[1] == end_of_text) {
    *failure = status_protected;
    return true;
  }
  return false;
}

// The checks made on an existing file before anything is written: a
// directory, a protected file and a file without a write bit are refused.
file_status check_existing_for_output(const char* host_name, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return status_not_writable;
  // The first two bytes are looked at before whether the file can be
  // written: a protected file says so even when it is read-only too.
  if (S_ISREG(info.st_mode)) {
    file_status failure = status_ok;
    if (is_protected(host_name, &failure)) return failure;
  }
  // No write bit at all: read-only for this program, whoever runs it.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return status_not_writable;
  return status_ok;
}

// Opens an existing file for writing and cuts it to length 0 in place. A
// FIFO or socket is opened without blocking, so one without a reader fails.
file_status open_existing_for_output(const char* host_name, const struct stat& info, int* fd) {
  file_status status = check_existing_for_output(host_name, info);
  if (!status.is_success()) return status;
  *fd = robust_open(host_name, O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0);
  if (*fd < 0) return status_from_errno(errno, host_call::open_output);
  return status_ok;
}

// Keeps the ending signals away while the hidden file comes into being or
// goes, so that hidden_file_exists always says whether there is one.
class ending_signals_held {
 public:
  ending_signals_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~ending_signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  ending_signals_held(const ending_signals_held&) = delete;
  ending_signals_held& operator=(const ending_signals_held&) = delete;

 private:
  sigset_t previous_;
};

void make_hidden_suffix(char* suffix) {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[hidden_suffix_length];
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet: the clock and the process number still differ from
    // run to run, and the exclusive create catches what they do not.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                             (static_cast<unsigned long long>(getpid()) << 40);
    for (unsigned char& byte : random) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (std::size_t i = 0; i < hidden_suffix_length; ++i)
    suffix[i] = letters[random[i] % (sizeof letters - 1)];
}

// Creates the hidden file next to host_name, exclusively, with 0666 less the
// umask. -1 with errno set when the directory refuses it.
int create_hidden_file(const char* host_name) {
  const char* slash = std::strrchr(host_name, '/');
  std::size_t directory_length =
      slash != nullptr ? static_cast<std::size_t>(slash - host_name) + 1 : 0;
  const char* base = host_name + directory_length;
  std::size_t base_length = std::strlen(base);
  constexpr int max_attempts = 100;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    char path[hidden_name_size];
    std::size_t length = 0;
    std::memcpy(path, host_name, directory_length);
    length += directory_length;
    path[length++] = '.';
    std::memcpy(path + length, base, base_length);
    length += base_length;
    path[length++] = '.';
    make_hidden_suffix(path + length);
    length += hidden_suffix_length;
    path[length] = '\0';

    ending_signals_held held;
    std::memcpy(hidden_path, path, length + 1);
    std::memcpy(replaced_path, host_name, std::strlen(host_name) + 1);
    int fd = robust_open(hidden_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      hidden_file_exists = 1;
      directory_index_stand_in(hidden_path, replaced_path);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Removes the hidden file, if there is one; the named file stays as it was.
void remove_hidden_file() {
  ending_signals_held held;
  if (hidden_file_exists == 0) return;
  hidden_file_exists = 0;
  directory_index_stand_in(nullptr, nullptr);
  (void)host().unlink(hidden_path);  // nothing more can be done about a failure
}

// Puts the finished hidden file in place of the named one, in one step: a
// reader sees the old file or the new one, whole.
file_status replace_named_file() {
  ending_signals_held held;
  directory_index_stand_in(nullptr, nullptr);
  if (host().rename(hidden_path, replaced_path) != 0) {
    file_status status = status_from_errno(errno, host_call::close);
    hidden_file_exists = 0;
    (void)host().unlink(hidden_path);
    return status;
  }
  hidden_file_exists = 0;
  return status_ok;
}

// The hidden file takes the permission bits of the file it replaces, and
// when the run may, its owner and group; false when the host refuses.
bool take_over_attributes(int fd, const struct stat& info) {
  if (host().fchmod(fd, info.st_mode & 07777) != 0) return false;
  if (geteuid() == 0 && (info.st_uid != geteuid() || info.st_gid != getegid()))
    return host().fchown(fd, info.st_uid, info.st_gid) == 0;
  return true;
}

// An existing regular file with one name: checked as for writing in place,
// then written under the hidden name. A directory that refuses the hidden
// file for lack of permission has it written in place after all; a hidden
// file that cannot take over the old file's attributes too.
file_status open_for_replacement(const char* host_name, const struct stat& info, int* fd,
                                 bool* replaces) {
  file_status status = check_existing_for_output(host_name, info);
  if (!status.is_success()) return status;
  // Opened without the cut: only whether it can be written is asked here.
  int existing = robust_open(host_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (existing < 0) return status_from_errno(errno, host_call::open_output);

  int hidden = create_hidden_file(host_name);
  if (hidden >= 0 && !take_over_attributes(hidden, info)) {
    discard_descriptor(hidden);
    remove_hidden_file();
    hidden = -1;
    errno = EPERM;
  }
  if (hidden >= 0) {
    discard_descriptor(existing);
    *fd = hidden;
    *replaces = true;
    return status_ok;
  }
  if (errno != EACCES && errno != EPERM) {
    status = status_from_errno(errno, host_call::create);
    discard_descriptor(existing);
    return status;
  }
  if (retry_on_interrupt([&] { return host().ftruncate(existing, 0); }) != 0) {
    status = status_from_errno(errno, host_call::open_output);
    discard_descriptor(existing);
    return status;
  }
  *fd = existing;
  return status_ok;
}

// Once open, a FIFO or device takes blocking writes: O_NONBLOCK served only
// to make an open without a reader fail instead of wait. False with errno set
// when the host refuses.
bool takes_blocking_writes(int fd) {
  struct stat info {};
  if (robust_fstat(fd, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) return true;
  int flags = robust_fcntl(fd, F_GETFL, 0);
  return flags >= 0 && robust_fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Creates the file through a symbolic link that points at nothing, in place
// as the link says. The open does not cut: a file that appeared meanwhile is
// checked first.
file_status create_through_link(const char* host_name, int* fd) {
  struct stat info {};
  *fd = robust_open(host_name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (*fd < 0) return status_from_errno(errno, host_call::create);
  if (robust_fstat(*fd, &info) != 0) {
    file_status status = status_from_errno(errno, host_call::create);
    discard_descriptor(*fd);
    *fd = -1;
    return status;
  }
  if (S_ISREG(info.st_mode) && info.st_size == 0) return status_ok;
  discard_descriptor(*fd);
  *fd = -1;
  if (robust_stat(host_name, &info) != 0) return status_from_errno(errno, host_call::create);
  return open_existing_for_output(host_name, info, fd);
}

// The listing is written under a hidden name and renamed over the named
// file at a close where every operation succeeded, so the named file is
// replaced whole or not at all. A symbolic link, a file with more than one
// name, and anything but a regular file are written in place: a rename
// would break what they were set up for.
file_status open_for_output(file_control_block& block, const char* host_name,
                            open_file_entry& entry) {
  int fd = -1;
  bool replaces = false;
  struct stat link_info {};
  bool named_by_link = robust_lstat(host_name, &link_info) == 0 && S_ISLNK(link_info.st_mode);
  // One hidden file at a time; a second output file is written in place.
  bool may_replace = !named_by_link && hidden_file_exists == 0;
  struct stat info {};
  file_status status = status_ok;
  if (robust_stat(host_name, &info) == 0) {
    if (may_replace && S_ISREG(info.st_mode) && info.st_nlink == 1)
      status = open_for_replacement(host_name, info, &fd, &replaces);
    else
      status = open_existing_for_output(host_name, info, &fd);
  } else if (errno != ENOENT) {
    status = status_from_errno(errno, host_call::create);
  } else if (!may_replace) {
    status = create_through_link(host_name, &fd);
  } else {
    // Not there: the hidden file gets 0666 less the umask, as the named
    // file would.
    fd = create_hidden_file(host_name);
    if (fd < 0) return status_from_errno(errno, host_call::create);
    replaces = true;
  }
  if (!status.is_success()) return status;

  if (!takes_blocking_writes(fd)) {
    status = status_from_errno(errno, host_call::open_output);
    discard_descriptor(fd);
    if (replaces) remove_hidden_file();
    return status;
  }

  block.host_handle = fd;
  block.file_position = 0;
  block.buffer_offset = 0;
  block.buffer_fill = 0;
  block.pending_line_end = 0;
  entry.replaces = replaces;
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
      std::size_t length = 1;
      while (length < available && plain_byte(run[length])) ++length;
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

  file_status status = status_ok;
  if (block.pending_line_end != 0) status = put_byte(block, line_feed);
  open_file_entry* entry = find_entry(block);

  const char* text = block.record_area;
  std::size_t text_length = length;
  while (text_length > 0 && text[text_length - 1] == ' ') --text_length;

  // Runs of blanks that end on a tab stop become TAB, unless the text holds
  // a quote: quoted text keeps its blanks as they are.
  bool compress = text_length > tab_width &&
                  std::memchr(text, apostrophe, text_length) == nullptr &&
                  std::memchr(text, double_quote, text_length) == nullptr;
  std::size_t position = 0;
  if (compress) {
    while (status.is_success() && text_length - position > tab_width) {
      const char* group = text + position;
      if (group[6] == ' ' && group[7] == ' ') {
        std::size_t kept = tab_width;
        while (kept > 0 && group[kept - 1] == ' ') --kept;
        status = put_bytes(block, group, kept);
        if (status.is_success()) status = put_byte(block, tab);
      } else {
        status = put_bytes(block, group, tab_width);
      }
      position += tab_width;
    }
  }
  if (status.is_success()) status = put_bytes(block, text + position, text_length - position);
  if (status.is_success()) status = put_byte(block, carriage_return);
  if (!status.is_success()) {
    if (entry != nullptr) entry->failed = true;
    return set_status(block, status);
  }
  block.pending_line_end = carriage_return;
  return set_status(block, status_ok);
}

file_status close_text_file(file_control_block& block) {
  if (block.open_mode == open_mode_value::closed) {
    return set_status(block, status_not_open);
  }
  open_file_entry* entry = find_entry(block);
  bool replaces = entry != nullptr && entry->replaces;
  bool failed_before = entry != nullptr && entry->failed;
  file_status status = status_ok;
  if (block.open_mode == open_mode_value::output) {
    status = put_byte(block, end_of_text);
    if (status.is_success() && block.buffer_offset > 0) status = write_out_buffer(block);
    // A file that is to replace another reaches the disk before the rename.
    if (replaces && status.is_success() && host().fdatasync(block.host_handle) != 0)
      status = status_from_errno(errno, host_call::write);
  }
  // Not retried: the descriptor is released whatever close reports.
  if (host().close(block.host_handle) != 0 && status.is_success())
    status = status_from_errno(errno, host_call::close);
  if (replaces) {
    if (status.is_success() && !failed_before)
      status = replace_named_file();
    else
      remove_hidden_file();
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
  for (open_file_entry& entry : open_files) {
    if (entry.block == nullptr) continue;
    entry.failed = true;
    close_text_file(*entry.block);
  }
}

void discard_unfinished_output() {
  if (hidden_file_exists == 0) return;
  hidden_file_exists = 0;
  (void)host().unlink(hidden_path);  // a plain system call: safe in a signal handler
}

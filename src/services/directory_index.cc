// The index of the current directory's DOS names and the change signal that
// keeps it exact.
//
// Bound: in a quiet directory the run costs O(N) directory reads (one scan);
// each change made during the run (a create, delete or rename in the
// directory) costs one rebuild at the next lookup. The change signal is an
// inotify watch on the directory that raises SIGIO when events wait, so a
// lookup in a quiet directory makes no system call; where the signal cannot
// be had, the watch is drained with a non-blocking read before every lookup.
// When inotify cannot be had, the directory's ctime and mtime
// are compared to the ones seen at the scan, to the nanosecond; while the
// recorded ctime is not before the coarse clock at the scan's start a later
// change could carry the same time stamp, so the index then counts as
// unverified and the next lookup reads the directory again.
#include "directory_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

#include "directory_search.h"
#include "host_calls.h"
#include "host_status.h"
#include "text_file.h"

namespace {

using name_slot = std::array<char, name_slot_size>;

// Only the events that change which names the directory holds. An event that
// can come from a child (a time or mode change, an open) would make the
// kernel report every access to every ticket to the watch, which cost the
// run a few percent; so a mode change of the directory itself made during
// the run goes unseen, and the names read before it keep serving.
constexpr unsigned watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t event_buffer_size = 4096;

struct directory_index {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec ctime {};
  struct timespec mtime {};
  struct timespec scan_start {};  // coarse clock just before the scan's stat
  int watch_fd = -1;              // inotify descriptor; -1 when falling back
  std::uint32_t generation = 0;
  std::vector<name_slot> names;                    // directory order
  std::vector<std::array<char, key_length>> keys;  // each name's key, upper case
  std::vector<std::uint32_t> next_same;            // next entry with the same key
  std::vector<std::uint32_t> slots;                // hash: entry + 1, 0 when empty
};

directory_index the_index;

// Which bytes may stand in a DOS name: 21h to 7Eh but for the separators
// and the dot; the wildcards only in a pattern.
enum : unsigned char { not_a_name_byte = 0, name_byte = 1, wildcard_byte = 2 };

constexpr std::array<unsigned char, 256> make_name_byte_table() {
  std::array<unsigned char, 256> table{};
  for (int c = 0x21; c <= 0x7E; ++c) table[c] = name_byte;
  for (char c : "\"+,/:;<=>[\\]|.") table[static_cast<unsigned char>(c)] = not_a_name_byte;
  table['*'] = wildcard_byte;
  table['?'] = wildcard_byte;
  return table;
}

constexpr std::array<unsigned char, 256> name_byte_table = make_name_byte_table();

bool name_character(char c, bool wildcards) {
  unsigned char kind = name_byte_table[static_cast<unsigned char>(c)];
  return kind == name_byte || (kind == wildcard_byte && wildcards);
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Puts one part (base or extension) into key[0, width).
void fill_part(const char* text, std::size_t length, std::size_t width, char* key) {
  std::size_t i = 0;
  for (; i < length; ++i) {
    if (text[i] == '*') break;
    key[i] = upper(text[i]);
  }
  char fill = (i < length) ? '?' : ' ';
  for (; i < width; ++i) key[i] = fill;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool time_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The current directory's status: 0, or the search's return code when it
// cannot be had. A directory removed under the process can still be stat'ed
// through its descriptor, but it holds no names any more.
std::int16_t stat_current_directory(struct stat& here) {
  if (retry_on_interrupt([&] { return host().stat(".", &here); }) != 0)
    return search_code_from_errno(errno);
  return here.st_nlink == 0 ? search_path_not_found : 0;
}

std::uint32_t key_hash(const char* key) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < key_length; ++i) {
    hash ^= static_cast<unsigned char>(key[i]);
    hash *= 16777619u;
  }
  return hash;
}

const char* key_of_entry(std::uint32_t entry) { return the_index.keys[entry].data(); }

void drop_watch() {
  if (the_index.watch_fd >= 0) (void)host().close(the_index.watch_fd);  // nothing to do on failure
  the_index.watch_fd = -1;
}

void clear_names() {
  the_index.valid = false;
  the_index.names.clear();
  the_index.keys.clear();
  the_index.next_same.clear();
  the_index.slots.clear();
}

void invalidate() {
  clear_names();
  drop_watch();
}

// Reads every pending inotify event; true when one of them may have changed
// the names the directory holds. A failing read drops the watch and counts
// as a change.
bool watch_reports_change() {
  alignas(struct inotify_event) char buffer[event_buffer_size];
  bool changed = false;
  bool watch_ended = false;
  for (;;) {
    ssize_t got =
        retry_on_interrupt([&] { return host().read(the_index.watch_fd, buffer, sizeof buffer); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    if (got <= 0) {
      drop_watch();
      return true;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      changed = true;
      // The directory itself has gone or moved: this watch is done.
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) watch_ended = true;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
    if (watch_ended) {
      drop_watch();
      return true;
    }
  }
}

bool index_is_current(const struct stat& here) {
  if (!the_index.valid || here.st_dev != the_index.device || here.st_ino != the_index.inode)
    return false;
  if (the_index.watch_fd >= 0) return !watch_reports_change();
  return same_time(here.st_ctim, the_index.ctime) && same_time(here.st_mtim, the_index.mtime) &&
         time_before(the_index.ctime, the_index.scan_start);
}

// Set by SIGIO when the watch has events waiting. While the watch signals,
// a quiet directory costs no system call per lookup; the kernel raises the
// signal as it queues the event, so a change made by this process itself is
// seen before the call that made it returns.
volatile std::sig_atomic_t watch_signalled = 0;
bool watch_signals = false;

extern "C" void note_watch_event(int) { watch_signalled = 1; }

bool catch_watch_signal() {
  // A SIGIO blocked by whoever started the run would never arrive: then the
  // watch is read before every lookup instead.
  sigset_t blocked;
  if (host().sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGIO) == 1)
    return false;
  static bool installed = false;
  if (installed) return true;
  struct sigaction action {};
  action.sa_handler = note_watch_event;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  installed = host().sigaction(SIGIO, &action, nullptr) == 0;
  return installed;
}

// Asks the kernel to raise SIGIO for this process when the watch has events.
bool make_watch_signal(int fd) {
  if (!catch_watch_signal()) return false;
  if (host().fcntl(fd, F_SETOWN, static_cast<int>(host().getpid())) != 0) return false;
  int flags = host().fcntl(fd, F_GETFL, 0);
  return flags >= 0 && host().fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

void open_watch() {
  int fd = host().inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  if (host().inotify_add_watch(fd, ".", watch_mask) < 0) {
    (void)host().close(fd);  // the fallback takes over
    return;
  }
  the_index.watch_fd = fd;
  watch_signalled = 0;
  watch_signals = make_watch_signal(fd);
}

struct directory_closer {
  DIR* directory;
  ~directory_closer() {
    if (directory != nullptr) (void)host().closedir(directory);  // read-only: nothing lost
  }
};

void build_hash() {
  std::uint32_t count = static_cast<std::uint32_t>(the_index.names.size());
  std::size_t capacity = 16;
  while (capacity < static_cast<std::size_t>(count) + count / 3 + 1) capacity *= 2;
  the_index.slots.assign(capacity, 0);
  the_index.next_same.assign(count, no_entry);
  std::size_t mask = capacity - 1;
  // From the last entry to the first, so each key's chain ends up in
  // directory order with the first entry in the slot.
  for (std::uint32_t entry = count; entry-- > 0;) {
    const char* key = key_of_entry(entry);
    std::size_t at = key_hash(key) & mask;
    for (;;) {
      std::uint32_t slot = the_index.slots[at];
      if (slot == 0) break;
      if (std::memcmp(key, key_of_entry(slot - 1), key_length) == 0) break;
      at = (at + 1) & mask;
    }
    if (the_index.slots[at] != 0) the_index.next_same[entry] = the_index.slots[at] - 1;
    the_index.slots[at] = entry + 1;
  }
}

// Puts name into the index at position when it is of DOS form. May throw
// std::bad_alloc.
void add_name(const char* name, std::size_t position) {
  std::size_t length = std::strlen(name);
  name_key key;
  if (length > longest_dos_name || !make_name_key(name, length, false, key)) return;
  name_slot slot{};
  std::memcpy(slot.data(), name, length);
  the_index.names.insert(the_index.names.begin() + static_cast<std::ptrdiff_t>(position), slot);
  std::array<char, key_length> stored;
  std::memcpy(stored.data(), key, key_length);
  the_index.keys.insert(the_index.keys.begin() + static_cast<std::ptrdiff_t>(position), stored);
}

// Scans the directory into the index and sets up the change signal first,
// so that a change made while the scan runs is seen at the next lookup.
std::int16_t rebuild() {
  dev_t watched_device = the_index.device;
  ino_t watched_inode = the_index.inode;
  clear_names();
  if (host().clock_gettime(CLOCK_REALTIME_COARSE, &the_index.scan_start) != 0)
    the_index.scan_start = {};  // no clock: the scan counts as unverified
  struct stat here;
  if (std::int16_t code = stat_current_directory(here); code != 0) {
    drop_watch();
    return code;
  }
  // A watch on this same directory goes on serving: its events since the
  // last drain are all still queued. Setting up a new one costs far more
  // than a lookup.
  if (the_index.watch_fd >= 0 && (here.st_dev != watched_device || here.st_ino != watched_inode))
    drop_watch();
  if (the_index.watch_fd < 0) open_watch();

  try {
    directory_closer closer{host().opendir(".")};
    if (closer.directory == nullptr) {
      int error = errno;
      invalidate();
      return search_code_from_errno(error);
    }
    // The hidden file of a listing being written stands where the listing
    // would be if it were written in place: under its name, at the place
    // the new file has in the directory, unless the old one is there.
    std::size_t stand_in_position = SIZE_MAX;
    bool named_file_seen = false;
    for (;;) {
      errno = 0;
      struct dirent* entry = host().readdir(closer.directory);
      if (entry == nullptr) {
        if (errno != 0) {
          int error = errno;
          invalidate();
          return search_code_from_errno(error);
        }
        break;
      }
      if (output_stood_in_for(entry->d_name) != nullptr) {
        stand_in_position = the_index.names.size();
        continue;
      }
      if (output_stand_in(entry->d_name) != entry->d_name) named_file_seen = true;
      add_name(entry->d_name, the_index.names.size());
    }
    if (stand_in_position != SIZE_MAX && !named_file_seen)
      if (const char* named = output_stood_in_for_any()) add_name(named, stand_in_position);
    build_hash();
  } catch (const std::bad_alloc&) {
    invalidate();
    return search_insufficient_memory;
  }
  the_index.device = here.st_dev;
  the_index.inode = here.st_ino;
  the_index.ctime = here.st_ctim;
  the_index.mtime = here.st_mtim;
  the_index.valid = true;
  ++the_index.generation;
  return 0;
}

}  // namespace

bool make_name_key(const char* text, std::size_t length, bool wildcards, name_key& key) {
  const char* dot = static_cast<const char*>(std::memchr(text, '.', length));
  std::size_t base_length = dot != nullptr ? static_cast<std::size_t>(dot - text) : length;
  std::size_t extension_length = dot != nullptr ? length - base_length - 1 : 0;
  if (base_length < 1 || base_length > 8 || extension_length > 3) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (text + i != dot && !name_character(text[i], wildcards)) return false;
  fill_part(text, base_length, 8, key);
  fill_part(dot != nullptr ? dot + 1 : text, extension_length, 3, key + 8);
  return true;
}

bool key_matches(const name_key& pattern, const char* name) {
  for (std::size_t i = 0; i < key_length; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  return true;
}

std::int16_t refresh_directory_index() {
  // With the watch in place nothing but its events can make the index stale:
  // the directory's own removal, move or change of mode is an event too.
  if (the_index.valid && the_index.watch_fd >= 0) {
    if (watch_signals && watch_signalled == 0) return 0;
    watch_signalled = 0;
    if (!watch_reports_change()) return 0;
    the_index.valid = false;  // the events are taken: rebuild below
  }
  struct stat here;
  if (std::int16_t code = stat_current_directory(here); code != 0) {
    invalidate();
    return code;
  }
  if (index_is_current(here)) return 0;
  return rebuild();
}

void forget_directory_index() { invalidate(); }

std::uint32_t directory_index_generation() { return the_index.generation; }

std::uint32_t directory_index_count() { return static_cast<std::uint32_t>(the_index.names.size()); }

const char* directory_index_name(std::uint32_t entry) { return the_index.names[entry].data(); }

const char* directory_index_key(std::uint32_t entry) { return key_of_entry(entry); }

std::uint32_t directory_index_first(const name_key& key) {
  if (the_index.slots.empty()) return no_entry;
  std::size_t mask = the_index.slots.size() - 1;
  for (std::size_t at = key_hash(key) & mask;; at = (at + 1) & mask) {
    std::uint32_t slot = the_index.slots[at];
    if (slot == 0) return no_entry;
    if (std::memcmp(key, key_of_entry(slot - 1), key_length) == 0) return slot - 1;
  }
}

std::uint32_t directory_index_next_same(std::uint32_t entry) { return the_index.next_same[entry]; }

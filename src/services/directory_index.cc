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
//
// The kind of each entry comes from the directory read (d_type) and serves
// only while the watch signals, the file system is one whose every change
// the local watch sees, and no event has come since: a name that changed
// raises the signal before the call that changed it returns.
//
// Memory: the entries sit in blocks of a fixed number, so a growing index is
// never copied and wastes at most one block; the hash holds one 32-bit slot
// per entry and a half more, and entries of one key follow each other along
// the probe sequence in directory order, so no chain is stored. The hash is
// made at its first use. About 13 bytes an entry, 19 with the hash.
#include "directory_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host_calls.h"
#include "host_status.h"
#include "return_code.h"

namespace {

// Only the events that change which names the directory holds. An event that
// can come from a child (a time or mode change, an open) would make the
// kernel report every access to every ticket to the watch, which cost the
// run a few percent; so a mode change of the directory itself made during
// the run goes unseen, and the names read before it keep serving.
constexpr unsigned watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t event_buffer_size = 4096;

// shape: bit i (0-10) key letter i is lower case in the name; bit 11 the name
// ends in a dot with nothing after it; bits 12-13 the kind read.
constexpr unsigned dot_bit = 1u << 11;
constexpr unsigned kind_shift = 12;
constexpr unsigned name_bits = (1u << kind_shift) - 1;
enum : unsigned { kind_unknown = 0, kind_regular = 1, kind_other = 2 };

unsigned shape_of(const index_entry& entry) {
  return entry.shape[0] | static_cast<unsigned>(entry.shape[1]) << 8;
}

void set_shape(index_entry& entry, unsigned shape) {
  entry.shape[0] = static_cast<std::uint8_t>(shape);
  entry.shape[1] = static_cast<std::uint8_t>(shape >> 8);
}

unsigned kind_from_dirent(unsigned char type) {
  if (type == DT_REG) return kind_regular;
  if (type == DT_LNK || type == DT_UNKNOWN) return kind_unknown;
  return kind_other;
}

// Past this many names not spelled as their keys (a directory whose mailer
// writes lower case), every lookup goes through the hash.
constexpr std::size_t suspect_limit = 1024;

// Entries in blocks of entries_per_block, appended in directory order.
constexpr unsigned block_shift = 14;
constexpr std::uint32_t entries_per_block = 1u << block_shift;
using entry_block = std::unique_ptr<index_entry[]>;

struct directory_index {
  bool valid = false;
  bool local = false;        // on a file system whose every change the watch sees
  bool hashed = false;       // the hash is made at its first use
  bool exact_names = false;  // names match byte for byte: no case folding
  // Keys of the names not spelled as their key (lower case, a last dot):
  // only such a name can share its key with another. Sorted; given up
  // (suspects_overflow) past suspect_limit.
  std::vector<std::array<char, key_length>> suspects;
  bool suspects_overflow = false;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec ctime {};
  struct timespec mtime {};
  struct timespec scan_start {};  // coarse clock just before the scan's stat
  int watch_fd = -1;              // inotify descriptor; -1 when falling back
  std::uint32_t generation = 0;
  std::uint32_t count = 0;
  std::vector<entry_block> blocks;   // kept across rebuilds
  std::vector<std::uint32_t> slots;  // hash: entry + 1, 0 when empty
};

directory_index the_index;

// The listing being written under a hidden name, as directory_index_stand_in
// last told it: the hidden file's name and the named file's, both empty
// when there is none.
char stand_in_hidden[PATH_MAX];
char stand_in_named[PATH_MAX];

bool stand_in_exists() { return stand_in_hidden[0] != '\0'; }

// The path to look at for name: the hidden file for the named file, name
// otherwise.
const char* stand_in_path_for(const char* name) {
  if (!stand_in_exists() || std::strcmp(name, stand_in_named) != 0) return name;
  return stand_in_hidden;
}

// The named file's name when name is the hidden file's, else nullptr.
const char* stood_in_for(const char* name) {
  if (!stand_in_exists() || std::strcmp(name, stand_in_hidden) != 0) return nullptr;
  return stand_in_named;
}

// The named file's name while a hidden file stands for it, else nullptr.
const char* stood_in_for_any() { return stand_in_exists() ? stand_in_named : nullptr; }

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

// The host error of the last refresh that could not read the directory.
int last_read_error = 0;

// Keeps error as the reason the directory could not be read, and gives the
// search's return code for it.
std::int16_t read_failed(int error) {
  last_read_error = error;
  return search_code_from_errno(error);
}

// The current directory's status: 0, or the search's return code when it
// cannot be had. A directory removed under the process can still be stat'ed
// through its descriptor, but it holds no names any more.
std::int16_t stat_current_directory(struct stat& here) {
  if (retry_on_interrupt([&] { return host().stat(".", &here); }) != 0) return read_failed(errno);
  return here.st_nlink == 0 ? read_failed(ENOENT) : 0;
}

std::uint32_t key_hash(const char* key) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < key_length; ++i) {
    hash ^= static_cast<unsigned char>(key[i]);
    hash *= 16777619u;
  }
  return hash;
}

index_entry& entry_at(std::uint32_t entry) {
  return the_index.blocks[entry >> block_shift][entry & (entries_per_block - 1)];
}

const char* key_of_entry(std::uint32_t entry) { return entry_at(entry).key; }

// The hash's home slot for key: the hash scaled to the table's size.
std::size_t home_slot(const char* key) {
  return static_cast<std::size_t>(
      (static_cast<std::uint64_t>(key_hash(key)) * the_index.slots.size()) >> 32);
}

std::size_t next_slot(std::size_t at) { return at + 1 == the_index.slots.size() ? 0 : at + 1; }

// Appends one entry; may throw std::bad_alloc.
void append_entry(const index_entry& entry) {
  std::uint32_t at = the_index.count;
  if ((at >> block_shift) == the_index.blocks.size())
    the_index.blocks.emplace_back(new index_entry[entries_per_block]);
  entry_at(at) = entry;
  ++the_index.count;
}

// Puts one entry at position, the later ones moving up by one; may throw
// std::bad_alloc. Once per scan at most (the listing's stand-in).
void insert_entry(const index_entry& entry, std::uint32_t position) {
  append_entry(entry);
  for (std::uint32_t at = the_index.count - 1; at > position; --at) entry_at(at) = entry_at(at - 1);
  entry_at(position) = entry;
}

void drop_watch() {
  if (the_index.watch_fd >= 0) (void)host().close(the_index.watch_fd);  // nothing to do on failure
  the_index.watch_fd = -1;
}

// The entry blocks stay for the next scan; the hash is given back, so that a
// rebuild never holds two of them.
void clear_names() {
  the_index.valid = false;
  the_index.hashed = false;
  the_index.count = 0;
  std::vector<std::uint32_t>().swap(the_index.slots);
  the_index.suspects.clear();
  the_index.suspects_overflow = false;
}

// Notes the key of a name not spelled as its key.
void note_suspect(const index_entry& entry) {
  if ((shape_of(entry) & name_bits) == 0 || the_index.suspects_overflow) return;
  if (the_index.suspects.size() == suspect_limit) {
    the_index.suspects_overflow = true;
    std::vector<std::array<char, key_length>>().swap(the_index.suspects);
    return;
  }
  std::array<char, key_length> key;
  std::memcpy(key.data(), entry.key, key_length);
  the_index.suspects.push_back(key);
}

void invalidate() {
  clear_names();
  drop_watch();
}

bool same_name(const index_entry& a, const index_entry& b) {
  return std::memcmp(a.key, b.key, key_length) == 0 &&
         (shape_of(a) & name_bits) == (shape_of(b) & name_bits);
}

// True when the index holds an entry of exactly this name.
bool index_holds_name(const char* name) {
  index_entry wanted;
  if (!the_index.valid || !make_index_entry(name, std::strlen(name), wanted)) return false;
  // Asked once a run (the listing's hidden file): a pass over the entries
  // costs less than making a hash nothing else may need.
  if (!the_index.hashed) {
    for (std::uint32_t entry = 0; entry < the_index.count; ++entry)
      if (same_name(entry_at(entry), wanted)) return true;
    return false;
  }
  try {
    for (std::uint32_t entry = directory_index_first(wanted.key); entry != no_entry;
         entry = directory_index_next_same(entry))
      if ((shape_of(entry_at(entry)) & name_bits) == (shape_of(wanted) & name_bits)) return true;
  } catch (const std::bad_alloc&) {
    // No hash: the event then counts as a change, and the scan decides.
  }
  return false;
}

// False only for an event about one name that is not of DOS form (a long
// name, another program's hidden file): the index never holds such a name.
// The hidden file of the listing being written stands in for the listing
// when the directory holds no file of that name, so its making counts then;
// when the old listing is there a scan would give the same index, so it does
// not. Its going always counts.
// An event without a name (the directory itself, a lost queue) counts as a
// change.
bool names_a_dos_entry(const struct inotify_event& event, const char* name, std::size_t room) {
  if (event.len == 0 ||
      (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
    return true;
  char text[NAME_MAX + 1];
  std::size_t length = ::strnlen(name, std::min<std::size_t>({event.len, room, NAME_MAX}));
  std::memcpy(text, name, length);
  text[length] = '\0';
  name_key key;
  if (make_name_key(text, length, false, key)) return true;
  const char* listing = stood_in_for(text);
  return listing != nullptr && ((event.mask & IN_CREATE) == 0 || !index_holds_name(listing));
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
      if (names_a_dos_entry(event, buffer + at + sizeof event, got - at - sizeof event))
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

// Linear probing, entries put in directory order: an entry of a key lies
// further along the probe sequence than every earlier entry of that key.
void build_hash() {
  std::uint32_t count = the_index.count;
  the_index.slots.assign(static_cast<std::size_t>(count) + count / 2 + 1, 0);
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    std::size_t at = home_slot(key_of_entry(entry));
    while (the_index.slots[at] != 0) at = next_slot(at);
    the_index.slots[at] = entry + 1;
  }
}

// The first entry of key along the probe sequence from slot at; no_entry
// when the sequence reaches an empty slot first.
std::uint32_t probe_for(const char* key, std::size_t at) {
  for (;; at = next_slot(at)) {
    std::uint32_t slot = the_index.slots[at];
    if (slot == 0) return no_entry;
    if (std::memcmp(key, key_of_entry(slot - 1), key_length) == 0) return slot - 1;
  }
}

// Whether the watch sees every change of the directory's names: changes made
// elsewhere on a network file system reach no local watch.
bool watch_sees_every_change() {
  constexpr long local_types[] = {0xEF53 /* ext2-4 */,    0x58465342 /* xfs */,
                                  0x9123683E /* btrfs */, 0x01021994 /* tmpfs */,
                                  0xF2F52010 /* f2fs */,  0x794C7630 /* overlay */};
  struct statfs about;
  if (host().statfs(".", &about) != 0) return false;  // a query, as the scan's stat
  for (long type : local_types)
    if (static_cast<long>(about.f_type) == type) return true;
  return false;
}

// Whether the directory matches names byte for byte: not one whose names
// fold case (a flag of the directory on ext4 and f2fs). Unknown counts as
// folding.
bool names_are_exact(DIR* directory) {
  int flags = 0;
  if (host().get_inode_flags(host().dirfd(directory), &flags) != 0) return false;  // a query
  return (flags & FS_CASEFOLD_FL) == 0;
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
      return read_failed(error);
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
          return read_failed(error);
        }
        break;
      }
      if (stood_in_for(entry->d_name) != nullptr) {
        stand_in_position = the_index.count;
        continue;
      }
      if (stand_in_path_for(entry->d_name) != entry->d_name) named_file_seen = true;
      index_entry found;
      if (!make_index_entry(entry->d_name, std::strlen(entry->d_name), found)) continue;
      set_shape(found, shape_of(found) | kind_from_dirent(entry->d_type) << kind_shift);
      append_entry(found);
      note_suspect(found);
    }
    if (stand_in_position != SIZE_MAX && !named_file_seen) {
      // Its kind stays unknown: a look at the name always stats the file.
      index_entry named;
      if (const char* name = stood_in_for_any();
          name != nullptr && make_index_entry(name, std::strlen(name), named)) {
        insert_entry(named, static_cast<std::uint32_t>(stand_in_position));
        note_suspect(named);
      }
    }
    std::sort(the_index.suspects.begin(), the_index.suspects.end());
    the_index.exact_names = names_are_exact(closer.directory);
  } catch (const std::bad_alloc&) {
    invalidate();
    last_read_error = ENOMEM;
    return search_insufficient_memory;
  }
  the_index.device = here.st_dev;
  the_index.inode = here.st_ino;
  the_index.ctime = here.st_ctim;
  the_index.mtime = here.st_mtim;
  the_index.local = watch_sees_every_change();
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
  last_read_error = 0;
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

int directory_index_error() { return last_read_error; }

std::uint32_t directory_index_generation() { return the_index.generation; }

std::uint32_t directory_index_count() { return the_index.count; }

bool make_index_entry(const char* name, std::size_t length, index_entry& entry) {
  name_key key;
  if (!make_name_key(name, length, false, key)) return false;
  std::memcpy(entry.key, key, key_length);
  unsigned shape = 0;
  const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
  std::size_t base_length = dot != nullptr ? static_cast<std::size_t>(dot - name) : length;
  for (std::size_t i = 0; i < length; ++i) {
    if (name + i == dot || name[i] < 'a' || name[i] > 'z') continue;
    shape |= 1u << (i < base_length ? i : 8 + (i - base_length - 1));
  }
  if (dot != nullptr && dot + 1 == name + length) shape |= dot_bit;
  set_shape(entry, shape);
  return true;
}

dos_name name_of(const index_entry& entry) {
  dos_name name{};
  unsigned shape = shape_of(entry);
  std::size_t length = 0;
  auto put = [&](std::size_t i) {
    char c = entry.key[i];
    name.text[length++] = (shape >> i & 1u) != 0 ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < 8 && entry.key[i] != ' '; ++i) put(i);
  if (entry.key[8] != ' ' || (shape & dot_bit) != 0) name.text[length++] = '.';
  for (std::size_t i = 8; i < key_length && entry.key[i] != ' '; ++i) put(i);
  return name;
}

const index_entry& directory_index_entry(std::uint32_t entry) { return entry_at(entry); }

namespace {

// The index is what the directory holds now: the signal would have told of
// any change since the scan, as the kernel raises it when it queues the
// event.
bool index_vouched_for() {
  return the_index.valid && the_index.local && the_index.watch_fd >= 0 && watch_signals &&
         watch_signalled == 0;
}

}  // namespace

bool directory_index_spelling_is_unique(const index_entry& name) {
  if ((shape_of(name) & name_bits) != 0 || !index_vouched_for() || !the_index.exact_names ||
      the_index.suspects_overflow)
    return false;
  std::array<char, key_length> key;
  std::memcpy(key.data(), name.key, key_length);
  return !std::binary_search(the_index.suspects.begin(), the_index.suspects.end(), key);
}

namespace {

entry_standing standing_of_kind(unsigned shape) {
  switch (shape >> kind_shift) {
    case kind_regular:
      return entry_standing::regular;
    case kind_other:
      return entry_standing::not_a_file;
    default:
      return entry_standing::unknown;
  }
}

// The last answer, for the open of the ticket the enumeration just reported:
// good while the index is the same generation (a change of its names
// rebuilds it) and vouched for.
struct remembered_standing {
  bool known = false;
  std::uint32_t generation = 0;
  index_entry name{};
  entry_standing standing = entry_standing::unknown;
};
remembered_standing last_standing;

entry_standing remember(const index_entry& name, entry_standing standing) {
  last_standing = {true, the_index.generation, name, standing};
  return standing;
}

}  // namespace

entry_standing directory_index_standing(const index_entry& wanted) {
  if (!index_vouched_for()) return entry_standing::unknown;
  if (last_standing.known && last_standing.generation == the_index.generation &&
      same_name(last_standing.name, wanted))
    return last_standing.standing;
  try {
    for (std::uint32_t entry = directory_index_first(wanted.key); entry != no_entry;
         entry = directory_index_next_same(entry)) {
      if (same_name(entry_at(entry), wanted))
        return remember(wanted, standing_of_kind(shape_of(entry_at(entry))));
    }
  } catch (const std::bad_alloc&) {
    return entry_standing::unknown;  // no hash: the caller stats
  }
  return remember(wanted, entry_standing::not_a_file);
}

entry_standing directory_index_standing_as_read(const index_entry& entry,
                                                std::uint32_t generation) {
  if (!index_vouched_for() || generation != the_index.generation)
    return directory_index_standing(entry);
  return remember(entry, standing_of_kind(shape_of(entry)));
}

const char* directory_index_key(std::uint32_t entry) { return key_of_entry(entry); }

std::uint32_t directory_index_first(const name_key& key) {
  if (!the_index.valid || the_index.count == 0) return no_entry;
  // Made at the first look-up: a run whose every name is found by its own
  // stat never needs it.
  if (!the_index.hashed) {
    build_hash();
    the_index.hashed = true;
  }
  return probe_for(key, home_slot(key));
}

std::uint32_t directory_index_next_same(std::uint32_t entry) {
  const char* key = key_of_entry(entry);
  std::size_t at = home_slot(key);
  while (the_index.slots[at] != entry + 1) at = next_slot(at);
  return probe_for(key, next_slot(at));
}

void directory_index_stand_in(const char* hidden_name, const char* named_name) {
  stand_in_hidden[0] = '\0';
  stand_in_named[0] = '\0';
  if (hidden_name == nullptr) return;
  std::snprintf(stand_in_named, sizeof stand_in_named, "%s", named_name);
  std::snprintf(stand_in_hidden, sizeof stand_in_hidden, "%s", hidden_name);
}

const char* directory_index_path_for(const char* name) { return stand_in_path_for(name); }

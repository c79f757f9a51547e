// Directory search: find_first, find_next and found_size over the caller's
// 57-byte search block.
//
// The search reads the directory into directory_index when directory_watch
// says its names may have changed since the last scan and the lookups since
// then have paid for a new one (see rescan_budget). Bound: a run of N
// lookups reads O(N) directory entries in all, however often the directory
// changes meanwhile; a quiet directory is scanned once.
// A plain name is found through the index's hash, or by its own stat when
// the index shows no other name can share its key; a wildcard pattern's list
// of matches is kept until the index changes, so repeating it stays O(1).
// Every entry reported in full is stat'ed afresh, so size, date and kind are
// those the file has at the moment of the call; find_next_name takes the
// kind from the index while the watch vouches for it. Only regular
// files (after links are followed) with names of DOS form are ever
// reported; the search attributes in attribute_word cannot widen that, and
// both callers pass 0.
//
// search_state (bytes 0-20) holds:
//   0-10  the pattern's 8.3 key; a zero first byte means no search
//   11-14 the id of the wildcard match list, 0 for a plain name
//   15-17 how many candidates the search has passed
//   18-20 bits 32-55 of the size reported last, for found_size
// The match lists live in a small table the id indexes; a block that is
// dropped or cleared leaves nothing behind that needs closing.
#include "directory_search.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "directory_index.h"
#include "directory_watch.h"
#include "host_calls.h"
#include "host_memory.h"
#include "host_status.h"
#include "return_code.h"

namespace {

constexpr std::size_t state_key = 0;
constexpr std::size_t state_list_id = 11;
constexpr std::size_t state_passed = 15;
constexpr std::size_t state_size_high = 18;
constexpr std::uint32_t largest_passed = 0xFFFFFF;

// A wildcard pattern's matches, taken from the index at one generation. The
// ticket enumeration walks its own list to the end even when the index is
// rebuilt meanwhile, so a ticket renamed during the run is never seen twice.
struct match_list {
  std::uint32_t id = 0;  // 0: slot unused
  name_key key{};
  std::uint32_t generation = 0;
  std::uint64_t last_use = 0;
  host_vector<index_entry> names;  // 13 bytes each, the kind read included
};

// Two blocks are in use at a time; the rest keeps recent patterns around,
// for tickets whose File lines name a wildcard pattern, as each new list is
// a pass over the whole index and tickets often name a few patterns in turn.
constexpr std::size_t match_list_count = 8;
match_list match_lists[match_list_count];
std::uint32_t last_list_id = 0;
std::uint64_t use_clock = 0;

struct search_position {
  name_key key;
  std::uint32_t list_id;
  std::uint32_t passed;
};

// The host error behind the last positive return code that was not only
// the end of the matches.
int search_error = 0;

// Keeps error as the reason the directory could not be read, and gives the
// search's return code for it.
std::int16_t read_failed(int error) {
  search_error = error;
  return search_code_from_errno(error);
}

// Packed-date limits: 1 January 1980 to 31 December 2107.
constexpr int first_packed_year = 1980;
constexpr int last_packed_year = 2107;

bool has_wildcard(const name_key& key) { return std::memchr(key, '?', key_length) != nullptr; }

std::size_t pattern_text_length(const char* pattern) {
  std::size_t length = 0;
  while (length < pattern_length && pattern[length] != '\0') ++length;
  while (length > 0 && pattern[length - 1] == ' ') --length;
  return length;
}

void read_state(const search_block& block, search_position& position) {
  std::memcpy(position.key, block.search_state + state_key, key_length);
  position.list_id = get_u32(block.search_state + state_list_id);
  const std::uint8_t* passed = block.search_state + state_passed;
  position.passed = passed[0] | passed[1] << 8 | static_cast<std::uint32_t>(passed[2]) << 16;
}

void write_state(search_block& block, const search_position& position) {
  std::memcpy(block.search_state + state_key, position.key, key_length);
  put_u32(block.search_state + state_list_id, position.list_id);
  std::uint32_t passed = position.passed < largest_passed ? position.passed : largest_passed;
  for (int i = 0; i < 3; ++i)
    block.search_state[state_passed + i] = static_cast<std::uint8_t>(passed >> (8 * i));
}

void drop_search(search_block& block) {
  std::memset(block.search_state, 0, state_size_high);  // the size of the last match stays
}

match_list* list_with_id(std::uint32_t id, const name_key& key) {
  if (id == 0) return nullptr;
  for (match_list& list : match_lists) {
    if (list.id == id && std::memcmp(list.key, key, key_length) == 0) {
      list.last_use = ++use_clock;
      return &list;
    }
  }
  return nullptr;
}

// The list of key's matches in the index as it now stands, made when no
// list of this generation exists. May throw std::bad_alloc.
match_list& current_list(const name_key& key) {
  std::uint32_t generation = directory_index_generation();
  match_list* victim = &match_lists[0];
  for (match_list& list : match_lists) {
    if (list.id != 0 && list.generation == generation &&
        std::memcmp(list.key, key, key_length) == 0) {
      list.last_use = ++use_clock;
      return list;
    }
    if (victim->id != 0 && (list.id == 0 || list.last_use < victim->last_use)) victim = &list;
  }
  victim->id = 0;
  victim->names.clear();
  // Counted first, so the list takes just the room it needs.
  std::uint32_t count = directory_index_count();
  auto matches = [&](std::uint32_t entry) { return key_matches(key, directory_index_key(entry)); };
  std::size_t needed = 0;
  for (std::uint32_t entry = 0; entry < count; ++entry) needed += matches(entry) ? 1 : 0;
  if (victim->names.capacity() > 2 * needed) host_vector<index_entry>().swap(victim->names);
  victim->names.reserve(needed);
  for (std::uint32_t entry = 0; entry < count; ++entry)
    if (matches(entry)) victim->names.push_back(directory_index_entry(entry));
  if (++last_list_id == 0) ++last_list_id;
  victim->id = last_list_id;
  std::memcpy(victim->key, key, key_length);
  victim->generation = generation;
  victim->last_use = ++use_clock;
  return *victim;
}

// ---------------------------------------------------------------------------
// Keeping the index up to date.

// The current directory's status: 0, or the search's return code when it
// cannot be had. A directory removed under the process can still be stat'ed
// through its descriptor, but it holds no names any more.
std::int16_t stat_current_directory(struct stat& here) {
  if (robust_stat(".", &here) != 0) return read_failed(errno);
  return here.st_nlink == 0 ? read_failed(ENOENT) : 0;
}

struct directory_closer {
  DIR* directory;
  ~directory_closer() {
    if (directory != nullptr) (void)host().closedir(directory);  // read-only: nothing lost
  }
};

std::int16_t abandon_scan(int error) {
  forget_directory_index();
  stop_watching();
  return read_failed(error);
}

// A directory whose names keep changing (a mailer at work during the run)
// is read again only once the lookups since the last scan have paid for it,
// entries_a_lookup_pays entries each, so that however often it changes a
// run's directory reads stay linear in its lookups; one of at most
// small_directory entries is read again at once. Until then a lookup takes
// the names of the last scan and stats each (a name that has gone is passed
// over), and, where the directory matches names byte for byte, stats the name
// as the lookup spells it too: every entry there throughout the run is found
// with its size and date of the moment.
constexpr std::uint64_t entries_a_lookup_pays = 2;
constexpr std::uint64_t small_directory = 256;

struct rescan_budget {
  std::uint64_t lookups_since_scan = 0;
  std::uint64_t entries_at_scan = 0;  // every name the last scan read
  bool stale = false;                 // names have changed since the index's scan
};
rescan_budget budget;

// Scans the directory into the index, the watch set up first, so that a
// change made while the scan runs is seen at the next lookup.
std::int16_t scan_directory() {
  forget_directory_index();
  struct stat here;
  if (std::int16_t code = stat_current_directory(here); code != 0) {
    stop_watching();
    return code;
  }
  watch_before_scan(here);
  try {
    directory_closer closer{host().opendir(".")};
    if (closer.directory == nullptr) return abandon_scan(errno);
    begin_index_scan();
    std::uint64_t read = 0;
    for (;; ++read) {
      errno = 0;
      struct dirent* entry = host().readdir(closer.directory);
      if (entry == nullptr) {
        if (errno != 0) return abandon_scan(errno);
        break;
      }
      index_scanned_name(entry->d_name, entry->d_type);
    }
    end_index_scan();
    budget = {0, read, false};
    watch_after_scan(directory_index_generation(), here, host().dirfd(closer.directory),
                     directory_index_count() != 0);
  } catch (const std::bad_alloc&) {
    forget_directory_index();
    stop_watching();
    search_error = ENOMEM;
    return search_insufficient_memory;
  }
  return 0;
}

// Brings the index up to date with the current directory: 0, or the return
// code of the search when the directory cannot be read (the index is then
// empty). The index follows the directory that was current at its scan; a
// caller that changes the current directory calls forget_directory_index().
std::int16_t refresh_directory_index() {
  ++budget.lookups_since_scan;
  if (directory_index_valid()) {
    if (directory_news_since(directory_index_generation(), true) != directory_news::changed)
      return 0;
    if (budget.entries_at_scan > small_directory &&
        budget.lookups_since_scan * entries_a_lookup_pays < budget.entries_at_scan) {
      budget.stale = true;
      return 0;
    }
  }
  return scan_directory();
}

// The index is what the directory holds now, without a system call to tell.
bool vouched(std::uint32_t generation) {
  directory_news news = directory_news_since(generation, false);
  return directory_index_valid() &&
         (news == directory_news::vouched || news == directory_news::vouched_exact);
}

entry_standing standing_of_kind(entry_kind kind) {
  switch (kind) {
    case entry_kind::regular:
      return entry_standing::regular;
    case entry_kind::other:
      return entry_standing::not_a_file;
    case entry_kind::unknown:
      break;
  }
  return entry_standing::unknown;
}

// The last answer, for the open of the ticket the enumeration just reported:
// good while the index is the same generation (a change of its names
// rebuilds it) and vouched for. Without it every ticket's open would look
// its name up in the hash, which would then have to be made, at the cost of
// its time and memory.
// The name is kept as spelled too when the enumeration reported it, so that
// the open asks by the name it has and no key is made for it.
struct remembered_standing {
  bool known = false;
  std::uint32_t generation = 0;
  index_entry name{};
  dos_name spelled{};  // empty when not known
  entry_standing standing = entry_standing::unknown;
};
remembered_standing last_standing;

entry_standing remember(const index_entry& name, entry_standing standing,
                        const dos_name& spelled = dos_name{}) {
  last_standing = {true, directory_index_generation(), name, spelled, standing};
  return standing;
}

// The standing of an entry copied from the index when it stood at
// generation: while the index is still that generation, the entry's own
// kind answers without a look-up.
entry_standing standing_as_read(const index_entry& entry, const dos_name& spelled,
                                std::uint32_t generation) {
  if (!vouched(generation)) return directory_entry_standing(entry);
  return remember(entry, standing_of_kind(kind_of(entry)), spelled);
}

void put_packed(search_block& block, int year, int month, int day, int hour, int minute,
                int second) {
  if (year < first_packed_year) {
    year = first_packed_year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  } else if (year > last_packed_year) {
    year = last_packed_year, month = 12, day = 31, hour = 23, minute = 59, second = 58;
  }
  put_u16(block.found_date,
          static_cast<std::uint16_t>((year - first_packed_year) << 9 | month << 5 | day));
  put_u16(block.found_time, static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2));
}

std::uint16_t clamp_u16(long value) {
  if (value < 0) return 0;
  if (value > 0xFFFF) return 0xFFFF;
  return static_cast<std::uint16_t>(value);
}

// The local time of a last write; the start of 1980 when the host cannot
// tell.
struct tm local_time_of(time_t seconds) {
  struct tm when {};
  if (::localtime_r(&seconds, &when) == nullptr) {
    when = {};
    when.tm_year = first_packed_year - 1900;
    when.tm_mday = 1;
  }
  return when;
}

// Fills bytes 21-56 (and the size's high bits in search_state) from the
// entry's status.
void fill_result(search_block& block, const char* name, const struct stat& status) {
  std::uint8_t attribute = attribute_archive;
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attribute |= attribute_read_only;
  block.found_attribute = attribute;

  struct tm when = local_time_of(status.st_mtim.tv_sec);
  long year = static_cast<long>(when.tm_year) + 1900;
  int month = when.tm_mon + 1;
  int second = when.tm_sec & ~1;  // the packed time counts seconds in pairs
  put_packed(block,
             static_cast<int>(year < 0      ? 0
                              : year > 9999 ? 9999
                                            : year),
             month, when.tm_mday, when.tm_hour, when.tm_min, second);

  std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  put_u32(block.file_size, static_cast<std::uint32_t>(size));
  for (int i = 0; i < 3; ++i)
    block.search_state[state_size_high + i] = static_cast<std::uint8_t>(size >> (32 + 8 * i));

  std::memset(block.file_name, 0, sizeof block.file_name);
  std::memcpy(block.file_name, name, std::strlen(name));

  put_u16(block.year, clamp_u16(year));
  put_u16(block.month, static_cast<std::uint16_t>(month));
  put_u16(block.day, static_cast<std::uint16_t>(when.tm_mday));
  put_u16(block.hour, static_cast<std::uint16_t>(when.tm_hour));
  put_u16(block.minute, static_cast<std::uint16_t>(when.tm_min));
  put_u16(block.second, static_cast<std::uint16_t>(second));
  put_u16(block.attribute_word, attribute);
}

// Reports name when, after following links, it is a regular file. An entry
// that has gone or dangles is passed over quietly; any other failure is
// kept in error for the case that nothing matches at all.
bool report_if_file(search_block& block, const char* name, std::int16_t& error) {
  struct stat status;
  if (robust_stat(directory_index_path_for(name), &status) != 0) {
    int saved = errno;
    if (saved != ENOENT && saved != ENOTDIR && saved != ELOOP && saved != ENAMETOOLONG &&
        error == 0) {
      error = search_code_from_errno(saved);
      search_error = saved;
    }
    return false;
  }
  if (!S_ISREG(status.st_mode)) return false;
  fill_result(block, name, status);
  return true;
}

// What a report fills in: the whole result, or the name alone.
enum class report_fields { all, name_only };

// Fills the name alone and zeros the other result fields.
void fill_name_only(search_block& block, const char* name) {
  std::memset(&block.found_attribute, 0,
              offsetof(search_block, file_name) - offsetof(search_block, found_attribute));
  std::memset(block.search_state + state_size_high, 0, sizeof block.search_state - state_size_high);
  std::memset(block.file_name, 0, sizeof block.file_name);
  std::memcpy(block.file_name, name, std::strlen(name));
  std::memset(block.year, 0, sizeof(search_block) - offsetof(search_block, year));
}

// Reports a wildcard match. For the name alone, the index tells without a
// system call whether the entry is still a regular file, as long as the
// watch vouches for it; otherwise, and always for the whole result,
// the entry is stat'ed.
bool report_entry(search_block& block, const match_list& list, const index_entry& entry,
                  report_fields wanted, std::int16_t& error) {
  dos_name name = name_of(entry);
  if (wanted == report_fields::name_only) {
    switch (standing_as_read(entry, name, list.generation)) {
      case entry_standing::regular:
        fill_name_only(block, name.text);
        return true;
      case entry_standing::not_a_file:
        return false;
      case entry_standing::unknown:
        if (!report_if_file(block, name.text, error)) return false;
        fill_name_only(block, name.text);
        return true;
    }
  }
  if (!report_if_file(block, name.text, error)) return false;
  // The first ticket of the enumeration is reported in full; its open then
  // asks, as for every later one.
  if (vouched(list.generation)) remember(entry, standing_of_kind(kind_of(entry)), name);
  return true;
}

// Goes on from the search's position to the next regular file that matches
// and reports it, or gives the no-more-files code. index_fresh tells whether
// the index has just been brought up to date.
std::int16_t continue_search(search_block& block, search_position& position, bool index_fresh,
                             report_fields wanted) {
  std::int16_t error = 0;
  bool found = false;
  try {
    if (has_wildcard(position.key)) {
      match_list* list = list_with_id(position.list_id, position.key);
      if (list == nullptr) {
        // The list has been given up for newer ones: take the pattern's
        // matches as the directory now stands, from the same position.
        if (std::int16_t rc = refresh_directory_index(); rc != 0) return return_code = rc;
        list = &current_list(position.key);
        position.list_id = list->id;
      }
      while (!found && position.passed < list->names.size()) {
        const index_entry& entry = list->names[position.passed++];
        found = report_entry(block, *list, entry, wanted, error);
      }
    } else {
      if (!index_fresh) {
        if (std::int16_t rc = refresh_directory_index(); rc != 0) return return_code = rc;
      }
      std::uint32_t entry = directory_index_first(position.key);
      for (std::uint32_t i = 0; i < position.passed && entry != no_entry; ++i)
        entry = directory_index_next_same(entry);
      while (entry != no_entry) {
        ++position.passed;
        found = report_if_file(block, name_of(directory_index_entry(entry)).text, error);
        if (found) break;
        entry = directory_index_next_same(entry);
      }
    }
  } catch (const std::bad_alloc&) {
    search_error = ENOMEM;
    return return_code = search_insufficient_memory;
  }
  write_state(block, position);
  return return_code = found ? 0 : error != 0 ? error : search_no_more_files;
}

// True when name can only be its own entry: the directory matches names
// byte for byte, as the watch vouches, and the index holds no other
// spelling of its key.
bool spelling_is_unique(const index_entry& name) {
  return directory_index_valid() &&
         directory_news_since(directory_index_generation(), false) ==
             directory_news::vouched_exact &&
         directory_index_spelling_is_unique(name);
}

// True when name, looked up in an index of names that have changed since,
// may stand in the directory now although the index does not hold it, and a
// stat of it as spelled would tell.
bool may_be_new(const index_entry& name) {
  if (!budget.stale || !directory_index_valid() || !directory_names_exact()) return false;
  try {
    return directory_index_find(name) == no_entry;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// The plain reading: each call reads the directory from its start and stats
// every candidate; nothing is kept between calls but the block's own state
// (the key and how many candidates the search has passed). It gives what
// the index and its watch give, at the cost of a directory read a call, and
// is there to check them.

bool plain_reading = false;

// True when the directory holds an entry of exactly this name, of any kind.
bool entry_named(const char* name) {
  struct stat status;
  return robust_lstat(name, &status) == 0;
}

std::int16_t plain_search(search_block& block, search_position& position, report_fields wanted) {
  struct stat here;
  if (std::int16_t code = stat_current_directory(here); code != 0) return return_code = code;
  directory_closer closer{host().opendir(".")};
  if (closer.directory == nullptr) return return_code = read_failed(errno);
  stand_in_names stand_in = directory_index_stand_in_names();
  bool named_itself_here = stand_in.hidden != nullptr && entry_named(stand_in.named);
  std::int16_t error = 0;
  bool found = false;
  for (std::uint32_t candidates = 0; !found;) {
    errno = 0;
    struct dirent* entry = host().readdir(closer.directory);
    if (entry == nullptr) {
      if (errno != 0) return return_code = read_failed(errno);
      break;
    }
    const char* name = entry->d_name;
    // The listing's hidden file stands where the named file would be, unless
    // that file is there itself.
    if (stand_in.hidden != nullptr && std::strcmp(name, stand_in.hidden) == 0) {
      if (named_itself_here) continue;
      name = stand_in.named;
    }
    index_entry candidate;
    if (!make_index_entry(name, std::strlen(name), candidate) ||
        !key_matches(position.key, candidate.key) || candidates++ < position.passed)
      continue;
    ++position.passed;
    found = report_if_file(block, name, error);
    if (found && wanted == report_fields::name_only) fill_name_only(block, name);
  }
  write_state(block, position);
  return return_code = found ? 0 : error != 0 ? error : search_no_more_files;
}

}  // namespace

void use_plain_directory_reading(bool plain) {
  plain_reading = plain;
  reset_directory_search();
}

entry_standing directory_entry_standing(const index_entry& wanted) {
  if (plain_reading || !vouched(directory_index_generation())) return entry_standing::unknown;
  if (last_standing.known && last_standing.generation == directory_index_generation() &&
      same_index_name(last_standing.name, wanted))
    return last_standing.standing;
  try {
    std::uint32_t entry = directory_index_find(wanted);
    if (entry != no_entry)
      return remember(wanted, standing_of_kind(kind_of(directory_index_entry(entry))));
  } catch (const std::bad_alloc&) {
    return entry_standing::unknown;  // no hash: the caller stats
  }
  return remember(wanted, entry_standing::not_a_file);
}

entry_standing directory_name_standing(const char* name) {
  if (plain_reading) return entry_standing::unknown;
  if (vouched(directory_index_generation()) && last_standing.known &&
      last_standing.generation == directory_index_generation() &&
      std::strcmp(last_standing.spelled.text, name) == 0)
    return last_standing.standing;
  index_entry wanted;
  if (!make_index_entry(name, std::strlen(name), wanted)) return entry_standing::unknown;
  return directory_entry_standing(wanted);
}

std::int16_t find_first(const char* pattern, search_block& block) {
  search_error = 0;
  drop_search(block);
  search_position position{};
  std::size_t length = pattern_text_length(pattern);
  // Only a pattern of DOS form is searched for: no path or drive, nothing
  // cut to 8.3 that could find another file. A plain name's key is its
  // entry's, so that one key is made, not two.
  index_entry spelled;
  bool plain_name = length > 0 && make_index_entry(pattern, length, spelled);
  if (plain_name) {
    std::memcpy(position.key, spelled.key, key_length);
  } else if (length == 0 || !make_name_key(pattern, length, true, position.key)) {
    return return_code = search_no_more_files;
  }
  if (plain_reading) return plain_search(block, position, report_fields::all);
  // A plain name reported by its own stat: the pattern is the entry's name
  // as name_of would spell it.
  auto report_as_spelled = [&](std::int16_t& error) {
    char name[name_slot_size];
    std::memcpy(name, pattern, length);
    name[length] = '\0';
    return report_if_file(block, name, error);
  };
  if (std::int16_t rc = refresh_directory_index(); rc != 0) return return_code = rc;
  if (has_wildcard(position.key)) {
    try {
      position.list_id = current_list(position.key).id;
    } catch (const std::bad_alloc&) {
      search_error = ENOMEM;
      return return_code = search_insufficient_memory;
    }
  } else if (plain_name && spelling_is_unique(spelled)) {
    // The name can only be its own entry: its stat is the whole lookup, and
    // the hash is not touched (the archive lookup of every ticket comes here).
    std::int16_t error = 0;
    bool found = report_as_spelled(error);
    position.passed = 1;
    write_state(block, position);
    return return_code = found ? 0 : error != 0 ? error : search_no_more_files;
  }
  std::int16_t code = continue_search(block, position, true, report_fields::all);
  if (code == search_no_more_files && plain_name && may_be_new(spelled)) {
    std::int16_t error = 0;
    if (report_as_spelled(error)) return return_code = 0;
    if (error != 0) return return_code = error;
  }
  return code;
}

namespace {

std::int16_t next_match(search_block& block, report_fields wanted) {
  search_error = 0;
  search_position position;
  read_state(block, position);
  if (position.key[0] == '\0') {
    return return_code = search_no_more_files;
  }
  if (plain_reading) return plain_search(block, position, wanted);
  return continue_search(block, position, false, wanted);
}

}  // namespace

std::int16_t find_next(search_block& block) { return next_match(block, report_fields::all); }

std::int16_t find_next_name(search_block& block) {
  return next_match(block, report_fields::name_only);
}

std::uint64_t found_size(const search_block& block) {
  std::uint64_t high = block.search_state[state_size_high] |
                       block.search_state[state_size_high + 1] << 8 |
                       static_cast<std::uint64_t>(block.search_state[state_size_high + 2]) << 16;
  return get_u32(block.file_size) | high << 32;
}

int directory_search_error() { return search_error; }

namespace {

// Ends every search and drops what they know of the current directory; the
// listing's stand-in stays.
void forget_searches() {
  for (match_list& list : match_lists) list = {};
  last_list_id = 0;
  use_clock = 0;
  last_standing = {};
  search_error = 0;
  budget = {};
  forget_directory_index();
  stop_watching();
}

}  // namespace

void reset_directory_search() {
  forget_searches();
  release_directory_index();
}

int change_directory(const char* path) {
  int result = host().chdir(path);
  if (result == 0) forget_searches();
  return result;
}

int change_directory_to(int fd) {
  int result = host().fchdir(fd);
  if (result == 0) forget_searches();
  return result;
}

// The directory cache: the current directory's names read into the index
// when the watch says they may have changed since the last scan and the
// lookups since then have paid for a new one (see rescan_budget). Bound: a
// run of N lookups reads O(N) directory entries in all, however often the
// directory changes meanwhile; a quiet directory is scanned once.
// A plain name is found through the index's hash, or by its own stat when
// the index shows no other name can share its key; a wildcard pattern's list
// of matches is kept until the index changes, so repeating it stays O(1).
// Every entry reported with its status is stat'ed afresh, so size, date and
// kind are those the file has at the moment of the call; a name-only step
// takes the kind from the index while the watch vouches for it. Only regular
// files (after links are followed) with names of DOS form are ever found.
//
// All of the cache's state is one object, the_cache, of this unit.
#include "directory_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "directory_index.h"
#include "directory_watch.h"
#include "host_calls.h"
#include "host_memory.h"

namespace {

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

// Two walks are in use at a time; the rest keeps recent patterns around,
// for tickets whose File lines name a wildcard pattern, as each new list is
// a pass over the whole index and tickets often name a few patterns in turn.
constexpr std::size_t match_list_count = 8;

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

// The listing's hidden file and the name it stands for, while it does.
constexpr std::size_t own_file_name_size = 256;
struct own_file {
  bool active = false;
  char hidden[own_file_name_size];
  char named[own_file_name_size];
};

struct directory_cache {
  directory_index index;
  directory_watch watch;
  match_list lists[match_list_count];
  std::uint32_t last_list_id = 0;
  std::uint64_t use_clock = 0;
  rescan_budget budget;
  remembered_standing memo;
  own_file stand_in;
  bool plain = false;  // the plain twin answers
};

directory_cache the_cache;

bool has_wildcard(const name_key& key) { return std::memchr(key, '?', key_length) != nullptr; }

match_list* list_with_id(std::uint32_t id, const name_key& key) {
  if (id == 0) return nullptr;
  for (match_list& list : the_cache.lists) {
    if (list.id == id && std::memcmp(list.key, key, key_length) == 0) {
      list.last_use = ++the_cache.use_clock;
      return &list;
    }
  }
  return nullptr;
}

// The list of key's matches in the index as it now stands, made when no
// list of this generation exists. May throw std::bad_alloc.
match_list& current_list(const name_key& key) {
  const directory_index& index = the_cache.index;
  std::uint32_t generation = index.generation();
  match_list* victim = &the_cache.lists[0];
  for (match_list& list : the_cache.lists) {
    if (list.id != 0 && list.generation == generation &&
        std::memcmp(list.key, key, key_length) == 0) {
      list.last_use = ++the_cache.use_clock;
      return list;
    }
    if (victim->id != 0 && (list.id == 0 || list.last_use < victim->last_use)) victim = &list;
  }
  victim->id = 0;
  victim->names.clear();
  // Counted first, so the list takes just the room it needs.
  std::uint32_t count = index.count();
  auto matches = [&](std::uint32_t entry) { return key_matches(key, index.key(entry)); };
  std::size_t needed = 0;
  for (std::uint32_t entry = 0; entry < count; ++entry) needed += matches(entry) ? 1 : 0;
  if (victim->names.capacity() > 2 * needed) host_vector<index_entry>().swap(victim->names);
  victim->names.reserve(needed);
  for (std::uint32_t entry = 0; entry < count; ++entry)
    if (matches(entry)) victim->names.push_back(index.entry(entry));
  if (++the_cache.last_list_id == 0) ++the_cache.last_list_id;
  victim->id = the_cache.last_list_id;
  std::memcpy(victim->key, key, key_length);
  victim->generation = generation;
  victim->last_use = ++the_cache.use_clock;
  return *victim;
}

// ---------------------------------------------------------------------------
// Keeping the index up to date.

cache_answer read_failed(int error) { return {cache_answer::failed, error}; }

// The current directory's status, or the reason it cannot be had: 0 or an
// errno. A directory removed under the process can still be stat'ed
// through its descriptor, but it holds no names any more.
int stat_current_directory(struct stat& here) {
  if (robust_stat(".", &here) != 0) return errno;
  return here.st_nlink == 0 ? ENOENT : 0;
}

struct directory_closer {
  DIR* directory;
  ~directory_closer() {
    if (directory != nullptr) (void)host().closedir(directory);  // read-only: nothing lost
  }
};

int abandon_scan(int error) {
  the_cache.index.forget();
  the_cache.watch.stop();
  return error;
}

stand_in_names own_file_names() {
  if (!the_cache.stand_in.active) return {nullptr, nullptr};
  return {the_cache.stand_in.hidden, the_cache.stand_in.named};
}

// Scans the directory into the index, the watch set up first, so that a
// change made while the scan runs is seen at the next lookup: 0, or the
// reason the directory cannot be read.
int scan_directory() {
  directory_index& index = the_cache.index;
  index.forget();
  struct stat here;
  if (int error = stat_current_directory(here); error != 0) {
    the_cache.watch.stop();
    return error;
  }
  the_cache.watch.before_scan(here);
  try {
    directory_closer closer{host().opendir(".")};
    if (closer.directory == nullptr) return abandon_scan(errno);
    index.begin_scan(own_file_names());
    std::uint64_t read = 0;
    for (;; ++read) {
      errno = 0;
      struct dirent* entry = host().readdir(closer.directory);
      if (entry == nullptr) {
        if (errno != 0) return abandon_scan(errno);
        break;
      }
      index.add_scanned(entry->d_name, entry->d_type);
    }
    index.end_scan();
    the_cache.budget = {0, read, false};
    the_cache.watch.after_scan(index.generation(), here, host().dirfd(closer.directory),
                               index.count() != 0);
  } catch (const std::bad_alloc&) {
    return abandon_scan(ENOMEM);
  }
  return 0;
}

// Brings the index up to date with the current directory: 0, or the reason
// the directory cannot be read (the index is then empty). The index follows
// the directory that was current at its scan; change_directory forgets it.
int refresh_directory_index() {
  rescan_budget& budget = the_cache.budget;
  ++budget.lookups_since_scan;
  if (the_cache.index.valid()) {
    if (the_cache.watch.news_since(the_cache.index.generation(), true) != directory_news::changed)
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
  directory_news news = the_cache.watch.news_since(generation, false);
  return the_cache.index.valid() &&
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

entry_standing remember(const index_entry& name, entry_standing standing,
                        const dos_name& spelled = dos_name{}) {
  the_cache.memo = {true, the_cache.index.generation(), name, spelled, standing};
  return standing;
}

// The standing of the name entry stands for in the current directory as it
// is now: answered from the index only while the watch vouches that no name
// has changed since its scan.
entry_standing entry_standing_of(const index_entry& wanted) {
  directory_index& index = the_cache.index;
  if (the_cache.plain || !vouched(index.generation())) return entry_standing::unknown;
  const remembered_standing& memo = the_cache.memo;
  if (memo.known && memo.generation == index.generation() && same_index_name(memo.name, wanted))
    return memo.standing;
  try {
    std::uint32_t entry = index.find(wanted);
    if (entry != no_entry) return remember(wanted, standing_of_kind(kind_of(index.entry(entry))));
  } catch (const std::bad_alloc&) {
    return entry_standing::unknown;  // no hash: the caller stats
  }
  return remember(wanted, entry_standing::not_a_file);
}

// The standing of an entry copied from the index when it stood at
// generation: while the index is still that generation, the entry's own
// kind answers without a look-up.
entry_standing standing_as_read(const index_entry& entry, const dos_name& spelled,
                                std::uint32_t generation) {
  if (!vouched(generation)) return entry_standing_of(entry);
  return remember(entry, standing_of_kind(kind_of(entry)), spelled);
}

// The path to look at for name: the hidden file's name for the named file
// while it stands in, name otherwise.
const char* path_for(const char* name) {
  const own_file& stand_in = the_cache.stand_in;
  if (!stand_in.active || std::strcmp(name, stand_in.named) != 0) return name;
  return stand_in.hidden;
}

// Fills found with name and its status when, after following links, it is
// a regular file (found's status is overwritten either way). An entry that has gone or dangles is
// passed over quietly; any other failure is kept in error for the case that nothing matches at all.
bool stat_if_file(const char* name, cache_entry& found, int& error) {
  if (robust_stat(path_for(name), &found.status) != 0) {
    int saved = errno;
    if (saved != ENOENT && saved != ENOTDIR && saved != ELOOP && saved != ENAMETOOLONG &&
        error == 0)
      error = saved;
    return false;
  }
  if (!S_ISREG(found.status.st_mode)) return false;
  std::size_t length = std::strlen(name);
  std::memcpy(found.name.text, name, length + 1);  // a name of DOS form: it fits
  return true;
}

bool name_only_found(const dos_name& name, cache_entry& found) {
  found.name = name;
  return true;
}

// A wildcard match. For the name alone, the index tells without a system
// call whether the entry is still a regular file, as long as the watch
// vouches for it; otherwise, and always for the status, the entry is
// stat'ed.
bool found_entry(const match_list& list, const index_entry& entry, cache_fields wanted,
                 cache_entry& found, int& error) {
  dos_name name = name_of(entry);
  if (wanted == cache_fields::name_only) {
    switch (standing_as_read(entry, name, list.generation)) {
      case entry_standing::regular:
        return name_only_found(name, found);
      case entry_standing::not_a_file:
        return false;
      case entry_standing::unknown:
        return stat_if_file(name.text, found, error);
    }
  }
  if (!stat_if_file(name.text, found, error)) return false;
  // The first ticket of the enumeration is found with its status; its open
  // then asks, as for every later one.
  if (vouched(list.generation)) remember(entry, standing_of_kind(kind_of(entry)), name);
  return true;
}

cache_answer step_answer(bool found, int error) {
  return {found ? cache_answer::found : cache_answer::none, error};
}

// Goes on from the walk's position to the next regular file that matches.
// index_fresh tells whether the index has just been brought up to date.
cache_answer continue_walk(cache_walk& walk, bool index_fresh, cache_fields wanted,
                           cache_entry& found) {
  int error = 0;
  bool match = false;
  try {
    if (has_wildcard(walk.key)) {
      match_list* list = list_with_id(walk.list_id, walk.key);
      if (list == nullptr) {
        // The list has been given up for newer ones: take the pattern's
        // matches as the directory now stands, from the same position.
        if (int failure = refresh_directory_index(); failure != 0) return read_failed(failure);
        list = &current_list(walk.key);
        walk.list_id = list->id;
      }
      while (!match && walk.passed < list->names.size()) {
        const index_entry& entry = list->names[walk.passed++];
        match = found_entry(*list, entry, wanted, found, error);
      }
    } else {
      if (!index_fresh) {
        if (int failure = refresh_directory_index(); failure != 0) return read_failed(failure);
      }
      directory_index& index = the_cache.index;
      std::uint32_t entry = index.first(walk.key);
      for (std::uint32_t i = 0; i < walk.passed && entry != no_entry; ++i)
        entry = index.next_same(entry);
      while (entry != no_entry) {
        ++walk.passed;
        match = stat_if_file(name_of(index.entry(entry)).text, found, error);
        if (match) break;
        entry = index.next_same(entry);
      }
    }
  } catch (const std::bad_alloc&) {
    return read_failed(ENOMEM);
  }
  return step_answer(match, error);
}

// True when name can only be its own entry: the directory matches names
// byte for byte, as the watch vouches, and the index holds no other
// spelling of its key.
bool spelling_is_unique(const index_entry& name) {
  const directory_index& index = the_cache.index;
  return index.valid() &&
         the_cache.watch.news_since(index.generation(), false) == directory_news::vouched_exact &&
         index.spelling_is_unique(name);
}

// True when name, looked up in an index of names that have changed since,
// may stand in the directory now although the index does not hold it, and a
// stat of it as spelled would tell.
bool may_be_new(const index_entry& name) {
  if (!the_cache.budget.stale || !the_cache.index.valid() || !the_cache.watch.names_exact())
    return false;
  try {
    return the_cache.index.find(name) == no_entry;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// The plain twin: each call reads the directory from its start and stats
// every candidate; nothing is kept between calls but the walk (the key and
// how many candidates it has passed). It gives what the index and its watch
// give, at the cost of a directory read a call, and is there to check them.

// True when the directory holds an entry of exactly this name, of any kind.
bool entry_named(const char* name) {
  struct stat status;
  return robust_lstat(name, &status) == 0;
}

cache_answer plain_step(cache_walk& walk, cache_entry& found) {
  struct stat here;
  if (int error = stat_current_directory(here); error != 0) return read_failed(error);
  directory_closer closer{host().opendir(".")};
  if (closer.directory == nullptr) return read_failed(errno);
  stand_in_names stand_in = own_file_names();
  bool named_itself_here = stand_in.hidden != nullptr && entry_named(stand_in.named);
  int error = 0;
  bool match = false;
  for (std::uint32_t candidates = 0; !match;) {
    errno = 0;
    struct dirent* entry = host().readdir(closer.directory);
    if (entry == nullptr) {
      if (errno != 0) return read_failed(errno);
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
        !key_matches(walk.key, candidate.key) || candidates++ < walk.passed)
      continue;
    ++walk.passed;
    match = stat_if_file(name, found, error);
  }
  return step_answer(match, error);
}

// Ends every walk and drops what the cache knows of the current directory;
// the run's own file stays noted.
void forget_walks() {
  for (match_list& list : the_cache.lists) list = {};
  the_cache.last_list_id = 0;
  the_cache.use_clock = 0;
  the_cache.memo = {};
  the_cache.budget = {};
  the_cache.index.forget();
  the_cache.watch.stop();
}

// Tells the watch of the own file when its making changed nothing a scan
// reads: its name is not of DOS form, or the index holds it already. A name
// with a path is in another directory, where the watch saw nothing of it.
void own_file_made(const char* hidden_name, const char* named_name) {
  if (std::strchr(hidden_name, '/') != nullptr) return;
  index_entry named;
  if (!make_index_entry(named_name, std::strlen(named_name), named) || the_cache.index.holds(named))
    the_cache.watch.own_change();
}

// Copies text into slot; false when it does not fit.
bool copy_name(const char* text, char (&slot)[own_file_name_size]) {
  std::size_t length = std::strlen(text);
  if (length >= sizeof slot) return false;
  std::memcpy(slot, text, length + 1);
  return true;
}

}  // namespace

cache_answer first_entry(const char* pattern, std::size_t length, cache_walk& walk,
                         cache_entry& found) {
  walk = {};
  // Only a pattern of DOS form is looked up: no path or drive, nothing cut
  // to 8.3 that could find another file. A plain name's key is its entry's,
  // so that one key is made, not two.
  index_entry spelled;
  bool plain_name = length > 0 && make_index_entry(pattern, length, spelled);
  if (plain_name) {
    std::memcpy(walk.key, spelled.key, key_length);
  } else if (length == 0 || !make_name_key(pattern, length, true, walk.key)) {
    return {cache_answer::failed, 0};
  }
  if (the_cache.plain) return plain_step(walk, found);
  // A plain name found by its own stat: the pattern is the entry's name as
  // name_of would spell it.
  auto found_as_spelled = [&](int& error) {
    char name[name_slot_size];
    std::memcpy(name, pattern, length);
    name[length] = '\0';
    return stat_if_file(name, found, error);
  };
  if (int failure = refresh_directory_index(); failure != 0) return read_failed(failure);
  if (has_wildcard(walk.key)) {
    try {
      walk.list_id = current_list(walk.key).id;
    } catch (const std::bad_alloc&) {
      return read_failed(ENOMEM);
    }
  } else if (plain_name && spelling_is_unique(spelled)) {
    // The name can only be its own entry: its stat is the whole lookup, and
    // the hash is not touched (the archive lookup of every ticket comes here).
    int error = 0;
    bool match = found_as_spelled(error);
    walk.passed = 1;
    return step_answer(match, error);
  }
  cache_answer answer = continue_walk(walk, true, cache_fields::status, found);
  if (answer.result == cache_answer::none && answer.error == 0 && plain_name &&
      may_be_new(spelled)) {
    int error = 0;
    if (found_as_spelled(error)) return {cache_answer::found, 0};
    if (error != 0) return {cache_answer::none, error};
  }
  return answer;
}

cache_answer next_entry(cache_walk& walk, cache_fields wanted, cache_entry& found) {
  if (the_cache.plain) return plain_step(walk, found);  // every candidate stat'ed
  return continue_walk(walk, false, wanted, found);
}

entry_standing directory_name_standing(const char* name) {
  if (the_cache.plain) return entry_standing::unknown;
  const remembered_standing& memo = the_cache.memo;
  if (vouched(the_cache.index.generation()) && memo.known &&
      memo.generation == the_cache.index.generation() && std::strcmp(memo.spelled.text, name) == 0)
    return memo.standing;
  index_entry wanted;
  if (!make_index_entry(name, std::strlen(name), wanted)) return entry_standing::unknown;
  return entry_standing_of(wanted);
}

namespace {

entry_kind kind_from_type(unsigned char type) {
  if (type == DT_REG) return entry_kind::regular;
  if (type == DT_LNK || type == DT_UNKNOWN) return entry_kind::unknown;
  return entry_kind::other;
}

// The plain twin's: every name a reading of the directory gives.
int each_entry_read(const std::function<void(const char*, entry_kind)>& visit) {
  struct stat here;
  if (int error = stat_current_directory(here); error != 0) return error;
  directory_closer closer{host().opendir(".")};
  if (closer.directory == nullptr) return errno;
  for (;;) {
    errno = 0;
    struct dirent* entry = host().readdir(closer.directory);
    if (entry == nullptr) return errno;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    visit(entry->d_name, kind_from_type(entry->d_type));
  }
}

}  // namespace

int each_directory_entry(const std::function<void(const char*, entry_kind)>& visit) {
  if (the_cache.plain) return each_entry_read(visit);
  if (int failure = refresh_directory_index(); failure != 0) return failure;
  const directory_index& index = the_cache.index;
  for (std::uint32_t entry = 0; entry < index.count(); ++entry)
    visit(name_of(index.entry(entry)).text, kind_of(index.entry(entry)));
  index.each_other_name(
      [&](const char* name, unsigned char type) { visit(name, kind_from_type(type)); });
  return 0;
}

void note_own_file(const char* hidden_name, const char* named_name) {
  own_file& stand_in = the_cache.stand_in;
  stand_in.active = false;
  if (!copy_name(hidden_name, stand_in.hidden) || !copy_name(named_name, stand_in.named)) return;
  stand_in.active = true;
  own_file_made(hidden_name, named_name);
}

void end_own_file() { the_cache.stand_in.active = false; }

int change_directory(const char* path) {
  int result = host().chdir(path);
  if (result == 0) forget_walks();
  return result;
}

int change_directory_to(int fd) {
  int result = host().fchdir(fd);
  if (result == 0) forget_walks();
  return result;
}

void use_plain_directory_reading(bool plain) {
  the_cache.plain = plain;
  reset_directory_cache();
}

void release_match_lists() {
  for (match_list& list : the_cache.lists) list = {};
}

void reset_directory_cache() {
  forget_walks();
  the_cache.index.release();
  the_cache.stand_in = {};
}

// The one cache of what the current directory holds: its names of DOS form
// and what the directory read told of each, kept so that lookups and walks
// cost no directory read while the directory stays as it was. Its private
// parts (the index, the watch, the match lists, the memo of the last answer,
// the listing's stand-in) are reached only through this interface; it
// follows every change of the current directory, as these are made through
// it, and notices when the directory's names change (reading them again
// within a budget of the lookups, directory_cache.cc).
//
// Beside it, for tests, its plain twin: the same answers from a reading of
// the directory at every call and a stat of every candidate.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "dos_name.h"

// A walk over the entries whose names fit a key, as the caller keeps it
// between calls.
struct cache_walk {
  name_key key{};
  std::uint32_t list_id = 0;  // the match list of a wildcard key, 0 for none
  std::uint32_t passed = 0;   // candidates the walk has gone past
};

// What a walk's step is to find out of the entry: its status, or only that
// it is a regular file.
enum class cache_fields { status, name_only };

// The entry a walk's step found: its name as the directory spells it, and,
// when the status was asked for, its status of this moment.
struct cache_entry {
  dos_name name;
  struct stat status;
};

// How a step ended: found, no (further) match, or failed, when the pattern
// is not of DOS form or the directory could not be read (the walk is then
// not to be kept). error: the host error (errno) behind a failure, or
// behind the first entry that could not be stat'ed; 0 when none.
struct cache_answer {
  enum { found, none, failed } result;
  int error;
};

// Looks up the first length bytes of pattern (a name of DOS form, or a
// pattern with '*' and '?'): fills walk, and reports the first match that,
// links followed, is a regular file.
cache_answer first_entry(const char* pattern, std::size_t length, cache_walk& walk,
                         cache_entry& found);

// The next match of walk; with cache_fields::name_only the status is left
// unfilled and, while the cache is sure the entry is still a regular file,
// no system call is made.
cache_answer next_entry(cache_walk& walk, cache_fields wanted, cache_entry& found);

// Every entry of the current directory as the cache knows it, for a caller
// that accounts for the whole directory beside what the walks report: each
// name of DOS form and each of another form (which no walk reports), with
// the kind the directory read reported (regular; unknown: a link or a kind
// not reported, which a stat settles; other). The names are those the walks
// see: the cache is brought up to date as for a lookup, so a quiet directory
// is not read again. 0, or the host error (errno) that kept the directory
// from being read.
int each_directory_entry(const std::function<void(const char* name, entry_kind kind)>& visit);

// What the cache can tell of a name without a system call.
enum class entry_standing {
  regular,     // a regular file (not a link), and no name has changed since
  not_a_file,  // gone, or something other than a regular file or a link
  unknown,     // a link, a kind the directory read did not report, or a
               // cache nothing vouches for: stat it
};

// The standing of the name as the host spells it, in the current directory
// as it is now; unknown for a name not of DOS form. Never reads the
// directory. The entry next_entry reported last is answered at once.
entry_standing directory_name_standing(const char* name);

// The run's own file: hidden_name (a file this process has just created)
// stands for named_name until end_own_file, so that lookups and walks see
// the hidden file under the named one's name, and its making alone costs no
// new reading of the directory.
void note_own_file(const char* hidden_name, const char* named_name);
void end_own_file();

// Makes path, or the directory open on fd, the current directory, and the
// cache follows it: the host's result (0, or -1 with errno set). Walks under
// way end; the run's own file stays noted.
int change_directory(const char* path);
int change_directory_to(int fd);

// Gives back the room of the match lists the walks made (one of a pattern
// such as *.* holds every name of the directory). A walk under way goes on
// from the same position, making its list again from the index if it takes
// another step.
void release_match_lists();

// Tests only: with plain true every lookup and walk reads the directory from
// its start and stats each candidate, keeping nothing between calls, and no
// name's standing is known without a stat. Resets the cache.
void use_plain_directory_reading(bool plain);

// Ends every walk, drops all the cache holds, the run's own file included,
// and gives back its memory and its descriptor.
void reset_directory_cache();

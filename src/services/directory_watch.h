// Whether the current directory still holds the names its last scan read.
// The watch hides how that is known: a change notification on the directory
// where the host gives one, the directory's time stamps where it does not,
// and what kind of file system the directory is on.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// What the watch can tell of the current directory since the scan that made
// generation.
enum class directory_news {
  changed,        // a name may have changed, or nothing vouches that none
                  // has: read the directory again
  unchanged,      // no change since, as far as the directory's time stamps
                  // or a notification that does not see every change can tell
  vouched,        // no change since, and the notification would have told of
                  // any at once: what the scan read of each entry still holds
  vouched_exact,  // vouched, and the directory matches names byte for byte
};

// The one question. With may_stat false the answer costs no system call: a
// directory the notification does not watch then counts as changed.
directory_news directory_news_since(std::uint32_t generation, bool may_stat);

// Before a scan of the current directory, whose status is here: sets up the
// notification first, so that a change made while the scan runs is seen at
// the next question.
void watch_before_scan(const struct stat& here);

// After the scan that read the directory through directory_fd and made
// generation. holds_names: the scan found a name of DOS form (the
// notification does not tell of the removal of an empty directory).
void watch_after_scan(std::uint32_t generation, const struct stat& here, int directory_fd,
                      bool holds_names);

// Whether the directory of the last scan matches names byte for byte (it
// does not fold case), as far as it could be told: a property of the
// directory that its changes leave as it is.
bool directory_names_exact();

// Ends the notification: the current directory could not be read.
void stop_watching();

// This process has just made one name in the watched directory that changes
// nothing a scan reads (the listing's hidden file beside the listing): when
// its notice is the only one since the scan, it is not taken as a change.
void watch_own_change();

// Private part of the directory cache (directory_cache.h); only the cache
// includes it (scripts/check_include_cycles.sh).
//
// Whether the current directory still holds the names its last scan read.
// The watch hides how that is known: a change notification on the directory
// where the host gives one, the directory's time stamps where it does not,
// and what kind of file system the directory is on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <csignal>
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

class directory_watch {
 public:
  // The one question. With may_stat false the answer costs no system call:
  // a directory the notification does not watch then counts as changed.
  directory_news news_since(std::uint32_t generation, bool may_stat) const;

  // Before a scan of the current directory, whose status is here: sets up
  // the notification first, so that a change made while the scan runs is
  // seen at the next question.
  void before_scan(const struct stat& here);

  // After the scan that read the directory through directory_fd and made
  // generation. holds_names: the scan found a name of DOS form (the
  // notification does not tell of the removal of an empty directory).
  void after_scan(std::uint32_t generation, const struct stat& here, int directory_fd,
                  bool holds_names);

  // Whether the directory of the last scan matches names byte for byte (it
  // does not fold case), as far as it could be told: a property of the
  // directory that its changes leave as it is.
  bool names_exact() const { return recorded_ && exact_names_; }

  // Ends the notification: the current directory could not be read, or is
  // another one now.
  void stop();

  // This process has just made one name in the watched directory that
  // changes nothing a scan reads (the listing's hidden file beside the
  // listing): when its notice is the only one since the scan, it is not
  // taken as a change.
  void own_change();

 private:
  void close_fd();
  void open_fd(const struct stat& here);
  bool watching(const struct stat& here) const;
  bool stamps_unchanged() const;

  int fd_ = -1;  // the watched directory, opened for the notification
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::sig_atomic_t notices_seen_ = 0;  // the count when the scan began
  // What the last scan recorded.
  bool recorded_ = false;
  std::uint32_t generation_ = 0;
  bool holds_names_ = false;
  bool local_ = false;        // on a file system whose every change this host makes
  bool exact_names_ = false;  // names match byte for byte: no case folding
  struct timespec ctime_ {};
  struct timespec mtime_ {};
  struct timespec scan_start_ {};  // coarse clock just before the scan
};

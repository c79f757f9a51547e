// The watch on the current directory.
//
// The notification is the directory's own (fcntl F_NOTIFY): the kernel
// queues a real-time signal for every name created, deleted or renamed in
// it, and the handler counts them, so a question in a quiet directory costs
// no system call. The signal is queued as the kernel makes the change, so a
// change made by this process itself is counted before the call that made
// it returns. Should the signal queue be full, the kernel sends SIGIO
// instead, and the count is then unknown. Unlike an inotify instance, such a
// notification has nothing of its own for the kernel to tear down at the
// end of the process, where an inotify instance waits for a grace period
// that a short run would spend most of its time in.
//
// Without the notification (no such call, or the signals blocked by
// whoever started the run) the directory's ctime and mtime are compared to
// the ones seen at the scan, to the nanosecond; while the recorded ctime is
// not before the coarse clock at the scan's start a later change could carry
// the same time stamp, so the names then count as changed.
//
// Only the events that change which names the directory holds are asked
// for. An event that can come from a child (a time or mode change, an open)
// would make the kernel report every access to every ticket, so a mode
// change of the directory itself made during the run goes unseen, and the
// names read before it keep serving.
#include "directory_watch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/statfs.h>
#include <time.h>

#include <csignal>

#include "host_calls.h"

namespace {

constexpr int notice_events = DN_CREATE | DN_DELETE | DN_RENAME | DN_MULTISHOT;

// Counted by the signal handlers; read, never written, by the rest.
volatile std::sig_atomic_t notices = 0;
volatile std::sig_atomic_t notices_lost = 0;

extern "C" void count_notice(int) { notices = notices + 1; }
extern "C" void note_notices_lost(int) { notices_lost = 1; }

int notice_signal() { return SIGRTMIN; }

struct watch_state {
  int fd = -1;  // the watched directory, opened for the notification
  dev_t device = 0;
  ino_t inode = 0;
  std::sig_atomic_t notices_seen = 0;  // the count when the scan began
  // What the last scan recorded.
  bool recorded = false;
  std::uint32_t generation = 0;
  bool holds_names = false;
  bool local = false;        // on a file system whose every change this host makes
  bool exact_names = false;  // names match byte for byte: no case folding
  struct timespec ctime {};
  struct timespec mtime {};
  struct timespec scan_start {};  // coarse clock just before the scan
};

watch_state the_watch;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool time_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void close_watch() {
  if (the_watch.fd >= 0) (void)host().close(the_watch.fd);  // read-only: nothing lost
  the_watch.fd = -1;
}

// Installs the two handlers once; false when either signal is blocked by
// whoever started the run (it would never arrive) or the host refuses.
bool catch_notices() {
  sigset_t blocked;
  if (host().sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 ||
      sigismember(&blocked, notice_signal()) == 1 || sigismember(&blocked, SIGIO) == 1)
    return false;
  static bool installed = false;
  if (installed) return true;
  struct sigaction action {};
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  action.sa_handler = count_notice;
  if (host().sigaction(notice_signal(), &action, nullptr) != 0) return false;
  action.sa_handler = note_notices_lost;
  installed = host().sigaction(SIGIO, &action, nullptr) == 0;
  return installed;
}

void open_watch(const struct stat& here) {
  if (!catch_notices()) return;
  int fd = retry_on_interrupt([] { return host().open_directory("."); });
  if (fd < 0) return;
  if (host().fcntl(fd, F_SETSIG, notice_signal()) != 0 ||
      host().fcntl(fd, F_NOTIFY, notice_events) != 0) {
    (void)host().close(fd);  // the time stamps take over
    return;
  }
  the_watch.fd = fd;
  the_watch.device = here.st_dev;
  the_watch.inode = here.st_ino;
}

// True while the watched descriptor is the directory here. Its inode stays
// taken while the descriptor is open, so no other directory can have its
// number meanwhile.
bool watching(const struct stat& here) {
  return the_watch.fd >= 0 && here.st_dev == the_watch.device && here.st_ino == the_watch.inode;
}

// Whether the notification sees every change of the directory's names:
// changes made elsewhere on a network file system reach no local one.
bool sees_every_change() {
  constexpr long local_types[] = {0xEF53 /* ext2-4 */,    0x58465342 /* xfs */,
                                  0x9123683E /* btrfs */, 0x01021994 /* tmpfs */,
                                  0xF2F52010 /* f2fs */,  0x794C7630 /* overlay */};
  struct statfs about;
  if (host().statfs(".", &about) != 0) return false;  // a query: unknown counts as remote
  for (long type : local_types)
    if (static_cast<long>(about.f_type) == type) return true;
  return false;
}

// Whether the directory matches names byte for byte: not one whose names
// fold case (a flag of the directory on ext4 and f2fs). Unknown counts as
// folding.
bool names_are_exact(int directory_fd) {
  int flags = 0;
  if (host().get_inode_flags(directory_fd, &flags) != 0) return false;  // a query
  return (flags & FS_CASEFOLD_FL) == 0;
}

// The time-stamp rule, at the cost of one stat of the directory.
bool stamps_unchanged() {
  struct stat here;
  if (robust_stat(".", &here) != 0) return false;
  return here.st_dev == the_watch.device && here.st_ino == the_watch.inode &&
         same_time(here.st_ctim, the_watch.ctime) && same_time(here.st_mtim, the_watch.mtime) &&
         time_before(the_watch.ctime, the_watch.scan_start);
}

}  // namespace

directory_news directory_news_since(std::uint32_t generation, bool may_stat) {
  if (!the_watch.recorded || generation != the_watch.generation) return directory_news::changed;
  if (the_watch.fd >= 0 && the_watch.holds_names) {
    if (notices_lost != 0 || notices != the_watch.notices_seen) return directory_news::changed;
    // A network directory changed elsewhere is seen at its next local change.
    if (!the_watch.local) return directory_news::unchanged;
    return the_watch.exact_names ? directory_news::vouched_exact : directory_news::vouched;
  }
  if (!may_stat || !stamps_unchanged()) return directory_news::changed;
  return directory_news::unchanged;
}

void watch_before_scan(const struct stat& here) {
  the_watch.recorded = false;
  // A notification on this same directory goes on serving: setting up a new
  // one costs more than the question.
  if (!watching(here)) {
    close_watch();
    open_watch(here);
  }
  the_watch.notices_seen = notices;
  notices_lost = 0;
  if (host().clock_gettime(CLOCK_REALTIME_COARSE, &the_watch.scan_start) != 0)
    the_watch.scan_start = {};  // no clock: the scan counts as unverified
}

void watch_after_scan(std::uint32_t generation, const struct stat& here, int directory_fd,
                      bool holds_names) {
  the_watch.device = here.st_dev;
  the_watch.inode = here.st_ino;
  the_watch.ctime = here.st_ctim;
  the_watch.mtime = here.st_mtim;
  the_watch.exact_names = names_are_exact(directory_fd);
  the_watch.local = sees_every_change();
  the_watch.holds_names = holds_names;
  the_watch.generation = generation;
  the_watch.recorded = true;
}

bool directory_names_exact() { return the_watch.recorded && the_watch.exact_names; }

void stop_watching() {
  close_watch();
  the_watch.recorded = false;
}

void watch_own_change() {
  if (the_watch.fd >= 0 && notices_lost == 0 && notices == the_watch.notices_seen + 1)
    the_watch.notices_seen = notices;
}

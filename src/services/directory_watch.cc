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

// Counted by the signal handlers, which can reach nothing but these; read,
// never written, by the rest.
volatile std::sig_atomic_t notices = 0;
volatile std::sig_atomic_t notices_lost = 0;

extern "C" void count_notice(int) { notices = notices + 1; }
extern "C" void note_notices_lost(int) { notices_lost = 1; }

int notice_signal() { return SIGRTMIN; }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool time_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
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

}  // namespace

void directory_watch::close_fd() {
  if (fd_ >= 0) (void)host().close(fd_);  // read-only: nothing lost
  fd_ = -1;
}

void directory_watch::open_fd(const struct stat& here) {
  if (!catch_notices()) return;
  int fd = retry_on_interrupt([] { return host().open_directory("."); });
  if (fd < 0) return;
  if (host().fcntl(fd, F_SETSIG, notice_signal()) != 0 ||
      host().fcntl(fd, F_NOTIFY, notice_events) != 0) {
    (void)host().close(fd);  // the time stamps take over
    return;
  }
  fd_ = fd;
  device_ = here.st_dev;
  inode_ = here.st_ino;
}

// True while the watched descriptor is the directory here. Its inode stays
// taken while the descriptor is open, so no other directory can have its
// number meanwhile.
bool directory_watch::watching(const struct stat& here) const {
  return fd_ >= 0 && here.st_dev == device_ && here.st_ino == inode_;
}

// The time-stamp rule, at the cost of one stat of the directory.
bool directory_watch::stamps_unchanged() const {
  struct stat here;
  if (robust_stat(".", &here) != 0) return false;
  return here.st_dev == device_ && here.st_ino == inode_ && same_time(here.st_ctim, ctime_) &&
         same_time(here.st_mtim, mtime_) && time_before(ctime_, scan_start_);
}

directory_news directory_watch::news_since(std::uint32_t generation, bool may_stat) const {
  if (!recorded_ || generation != generation_) return directory_news::changed;
  if (fd_ >= 0 && holds_names_) {
    if (notices_lost != 0 || notices != notices_seen_) return directory_news::changed;
    // A network directory changed elsewhere is seen at its next local change.
    if (!local_) return directory_news::unchanged;
    return exact_names_ ? directory_news::vouched_exact : directory_news::vouched;
  }
  if (!may_stat || !stamps_unchanged()) return directory_news::changed;
  return directory_news::unchanged;
}

void directory_watch::before_scan(const struct stat& here) {
  recorded_ = false;
  // A notification on this same directory goes on serving: setting up a new
  // one costs more than the question.
  if (!watching(here)) {
    close_fd();
    open_fd(here);
  }
  notices_seen_ = notices;
  notices_lost = 0;
  if (host().clock_gettime(CLOCK_REALTIME_COARSE, &scan_start_) != 0)
    scan_start_ = {};  // no clock: the scan counts as unverified
}

void directory_watch::after_scan(std::uint32_t generation, const struct stat& here,
                                 int directory_fd, bool holds_names) {
  device_ = here.st_dev;
  inode_ = here.st_ino;
  ctime_ = here.st_ctim;
  mtime_ = here.st_mtim;
  exact_names_ = names_are_exact(directory_fd);
  local_ = sees_every_change();
  holds_names_ = holds_names;
  generation_ = generation;
  recorded_ = true;
}

void directory_watch::stop() {
  close_fd();
  recorded_ = false;
}

void directory_watch::own_change() {
  if (fd_ >= 0 && notices_lost == 0 && notices == notices_seen_ + 1) notices_seen_ = notices;
}

// The life of OUT: the hidden copy made beside it, the marker that knows a
// copy again and its lock, the exchange in one step, the removal of the
// earlier copy, and what a failed night leaves. In OUT, files are only ever
// created anew (O_EXCL, O_NOFOLLOW); a preparation that fails removes what
// it made and leaves OUT as it was.
#include "prepared_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ending_signals.h"
#include "file_steps.h"
#include "host_calls.h"
#include "ticket_words.h"

namespace {

constexpr char marker_text[] =
    "This directory is a copy made by kestrel-check --prepare; the next one replaces it whole.\n";

std::string hidden_path(const prepared_copy& out) {
  std::string shown = out.shown;
  std::size_t slash = shown.rfind('/', shown.find_last_not_of('/'));
  return printable((slash == std::string::npos ? "" : shown.substr(0, slash + 1)) + out.hidden);
}

// A file of OUT as it is named in a message.
std::string in_out(const prepared_copy& out, const std::string& name) {
  return printable(out.shown) + "/" + printable(name);
}

// A file of the copy being made, by the path it is written at: beside OUT
// under the hidden name until the exchange.
std::string in_copy(const prepared_copy& out, const std::string& name) {
  if (!out.beside) return in_out(out, name);
  return hidden_path(out) + "/" + printable(name);
}

bool is_empty_directory(int directory) {
  std::vector<std::string> names;
  return names_in(directory, names) && names.empty();
}

// The marker of a copy in directory, opened and locked: a descriptor, or
// no_descriptor with errno ENOENT (no marker) or EWOULDBLOCK (a run that
// is still going holds it).
int lock_marker(int directory) {
  int fd = open_at(directory, prepared_marker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return no_descriptor;
  struct stat status {};
  if (host().fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close_quietly(fd);
    errno = ENOENT;
    return no_descriptor;
  }
  if (retry_on_interrupt([&] { return host().flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    int error = errno;
    close_quietly(fd);
    errno = error;
    return no_descriptor;
  }
  return fd;
}

// Rounds of reading and emptying a copy before its removal gives up: a
// kestrel run still at work in it may add a file (its listing) after a
// reading.
constexpr int removal_rounds = 100;

// Removes a copy: whatever is in it when it is removed, files that arrived
// meanwhile included, then the directory name in parent. The marker goes
// last in every round, so that a copy not wholly removed is still known.
// The number of files removed goes to removed. An ending signal stops it
// (EINTR), the marker still in place, so that the next run removes the
// rest. Only ever called on a directory that is one of ours.
bool remove_copy(int parent, const std::string& name, int directory, std::size_t* removed) {
  for (int round = 0; round < removal_rounds; ++round) {
    std::vector<std::string> names;
    if (!names_in(directory, names)) return false;
    for (const std::string& entry : names) {
      if (entry == prepared_marker) continue;
      if (ending_signal_noted() != 0) {
        errno = EINTR;
        return false;
      }
      if (host().unlinkat(directory, entry.c_str(), 0) == 0) {
        if (removed != nullptr) ++*removed;
      } else if (errno != ENOENT) {
        return false;
      }
    }
    (void)host().unlinkat(directory, prepared_marker, 0);
    if (host().unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  errno = ENOTEMPTY;
  return false;
}

// Whether the directory at the hidden name can only be a copy of ours that
// was never finished or never wholly removed: a directory of this user
// (any, for root) that holds only files, no directory. Anything else there
// is the sysop's, and in the way.
bool is_our_leftover(int left) {
  struct stat status {};
  if (host().fstat(left, &status) != 0) return false;
  uid_t user = host().geteuid();
  if (user != 0 && status.st_uid != user) return false;
  std::vector<std::string> names;
  if (!names_in(left, names)) return false;
  for (const std::string& name : names) {
    struct stat entry {};
    if (host().fstatat(left, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(entry.st_mode))
      return false;
  }
  return true;
}

std::string file_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// A copy that a stopped run left under the hidden name, known by its marker
// or by the name alone, is removed, and the message says what was removed;
// a directory there that is not ours is in the way.
bool clear_leftover(const prepared_copy& out) {
  struct stat status {};
  if (host().fstatat(out.parent, out.hidden.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    say("cannot prepare " + printable(out.shown) + ": " + hidden_path(out) + ": " +
        std::strerror(errno));
    return false;
  }
  int left = S_ISDIR(status.st_mode)
                 ? open_at(out.parent, out.hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)
                 : no_descriptor;
  // A run that is making its copy there holds a lock on the directory
  // from its making on, and on the marker once it is written.
  int marker = left != no_descriptor ? lock_marker(left) : no_descriptor;
  bool busy = left != no_descriptor && marker == no_descriptor && errno == EWOULDBLOCK;
  if (left != no_descriptor && !busy &&
      retry_on_interrupt([&] { return host().flock(left, LOCK_EX | LOCK_NB); }) != 0)
    busy = errno == EWOULDBLOCK;
  if (busy) {
    say("cannot prepare " + printable(out.shown) +
        ": another kestrel-check --prepare is making it");
    close_quietly(marker);
    close_quietly(left);
    return false;
  }
  bool ours = left != no_descriptor && (marker != no_descriptor || is_our_leftover(left));
  bool cleared = false;
  std::size_t removed = 0;
  if (ours) {
    cleared = remove_copy(out.parent, out.hidden, left, &removed);
    if (!cleared && errno == EINTR)
      say("interrupted");
    else if (!cleared)
      say("cannot prepare " + printable(out.shown) + ": cannot remove the copy " +
          hidden_path(out) + ": " + std::strerror(errno));
    else if (marker != no_descriptor)
      say("removed " + hidden_path(out) + ", left by a run that was stopped (" +
          file_count(removed) + ")");
    else
      say("removed " + hidden_path(out) + ", a copy left unfinished by an earlier run (" +
          file_count(removed) + ")");
  } else {
    say("cannot prepare " + printable(out.shown) + ": " + hidden_path(out) +
        " is in the way: it is not a copy made by kestrel-check; move it elsewhere or remove "
        "it, then run again");
  }
  close_quietly(marker);
  close_quietly(left);
  return cleared;
}

// Writes the marker into the directory the copy is made in and locks it.
bool write_marker(prepared_copy& out) {
  int fd = open_at(out.directory, prepared_marker, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    out.created.push_back(prepared_marker);
    out.lock = fd;
    write_outcome outcome = write_all(fd, marker_text, sizeof marker_text - 1);
    if (outcome.count == sizeof marker_text - 1 &&
        retry_on_interrupt([&] { return host().flock(fd, LOCK_EX | LOCK_NB); }) == 0)
      return true;
    errno = outcome.error != 0 ? outcome.error : errno != 0 ? errno : ENOSPC;
  }
  say("cannot write " + in_copy(out, prepared_marker) + ": " + std::strerror(errno));
  return false;
}

std::string simultaneous_start(const prepared_copy& out) {
  return "cannot prepare " + printable(out.shown) +
         ": another kestrel-check --prepare started at the same time and is making it";
}

// Whether the hidden name still names the directory this run made.
bool still_named(const prepared_copy& out) {
  struct stat made {};
  struct stat named {};
  return host().fstat(out.directory, &made) == 0 &&
         host().fstatat(out.parent, out.hidden.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         made.st_ino == named.st_ino && made.st_dev == named.st_dev;
}

// The hidden directory beside OUT that the copy is made in.
bool make_beside(prepared_copy& out) {
  if (!clear_leftover(out)) return false;
  if (host().mkdirat(out.parent, out.hidden.c_str(), 0777) != 0) {
    if (errno == EEXIST)
      say(simultaneous_start(out));
    else
      say("cannot create " + hidden_path(out) + ": " + std::strerror(errno));
    return false;
  }
  out.made = true;
  out.beside = true;
  out.directory = open_at(out.parent, out.hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (out.directory < 0) {
    say("cannot create " + hidden_path(out) + ": " + std::strerror(errno));
    return false;
  }
  // Locked at once, so that a run starting meanwhile sees it taken; and
  // still the one this run made, not one that run removed.
  if (retry_on_interrupt([&] { return host().flock(out.directory, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) out.made = false;  // the other run's to remove
    say(errno == EWOULDBLOCK ? simultaneous_start(out)
                             : "cannot lock " + hidden_path(out) + ": " + std::strerror(errno));
    return false;
  }
  if (!still_named(out)) {
    out.made = false;
    say(simultaneous_start(out));
    return false;
  }
  // The copy takes the place of OUT with OUT's permissions.
  struct stat status {};
  if (out.existing != no_descriptor && host().fstat(out.existing, &status) == 0)
    (void)host().fchmod(out.directory, status.st_mode & 07777);
  return true;
}

// False with errno set when not every byte went out; a write that took
// nothing counts as a full disk.
bool write_whole(int fd, const char* bytes, std::size_t length) {
  write_outcome outcome = write_all(fd, bytes, length);
  if (outcome.count == length) return true;
  errno = outcome.error != 0 ? outcome.error : ENOSPC;
  return false;
}

}  // namespace

std::vector<std::string> created_files::newest_first() const {
  std::vector<std::string> names;
  for (std::size_t start = 0; start < text_.size();) {
    std::size_t end = text_.find('\0', start);
    names.emplace_back(text_, start, end - start);
    start = end + 1;
  }
  return {names.rbegin(), names.rend()};
}

void created_files::drop_names(const std::set<std::string>& names) {
  std::string kept;
  for (std::size_t start = 0; start < text_.size();) {
    std::size_t end = text_.find('\0', start);
    std::string name(text_, start, end - start);
    if (names.count(name) == 0) kept.append(text_, start, end - start + 1);
    start = end + 1;
  }
  text_.swap(kept);
}

// Finds what OUT is and where the copy is made: a new OUT is made beside it
// and renamed into place, an empty one is filled where it is, an earlier
// copy is replaced whole. Anything else is refused.
bool open_copy(const char* path, prepared_copy& out) {
  out.shown = path;
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  std::size_t slash = whole.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  out.base = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (out.base.empty()) out.base.push_back('.');  // OUT is "/"
  out.hidden = "." + out.base + ".kestrel-new";
  out.parent = open_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (out.parent < 0) {
    say("cannot create " + printable(out.shown) + ": " + std::strerror(errno));
    return false;
  }
  // An existing OUT is the user's own path, links followed.
  out.existing = open_at(out.parent, out.base.c_str(), O_RDONLY | O_DIRECTORY);
  if (out.existing < 0) {
    int error = errno;
    if (error == ENOENT) return make_beside(out) && write_marker(out);
    say("cannot prepare " + printable(out.shown) + ": " +
        (error == ENOTDIR ? std::string("it exists and is not a directory")
                          : std::string(std::strerror(error))));
    return false;
  }
  out.existing_lock = lock_marker(out.existing);
  if (out.existing_lock != no_descriptor) {
    // The copy is exchanged with OUT by its name in its parent.
    struct stat named {};
    if (out.base == "." || out.base == "..") {
      say("cannot replace " + printable(out.shown) + ": give it by a path that ends in its name");
      return false;
    }
    if (host().fstatat(out.parent, out.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(named.st_mode)) {
      say("cannot replace " + printable(out.shown) +
          ": it is a symbolic link; give the directory it points to");
      return false;
    }
    return make_beside(out) && write_marker(out);
  }
  if (errno == EWOULDBLOCK) {
    say("cannot prepare " + printable(out.shown) +
        ": another kestrel-check --prepare is making it");
    return false;
  }
  if (errno != ENOENT) {
    say("cannot prepare " + printable(out.shown) + ": " + in_out(out, prepared_marker) + ": " +
        std::strerror(errno));
    return false;
  }
  if (!is_empty_directory(out.existing)) {
    say("cannot prepare " + printable(out.shown) + ": it is not empty");
    return false;
  }
  if (!clear_leftover(out)) return false;
  out.directory = out.existing;
  out.existing = no_descriptor;
  return write_marker(out);
}

// Takes back what the preparation made, so that OUT is as it was and
// nothing is left beside it.
void abandon_copy(prepared_copy& out) {
  if (out.directory == no_descriptor && !out.made) return;
  bool had_files = !out.created.empty();
  for (const std::string& name : out.created.newest_first())
    (void)host().unlinkat(out.directory, name.c_str(), 0);
  out.created.clear();
  if (out.beside && out.made) {
    if (host().unlinkat(out.parent, out.hidden.c_str(), AT_REMOVEDIR) != 0)
      say("could not remove " + hidden_path(out) + ": " + std::strerror(errno));
    else if (out.existing != no_descriptor)
      say(printable(out.shown) + " left as it was");
  } else if (had_files) {
    say(printable(out.shown) + " left empty, as it was");
  }
}

// Creates name in out from source, with the last-write time of original. On
// failure the message names the file; the caller abandons out.
int create_in_copy(prepared_copy& out, const std::string& name) {
  int fd = open_at(out.directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) {
    say_not_written(out, name, errno);
    return no_descriptor;
  }
  out.created.push_back(name);
  return fd;
}

bool take_back(prepared_copy& out, const std::set<std::string>& names) {
  for (const std::string& name : names) {
    if (host().unlinkat(out.directory, name.c_str(), 0) != 0 && errno != ENOENT) {
      say("cannot remove " + in_copy(out, name) + ": " + std::strerror(errno));
      return false;
    }
  }
  out.created.drop_names(names);
  return true;
}

void say_not_written(const prepared_copy& out, const std::string& name, int error) {
  say("cannot write " + in_copy(out, name) + ": " + std::strerror(error));
}

bool write_new(prepared_copy& out, const std::string& name, const file_source& source,
               const struct stat& original) {
  int fd = create_in_copy(out, name);
  if (fd == no_descriptor) return false;
  bool ok = true;
  bool read_failed = false;
  if (source.bytes != nullptr) {
    ok = write_whole(fd, source.bytes->data(), source.bytes->size());
  } else if (source.cloned != nullptr && host().clone_file(fd, source.fd) == 0) {
    *source.cloned = true;
  } else {
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = read_some(source.fd, buffer, sizeof buffer);
      if (got < 0) read_failed = true;
      if (got <= 0) break;
      if (!(ok = write_whole(fd, buffer, static_cast<std::size_t>(got)))) break;
    }
    ok = ok && !read_failed;
  }
  int error = errno;
  if (ok) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    ok = host().futimens(fd, times) == 0;
    error = errno;
  }
  // A copied file is no more readable than the file it copies.
  if (ok && source.fd != no_descriptor) {
    ok = host().fchmod(fd, original.st_mode & 0777) == 0;
    error = errno;
  }
  if (host().close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok)
    say(std::string(read_failed ? "cannot read " + printable(name)
                                : "cannot write " + in_copy(out, name)) +
        ": " + std::strerror(error));
  return ok;
}

// An archive linked by its name alone, before it is opened; false (nothing
// made) when the kernel refuses, so the caller opens it and links or copies.
bool link_regular(prepared_copy& out, int inbound, const std::string& name, still_regular vouched,
                  preparation& result) {
  if (out.links_refused) return false;
  if (host().linkat(inbound, name.c_str(), out.directory, name.c_str(), 0) != 0) {
    out.links_refused = errno != ENOENT && errno != EPERM;
    return false;
  }
  out.created.push_back(name);
  if (vouched != nullptr && vouched(name)) {
    ++result.linked;
    return true;
  }
  struct stat linked {};
  if (host().fstatat(out.directory, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(linked.st_mode)) {
    ++result.linked;
    return true;
  }
  (void)host().unlinkat(out.directory, name.c_str(), 0);
  out.created.pop_back();
  return false;
}

// Why the kernel refused a hard link to an archive, as the summary says it.
std::string link_refusal(int error, const struct stat& original) {
  if ((error == EPERM || error == EACCES) && original.st_uid != host().geteuid())
    return "the archives belong to another user (fs.protected_hardlinks)";
  if (error == EXDEV) return "OUT is on another file system than the inbound";
  if (error == EMLINK) return "an archive has as many hard links as its file system allows";
  if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP)
    return "the file system of OUT has no hard links";
  return std::strerror(error);
}

// An archive: a hard link where the kernel allows one, else a copy that
// shares the archive's data where the file system can (a reflink), else a
// copy of its bytes. The link is made by name (from, in the inbound,
// following a symbolic link with follow), so it is checked to be the file
// that was opened.
bool link_or_copy(prepared_copy& out, int inbound, const std::string& from, const std::string& to,
                  int fd, const struct stat& original, bool follow, preparation& result) {
  int flags = follow ? AT_SYMLINK_FOLLOW : 0;
  if (host().linkat(inbound, from.c_str(), out.directory, to.c_str(), flags) == 0) {
    out.created.push_back(to);
    struct stat linked {};
    if (host().fstatat(out.directory, to.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        linked.st_dev == original.st_dev && linked.st_ino == original.st_ino) {
      ++result.linked;
      return true;
    }
    (void)host().unlinkat(out.directory, to.c_str(), 0);
    out.created.pop_back();
  } else if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP &&
             errno != EOPNOTSUPP && errno != EACCES) {
    say("cannot link " + in_copy(out, to) + ": " + std::strerror(errno));
    return false;
  } else if (result.link_refused.empty()) {
    result.link_refused = link_refusal(errno, original);
  }
  bool cloned = false;
  if (!write_new(out, to, {nullptr, fd, &cloned}, original)) return false;
  ++(cloned ? result.cloned : result.copied);
  return true;
}

// The listing kestrel last wrote in OUT goes into the new copy, so that OUT
// keeps a listing until kestrel replaces it: a copy, since kestrel writes a
// linked PCBDIR in place.
bool carry_listing(prepared_copy& out) {
  int fd = open_at(out.existing, listing_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ELOOP;
  struct stat status {};
  bool ok = host().fstat(fd, &status) == 0;
  if (ok && S_ISREG(status.st_mode)) {
    ok = write_new(out, listing_name, {nullptr, fd}, status);
  } else if (!ok) {
    say("cannot read " + in_out(out, listing_name) + ": " + std::strerror(errno));
  }
  close_quietly(fd);
  return ok;
}

// Puts the copy made beside OUT in OUT's place: renamed there when OUT is
// new, exchanged with OUT in one step when OUT holds an earlier copy, which
// is then removed.
bool put_in_place(prepared_copy& out) {
  if (!out.beside) return true;
  bool replacing = out.existing != no_descriptor;
  if (replacing && !carry_listing(out)) return false;
  unsigned flags = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  int done = host().renameat2(out.parent, out.hidden.c_str(), out.parent, out.base.c_str(), flags);
  if (done != 0 && !replacing && (errno == EINVAL || errno == ENOSYS))
    done = host().renameat2(out.parent, out.hidden.c_str(), out.parent, out.base.c_str(), 0);
  if (done != 0) {
    int error = errno;
    // overlayfs, for one, refuses the exchange as a move across devices.
    bool unable = error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
                  error == EXDEV;
    say("cannot " + std::string(replacing ? "replace " : "put the copy in place as ") +
        printable(out.shown) + ": " +
        (unable && replacing ? std::string("its file system cannot exchange two directories")
                             : std::string(std::strerror(error))));
    return false;
  }
  out.made = false;  // the copy is OUT now
  out.created.clear();
  if (replacing && !remove_copy(out.parent, out.hidden, out.existing, nullptr))
    say(errno == EINTR ? "interrupted: the earlier copy, now " + hidden_path(out) +
                             ", is removed by the next run"
                       : "could not remove the earlier copy, now " + hidden_path(out) + ": " +
                             std::strerror(errno));
  return true;
}

bool replaced_earlier(const prepared_copy& out) {
  return out.beside && out.existing != no_descriptor;
}

void close_copy(prepared_copy& out) {
  for (int* fd : {&out.lock, &out.existing_lock, &out.directory, &out.existing, &out.parent})
    close_quietly(*fd);
}

// The hidden file that replaces an output file at its close: its name, its
// making, the owner and mode it takes over, the rename that keeps it and the
// removal that discards it; and the cases written in place.
#include "replacement_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "directory_cache.h"
#include "ending_signals.h"
#include "host_calls.h"
#include "host_status.h"
#include "text_bytes.h"

namespace {

constexpr std::size_t hidden_suffix_length = 6;
constexpr std::size_t hidden_name_size = output_name_size + 2 + hidden_suffix_length;

// Attempts at a free hidden name before the directory counts as refusing.
constexpr int max_hidden_attempts = 100;

// Everything the unit keeps for the run, in one place, so that one reset
// starts it afresh.
struct replacement_parts {
  // The hidden file: ".NAME." and a random suffix, in the named file's
  // directory, so that no search for ticket or archive names ever reports
  // it. Plain static storage, so that a signal handler can remove it with
  // nothing but unlink.
  char hidden_path[hidden_name_size] = {};
  char replaced_path[output_name_size] = {};
  volatile sig_atomic_t hidden_file_exists = 0;

  // What became of the named file of the output file opened last, and why
  // the one being opened would be written in place, should it be.
  output_fate last_fate = output_fate::as_it_was;
  output_fate in_place_reason = output_fate::in_place;

  // The current directory at the start of the run, by its path and its
  // identity: what output_directory_moved compares. A current directory
  // already removed has no path: it was moved away.
  char directory_path[4096] = {};
  struct stat directory_identity {};
  bool directory_known = false;
  bool directory_gone = false;
};

replacement_parts replacement;

// ---------------------------------------------------------------------------
// What an existing file allows.

// "9I" when the regular file begins with an upper-case letter and Ctrl-Z,
// the read error when its first bytes cannot be read, "00" otherwise. A file
// that cannot be opened for reading is not looked at: whether it may be
// written decides.
file_status protection_of(const char* host_name) {
  int fd = robust_open(host_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return status_ok;
  char first[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof first) {
    ssize_t n = robust_read(fd, first + got, sizeof first - got);
    if (n < 0) {
      file_status status = status_from_errno(errno, failed_step::read);
      discard_descriptor(fd);
      return status;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  discard_descriptor(fd);
  return got == sizeof first && is_protected_start(first[0], first[1]) ? status_protected
                                                                       : status_ok;
}

// The checks made on an existing file before anything is written: a
// directory, a protected file and a file without a write bit are refused.
file_status check_existing_for_output(const char* host_name, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return status_not_writable;
  // The first two bytes are looked at before whether the file can be
  // written: a protected file says so even when it is read-only too.
  if (S_ISREG(info.st_mode)) {
    file_status protection = protection_of(host_name);
    if (!protection.is_success()) return protection;
  }
  // No write bit at all: read-only for this program, whoever runs it.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return status_not_writable;
  return status_ok;
}

// Opens an existing file for writing and cuts it to length 0 in place. A
// FIFO or socket is opened without blocking, so one without a reader fails.
file_status open_existing_in_place(const char* host_name, const struct stat& info, int* fd) {
  file_status status = check_existing_for_output(host_name, info);
  if (!status.is_success()) return status;
  *fd = robust_open(host_name, O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0);
  if (*fd < 0) return status_from_errno(errno, failed_step::open_output);
  return status_ok;
}

// ---------------------------------------------------------------------------
// The hidden file.

// Six letters or digits. Without entropy (early in a boot) the clock, the
// process number and the attempt still differ from one name to the next,
// and the exclusive create catches what they do not.
void make_hidden_suffix(char* suffix, int attempt) {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[hidden_suffix_length];
  if (host().getrandom(random, sizeof random, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof random)) {
    struct timespec now {};
    if (host().clock_gettime(CLOCK_REALTIME, &now) != 0) now = {};
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                             (static_cast<unsigned long long>(host().getpid()) << 40) ^
                             static_cast<unsigned long long>(attempt);
    for (unsigned char& byte : random) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (std::size_t i = 0; i < hidden_suffix_length; ++i)
    suffix[i] = letters[random[i] % (sizeof letters - 1)];
}

// The hidden name for host_name at this attempt, into path.
void make_hidden_path(const char* host_name, int attempt, char (&path)[hidden_name_size]) {
  const char* slash = std::strrchr(host_name, '/');
  std::size_t directory_length =
      slash != nullptr ? static_cast<std::size_t>(slash - host_name) + 1 : 0;
  const char* base = host_name + directory_length;
  std::size_t base_length = std::strlen(base);
  std::size_t length = 0;
  std::memcpy(path, host_name, directory_length);
  length += directory_length;
  path[length++] = '.';
  std::memcpy(path + length, base, base_length);
  length += base_length;
  path[length++] = '.';
  make_hidden_suffix(path + length, attempt);
  length += hidden_suffix_length;
  path[length] = '\0';
}

// Creates the hidden file next to host_name, exclusively, with 0666 less the
// umask, and tells the directory cache that it stands for host_name. -1 with
// errno set when the directory refuses it.
int create_hidden_file(const char* host_name) {
  for (int attempt = 0; attempt < max_hidden_attempts; ++attempt) {
    char path[hidden_name_size];
    make_hidden_path(host_name, attempt, path);
    // The ending signals wait until hidden_file_exists says whether there is
    // a hidden file for the signal handler to remove.
    ending_signals_held held;
    std::memcpy(replacement.hidden_path, path, sizeof path);
    std::memcpy(replacement.replaced_path, host_name, std::strlen(host_name) + 1);
    int fd = robust_open(replacement.hidden_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      replacement.hidden_file_exists = 1;
      note_own_file(replacement.hidden_path, replacement.replaced_path);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Removes the hidden file, if there is one; the named file stays as it was.
void remove_hidden_file() {
  ending_signals_held held;
  if (replacement.hidden_file_exists == 0) return;
  replacement.hidden_file_exists = 0;
  end_own_file();
  (void)host().unlink(replacement.hidden_path);  // nothing more can be done about a failure
}

// Puts the finished hidden file in place of the named one, in one step.
file_status replace_named_file() {
  ending_signals_held held;
  if (host().rename(replacement.hidden_path, replacement.replaced_path) != 0) {
    file_status status = status_from_errno(errno, failed_step::close);
    replacement.hidden_file_exists = 0;
    end_own_file();
    (void)host().unlink(replacement.hidden_path);
    return status;
  }
  replacement.hidden_file_exists = 0;
  end_own_file();
  return status_ok;
}

// The access ACL of a file, as the file system stores it in its extended
// attribute; a file needs nothing more of its attributes to be replaced.
constexpr char access_acl_name[] = "system.posix_acl_access";
// Set by the system for every file it makes: the new file has its own.
constexpr char security_label_name[] = "security.selinux";
constexpr std::size_t attribute_buffer_size = 4096;

struct kept_attributes {
  bool keepable = true;  // the hidden file can take all of them
  char acl[attribute_buffer_size];
  std::size_t acl_size = 0;  // 0: no ACL
};

// The extended attributes of the open file being replaced: an ACL is kept
// by copying it; any other attribute, or names the host cannot give,
// cannot be kept by a new file.
void read_attributes(int fd, kept_attributes& kept) {
  char names[attribute_buffer_size];
  ssize_t length = host().flistxattr(fd, names, sizeof names);
  if (length < 0) {
    kept.keepable = errno == ENOTSUP || errno == ENOSYS;  // a file system without them
    return;
  }
  for (ssize_t at = 0; at < length;) {
    const char* name = names + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    if (std::strcmp(name, security_label_name) == 0) continue;
    if (std::strcmp(name, access_acl_name) != 0) {
      kept.keepable = false;
      return;
    }
    ssize_t size = host().fgetxattr(fd, access_acl_name, kept.acl, sizeof kept.acl);
    if (size <= 0) {
      kept.keepable = false;
      return;
    }
    kept.acl_size = static_cast<std::size_t>(size);
  }
}

// The hidden file takes the owner and group of the file it replaces, then
// its permission bits, then its ACL (whose mask stands for the group bits,
// as in the old file); false when the host refuses any of them.
bool take_over_attributes(int fd, const struct stat& info, const kept_attributes& kept) {
  struct stat made {};
  if (robust_fstat(fd, &made) != 0) return false;
  if ((made.st_uid != info.st_uid || made.st_gid != info.st_gid) &&
      host().fchown(fd, info.st_uid, info.st_gid) != 0)
    return false;
  if (host().fchmod(fd, info.st_mode & 07777) != 0) return false;
  return kept.acl_size == 0 ||
         host().fsetxattr(fd, access_acl_name, kept.acl, kept.acl_size, 0) == 0;
}

// Whether a new file can stand for the named one with its owner: only root
// gives a file to another user, and only the owner (or root) may rename
// over a file in a sticky directory.
bool owner_can_be_kept(const struct stat& info) {
  uid_t user = host().geteuid();
  return user == 0 || info.st_uid == user;
}

// An existing regular file with one name: checked as for writing in place,
// then written under the hidden name. Written in place after all when the
// hidden file could not keep the old file's owner, group, mode or extended
// attributes, or the directory refuses it for lack of permission.
file_status open_for_replacement(const char* host_name, const struct stat& info,
                                 output_file& file) {
  file_status status = check_existing_for_output(host_name, info);
  if (!status.is_success()) return status;
  // Opened without the cut: only whether it can be written is asked here.
  int existing = robust_open(host_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (existing < 0) return status_from_errno(errno, failed_step::open_output);

  kept_attributes kept;
  kept.keepable = owner_can_be_kept(info);
  if (kept.keepable) read_attributes(existing, kept);
  int hidden = -1;
  if (kept.keepable) {
    hidden = create_hidden_file(host_name);
    if (hidden < 0 && (errno == EACCES || errno == EPERM))
      replacement.in_place_reason = output_fate::in_place_refused;
  }
  if (hidden >= 0 && !take_over_attributes(hidden, info, kept)) {
    discard_descriptor(hidden);
    remove_hidden_file();
    hidden = -1;
    kept.keepable = false;
  }
  if (hidden >= 0) {
    discard_descriptor(existing);
    file = {hidden, true};
    return status_ok;
  }
  if (kept.keepable && errno != EACCES && errno != EPERM) {
    status = status_from_errno(errno, failed_step::create);
    discard_descriptor(existing);
    return status;
  }
  if (!kept.keepable) replacement.in_place_reason = output_fate::in_place_kept;
  if (retry_on_interrupt([&] { return host().ftruncate(existing, 0); }) != 0) {
    status = status_from_errno(errno, failed_step::open_output);
    discard_descriptor(existing);
    return status;
  }
  file = {existing, false};
  return status_ok;
}

// Once open, a FIFO or device takes blocking writes: O_NONBLOCK served only
// to make an open without a reader fail instead of wait. False with errno set
// when the host refuses.
bool takes_blocking_writes(int fd) {
  struct stat info {};
  if (robust_fstat(fd, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) return true;
  int flags = robust_fcntl(fd, F_GETFL, 0);
  return flags >= 0 && robust_fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Creates the file through a symbolic link that points at nothing, in place
// as the link says. The open does not cut: a file that appeared meanwhile is
// checked first.
file_status create_through_link(const char* host_name, int* fd) {
  struct stat info {};
  *fd = robust_open(host_name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (*fd < 0) return status_from_errno(errno, failed_step::create);
  if (robust_fstat(*fd, &info) != 0) {
    file_status status = status_from_errno(errno, failed_step::create);
    discard_descriptor(*fd);
    *fd = -1;
    return status;
  }
  if (S_ISREG(info.st_mode) && info.st_size == 0) return status_ok;
  discard_descriptor(*fd);
  *fd = -1;
  if (robust_stat(host_name, &info) != 0) return status_from_errno(errno, failed_step::create);
  return open_existing_in_place(host_name, info, fd);
}

// Opens the host file: under the hidden name where it may replace the named
// one, in place otherwise.
file_status open_host_file(const char* host_name, output_file& file) {
  struct stat link_info {};
  bool named_by_link = robust_lstat(host_name, &link_info) == 0 && S_ISLNK(link_info.st_mode);
  // One hidden file at a time; a second output file is written in place.
  bool may_replace = !named_by_link && replacement.hidden_file_exists == 0;
  replacement.in_place_reason = named_by_link ? output_fate::in_place_link : output_fate::in_place;
  struct stat info {};
  if (robust_stat(host_name, &info) == 0) {
    if (may_replace && S_ISREG(info.st_mode) && info.st_nlink == 1)
      return open_for_replacement(host_name, info, file);
    if (!named_by_link && !S_ISREG(info.st_mode))
      replacement.in_place_reason = output_fate::in_place_device;
    if (!named_by_link && S_ISREG(info.st_mode) && info.st_nlink > 1)
      replacement.in_place_reason = output_fate::in_place_links;
    return open_existing_in_place(host_name, info, &file.fd);
  }
  if (errno != ENOENT) return status_from_errno(errno, failed_step::create);
  if (!may_replace) return create_through_link(host_name, &file.fd);
  // Not there: the hidden file gets 0666 less the umask, as the named file
  // would.
  file.fd = create_hidden_file(host_name);
  if (file.fd < 0) return status_from_errno(errno, failed_step::create);
  file.replaces = true;
  return status_ok;
}

}  // namespace

file_status open_output_file(const char* host_name, output_file& file) {
  file = {};
  replacement.last_fate = output_fate::as_it_was;
  file_status status = open_host_file(host_name, file);
  if (!status.is_success()) {
    file = {};
    return status;
  }
  if (!file.replaces)
    replacement.last_fate = replacement.in_place_reason;  // cut to length 0 by the open
  if (!takes_blocking_writes(file.fd)) {
    status = status_from_errno(errno, failed_step::open_output);
    discard_descriptor(file.fd);
    if (file.replaces) remove_hidden_file();
    file = {};
    return status;
  }
  return status_ok;
}

file_status close_output_file(output_file& file, bool keep) {
  file_status status = status_ok;
  // A file that is to replace another reaches the disk before the rename.
  if (file.replaces && keep && host().fdatasync(file.fd) != 0)
    status = status_from_errno(errno, failed_step::write);
  // Not retried: the descriptor is released whatever close reports.
  if (host().close(file.fd) != 0 && status.is_success())
    status = status_from_errno(errno, failed_step::close);
  if (file.replaces) {
    if (keep && status.is_success()) {
      status = replace_named_file();
      if (status.is_success()) replacement.last_fate = output_fate::replaced;
    } else
      remove_hidden_file();
  }
  file = {};
  return status;
}

void discard_unfinished_output() {
  if (replacement.hidden_file_exists == 0) return;
  replacement.hidden_file_exists = 0;
  (void)host().unlink(replacement.hidden_path);  // a plain system call: safe in a signal handler
}

output_fate last_output_fate() { return replacement.last_fate; }

void note_current_directory() {
  replacement.directory_known = false;
  replacement.directory_gone = false;
  if (host().getcwd(replacement.directory_path, sizeof replacement.directory_path) == nullptr) {
    replacement.directory_gone = errno == ENOENT;
    return;
  }
  replacement.directory_known =
      retry_on_interrupt(
          [] { return host().fstatat(AT_FDCWD, ".", &replacement.directory_identity, 0); }) == 0;
}

bool output_directory_moved() {
  if (replacement.directory_gone) return true;
  if (!replacement.directory_known) return false;
  struct stat now {};
  return robust_stat(replacement.directory_path, &now) != 0 ||
         now.st_dev != replacement.directory_identity.st_dev ||
         now.st_ino != replacement.directory_identity.st_ino;
}

void reset_output_replacement() {
  discard_unfinished_output();
  replacement = replacement_parts{};
}

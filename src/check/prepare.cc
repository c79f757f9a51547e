// The prepared copy on disk. The inbound's names are outside input, so every
// file is opened relative to a directory descriptor: in the inbound without
// following a symbolic link, in OUT only ever created anew (O_EXCL,
// O_NOFOLLOW). Only regular files are copied, and nothing in the inbound is
// written. A preparation that fails removes what it made.
#include "prepare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ascii.h"
#include "directory_index.h"
#include "directory_search.h"
#include "ending_signals.h"
#include "host_calls.h"
#include "return_code.h"

namespace {

constexpr int no_descriptor = -1;

// OUT as the preparation holds it.
struct target {
  std::string shown;  // as the user gave it
  int parent = no_descriptor;
  int directory = no_descriptor;
  std::string base;
  bool made = false;  // created by this run, so removed again on failure
  std::vector<std::string> created;
};

void say(const std::string& text) { std::fprintf(stderr, "kestrel-check: %s\n", text.c_str()); }

std::string printable(const std::string& name) { return printable_bytes(name); }

std::string in_target(const target& out, const std::string& name) {
  return printable(out.shown) + "/" + printable(name);
}

int open_at(int directory, const char* name, int flags, mode_t mode = 0) {
  return retry_on_interrupt(
      [&] { return host().openat(directory, name, flags | O_CLOEXEC, mode); });
}

void close_quietly(int& fd) {
  if (fd != no_descriptor) (void)host().close(fd);
  fd = no_descriptor;
}

bool is_empty_directory(int directory) {
  int copy = host().dup(directory);
  if (copy < 0) return false;
  DIR* listing = host().fdopendir(copy);
  if (listing == nullptr) {
    (void)host().close(copy);
    return false;
  }
  bool empty = true;
  while (struct dirent* entry = host().readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  (void)host().closedir(listing);
  return empty;
}

// Makes out, or takes it when it is an empty directory.
bool open_target(const char* path, target& out) {
  out.shown = path;
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  std::size_t slash = whole.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  out.base = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (out.base.empty()) out.base.push_back('.');  // OUT is "/"
  out.parent = open_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (out.parent < 0) {
    say("cannot create " + printable(out.shown) + ": " + std::strerror(errno));
    return false;
  }
  out.made = host().mkdirat(out.parent, out.base.c_str(), 0777) == 0;
  if (!out.made && errno != EEXIST) {
    say("cannot create " + printable(out.shown) + ": " + std::strerror(errno));
    return false;
  }
  // A directory made here is opened without following a link that could
  // have taken its place; one that existed is the user's own path.
  out.directory =
      open_at(out.parent, out.base.c_str(), O_RDONLY | O_DIRECTORY | (out.made ? O_NOFOLLOW : 0));
  if (out.directory < 0) {
    int error = errno;
    say("cannot prepare " + printable(out.shown) + ": " +
        (error == ENOTDIR ? std::string("it exists and is not a directory")
                          : std::string(std::strerror(error))));
    if (out.made) (void)host().unlinkat(out.parent, out.base.c_str(), AT_REMOVEDIR);
    out.made = false;
    return false;
  }
  if (!out.made && !is_empty_directory(out.directory)) {
    say("cannot prepare " + printable(out.shown) + ": it is not empty");
    return false;
  }
  return true;
}

// Takes back what the preparation made: out itself when it made it, else the
// files in it, so that out is as it was.
void abandon_target(target& out) {
  bool had_files = !out.created.empty();
  for (auto name = out.created.rbegin(); name != out.created.rend(); ++name)
    (void)host().unlinkat(out.directory, name->c_str(), 0);
  out.created.clear();
  if (out.made) {
    if (host().unlinkat(out.parent, out.base.c_str(), AT_REMOVEDIR) == 0)
      say(printable(out.shown) + " removed again");
    else
      say("could not remove " + printable(out.shown) + ": " + std::strerror(errno));
  } else if (had_files) {
    say(printable(out.shown) + " left empty, as it was");
  }
}

// False with errno set when not every byte went out; a write that took
// nothing counts as a full disk.
bool write_whole(int fd, const char* bytes, std::size_t length) {
  write_outcome outcome = write_all(fd, bytes, length);
  if (outcome.count == length) return true;
  errno = outcome.error != 0 ? outcome.error : ENOSPC;
  return false;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  return retry_on_interrupt([&] { return host().read(fd, buffer, size); });
}

// Where the bytes of a new file in out come from: a string or an open file.
struct file_source {
  const std::string* bytes = nullptr;
  int fd = no_descriptor;
};

// Reads the rest of fd into bytes; false (errno set) on a read error.
bool read_rest(int fd, std::string& bytes) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read_some(fd, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Creates name in out from source, with the last-write time of original. On
// failure the message names the file; the caller abandons out.
bool write_new(target& out, const std::string& name, const file_source& source,
               const struct stat& original) {
  int fd = open_at(out.directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) {
    say("cannot write " + in_target(out, name) + ": " + std::strerror(errno));
    return false;
  }
  out.created.push_back(name);
  bool ok = true;
  bool read_failed = false;
  if (source.bytes != nullptr) {
    ok = write_whole(fd, source.bytes->data(), source.bytes->size());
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
  if (host().close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok)
    say(std::string(read_failed ? "cannot read " + printable(name)
                                : "cannot write " + in_target(out, name)) +
        ": " + std::strerror(error));
  return ok;
}

// An archive: a hard link where the file systems allow one, else a copy.
// The link is made by name, so it is checked to be the file that was opened.
bool link_or_copy(target& out, int inbound, const std::string& name, int fd,
                  const struct stat& original, preparation& result) {
  if (host().linkat(inbound, name.c_str(), out.directory, name.c_str(), 0) == 0) {
    out.created.push_back(name);
    struct stat linked {};
    if (host().fstatat(out.directory, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        linked.st_dev == original.st_dev && linked.st_ino == original.st_ino) {
      ++result.linked;
      return true;
    }
    (void)host().unlinkat(out.directory, name.c_str(), 0);
    out.created.pop_back();
  } else if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP &&
             errno != EOPNOTSUPP && errno != EACCES) {
    say("cannot link " + in_target(out, name) + ": " + std::strerror(errno));
    return false;
  }
  ++result.copied;
  return write_new(out, name, {nullptr, fd}, original);
}

bool is_listing_name(const std::string& name) { return equal_any_case(name, "PCBDIR"); }

// One entry of the inbound into out.
bool prepare_entry(target& out, int inbound, const std::string& name, preparation& result) {
  if (is_listing_name(name)) {
    result.not_copied.push_back(
        {"listing", printable(name) + " is not copied: kestrel writes it anew", 0});
    return true;
  }
  int fd = open_at(inbound, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return true;  // gone since the search reported it
  if (fd < 0 && errno == ELOOP) {
    result.not_copied.push_back(
        {"symbolic-link", printable(name) + " is not copied: it is a symbolic link", 0});
    return true;
  }
  if (fd < 0) {
    say("cannot read " + printable(name) + ": " + std::strerror(errno));
    return false;
  }
  struct stat status {};
  bool ok = host().fstat(fd, &status) == 0;
  if (!ok) {
    say("cannot read " + printable(name) + ": " + std::strerror(errno));
  } else if (!S_ISREG(status.st_mode)) {
    result.not_copied.push_back(
        {"not-a-file", printable(name) + " is not copied: it is not an ordinary file", 0});
  } else if (ends_with_any_case(name, ".TIC")) {
    std::string bytes;
    ok = read_rest(fd, bytes);
    if (!ok) {
      say("cannot read " + printable(name) + ": " + std::strerror(errno));
    } else {
      prepared_ticket ticket = prepare_ticket(bytes);
      ok = write_new(out, name, {&ticket.bytes, no_descriptor}, status);
      if (ticket.bytes != bytes) ++result.tickets_rewritten;
      result.tickets[name] = std::move(ticket.changes);
      ++result.tickets_written;
    }
  } else {
    ok = link_or_copy(out, inbound, name, fd, status, result);
  }
  close_quietly(fd);
  return ok;
}

// Every name the directory search reports in the current directory: the
// tickets and every file an archive lookup could find.
bool inbound_names(std::vector<std::string>& names) {
  char pattern[pattern_length] = {};
  std::memcpy(pattern, "*.*", 3);
  search_block block{};
  std::int16_t code = find_first(pattern, block);
  for (; code == 0; code = find_next(block))
    names.emplace_back(block.file_name, strnlen(block.file_name, sizeof block.file_name));
  return code == search_no_more_files;
}

// *.TIC entries the search never reports (a name not of the 8.3 form, a
// directory): kestrel never reads them, so they are not copied either.
void note_unseen_tickets(int inbound, const std::vector<std::string>& names, preparation& result) {
  std::set<std::string> reported(names.begin(), names.end());
  int copy = host().dup(inbound);
  DIR* listing = copy < 0 ? nullptr : host().fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) (void)host().close(copy);
    return;
  }
  std::vector<std::string> unseen;
  while (struct dirent* entry = host().readdir(listing)) {
    std::string name = entry->d_name;
    if (ends_with_any_case(name, ".TIC") && reported.count(name) == 0) unseen.push_back(name);
  }
  (void)host().closedir(listing);
  std::sort(unseen.begin(), unseen.end());
  for (const std::string& name : unseen)
    result.not_copied.push_back(
        {"not-seen", printable(name) + " is not copied: kestrel never reads it", 0});
}

bool fill_target(target& out, const char* directory, preparation& result) {
  if (directory != nullptr && host().chdir(directory) != 0) {
    say(std::string("cannot enter ") + printable(directory) + ": " + std::strerror(errno));
    return false;
  }
  forget_directory_index();
  int inbound = open_at(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY);
  std::vector<std::string> names;
  if (inbound < 0 || !inbound_names(names)) {
    say("cannot read the directory (search code " + std::to_string(return_code) + ")");
    close_quietly(inbound);
    return false;
  }
  note_unseen_tickets(inbound, names, result);
  bool ok = true;
  for (const std::string& name : names) {
    if (ending_signal_pending()) {
      say("interrupted");
      ok = false;
    } else {
      ok = prepare_entry(out, inbound, name, result);
    }
    if (!ok) break;
  }
  close_quietly(inbound);
  if (ok && host().fchdir(out.directory) != 0) {
    say("cannot enter " + printable(out.shown) + ": " + std::strerror(errno));
    ok = false;
  }
  forget_directory_index();
  return ok;
}

}  // namespace

bool prepare_directory(const char* out, const char* directory, preparation& result) {
  // The ending signals are held back while the copy is made, so that it is
  // never left half-made: the preparation stops at the next entry, takes
  // back what it made, and the signal then ends the run as it would have.
  ending_signals_held held;
  target prepared;
  bool ok = open_target(out, prepared) && fill_target(prepared, directory, result);
  if (ok && ending_signal_pending()) {
    say("interrupted");
    ok = false;
  }
  if (!ok) abandon_target(prepared);
  close_quietly(prepared.directory);
  close_quietly(prepared.parent);
  return ok;  // a held signal takes its course as the hold ends
}

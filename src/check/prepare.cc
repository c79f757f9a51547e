// The prepared copy on disk. The inbound's names are outside input, so every
// file is opened relative to a directory descriptor: in the inbound without
// following a symbolic link, in OUT only ever created anew (O_EXCL,
// O_NOFOLLOW). Only regular files are copied (a symbolic link as the file it
// points to), and nothing in the inbound is written. An earlier copy is
// known by its marker and replaced whole: the new copy is made beside it
// and the two are exchanged in one step. A preparation that fails removes
// what it made and leaves OUT as it was.
#include "prepare.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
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
constexpr char listing_name[] = "PCBDIR";
constexpr char marker_text[] =
    "This directory is a copy made by kestrel-check --prepare; the next one replaces it whole.\n";

// OUT as the preparation holds it, and the directory the copy is made in:
// OUT itself when it is new or empty, else a hidden directory beside it that
// takes OUT's place in one step at the end.
struct target {
  std::string shown;  // OUT as the user gave it
  int parent = no_descriptor;
  std::string base;              // OUT's name in parent
  std::string hidden;            // the name of a copy made beside OUT
  int existing = no_descriptor;  // OUT, when it holds an earlier copy
  int existing_lock = no_descriptor;
  bool beside = false;            // the copy is made under the hidden name
  int directory = no_descriptor;  // where the copy is made
  int lock = no_descriptor;       // its marker, locked while the run lasts
  bool made = false;              // that directory was created by this run
  std::vector<std::string> created;
};

void say(const std::string& text) { std::fprintf(stderr, "kestrel-check: %s\n", text.c_str()); }

std::string printable(const std::string& name) { return printable_bytes(name); }

std::string in_target(const target& out, const std::string& name) {
  return printable(out.shown) + "/" + printable(name);
}

std::string hidden_path(const target& out) {
  std::string shown = out.shown;
  std::size_t slash = shown.rfind('/', shown.find_last_not_of('/'));
  return printable((slash == std::string::npos ? "" : shown.substr(0, slash + 1)) + out.hidden);
}

int open_at(int directory, const char* name, int flags, mode_t mode = 0) {
  return retry_on_interrupt(
      [&] { return host().openat(directory, name, flags | O_CLOEXEC, mode); });
}

void close_quietly(int& fd) {
  if (fd != no_descriptor) (void)host().close(fd);
  fd = no_descriptor;
}

// The names in a directory, "." and ".." left out; false when it cannot be
// read.
bool names_in(int directory, std::vector<std::string>& names) {
  // A descriptor of its own: a dup would share the read position.
  int copy = open_at(directory, ".", O_RDONLY | O_DIRECTORY);
  if (copy < 0) return false;
  DIR* listing = host().fdopendir(copy);
  if (listing == nullptr) {
    (void)host().close(copy);
    return false;
  }
  errno = 0;
  while (struct dirent* entry = host().readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  (void)host().closedir(listing);
  return ok;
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

// Removes a copy (its files, then the directory name in parent); only
// ever called on a directory that holds the marker.
bool remove_copy(int parent, const std::string& name, int directory) {
  std::vector<std::string> names;
  bool ok = names_in(directory, names);
  // The marker goes last, so that a copy not wholly removed is still known.
  for (const std::string& entry : names)
    if (entry != prepared_marker) ok = host().unlinkat(directory, entry.c_str(), 0) == 0 && ok;
  if (!ok) return false;
  (void)host().unlinkat(directory, prepared_marker, 0);
  return host().unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// A copy that a stopped run left under the hidden name is removed; anything
// else there is in the way.
bool clear_leftover(const target& out) {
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
  bool cleared = false;
  if (left != no_descriptor) {
    int marker = lock_marker(left);
    if (marker == no_descriptor && errno == EWOULDBLOCK) {
      say("cannot prepare " + printable(out.shown) +
          ": another kestrel-check --prepare is making it");
      close_quietly(left);
      return false;
    }
    if (marker != no_descriptor || is_empty_directory(left))
      cleared = remove_copy(out.parent, out.hidden, left);
    if (marker != no_descriptor && !cleared) {
      say("cannot prepare " + printable(out.shown) + ": cannot remove the copy " +
          hidden_path(out) + ": " + std::strerror(errno));
      close_quietly(marker);
      close_quietly(left);
      return false;
    }
    if (marker != no_descriptor && cleared)
      say("removed " + hidden_path(out) + ", left by a run that was stopped");
    close_quietly(marker);
    close_quietly(left);
  }
  if (!cleared)
    say("cannot prepare " + printable(out.shown) + ": " + hidden_path(out) + " is in the way");
  return cleared;
}

// Writes the marker into the directory the copy is made in and locks it.
bool write_marker(target& out) {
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
  say("cannot write " + in_target(out, prepared_marker) + ": " + std::strerror(errno));
  return false;
}

// The hidden directory beside OUT that the copy is made in.
bool make_beside(target& out) {
  if (!clear_leftover(out)) return false;
  if (host().mkdirat(out.parent, out.hidden.c_str(), 0777) != 0) {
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
  // The copy takes the place of OUT with OUT's permissions.
  struct stat status {};
  if (out.existing != no_descriptor && host().fstat(out.existing, &status) == 0)
    (void)host().fchmod(out.directory, status.st_mode & 07777);
  return true;
}

// Finds what OUT is and where the copy is made: a new OUT is made beside it
// and renamed into place, an empty one is filled where it is, an earlier
// copy is replaced whole. Anything else is refused.
bool open_target(const char* path, target& out) {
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
    say("cannot prepare " + printable(out.shown) + ": " + in_target(out, prepared_marker) + ": " +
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
void abandon_target(target& out) {
  if (out.directory == no_descriptor && !out.made) return;
  bool had_files = !out.created.empty();
  for (auto name = out.created.rbegin(); name != out.created.rend(); ++name)
    (void)host().unlinkat(out.directory, name->c_str(), 0);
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
                                : "cannot write " + in_target(out, name)) +
        ": " + std::strerror(error));
  return ok;
}

// An archive: a hard link where the file systems allow one, else a copy.
// The link is made by name (from, in the inbound, following a symbolic link
// with follow), so it is checked to be the file that was opened.
bool link_or_copy(target& out, int inbound, const std::string& from, const std::string& to, int fd,
                  const struct stat& original, bool follow, preparation& result) {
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
    say("cannot link " + in_target(out, to) + ": " + std::strerror(errno));
    return false;
  }
  ++result.copied;
  return write_new(out, to, {nullptr, fd}, original);
}

std::string upper_text(std::string text) {
  for (char& c : text) c = upper(c);
  return text;
}

bool is_listing_name(const std::string& name) { return equal_any_case(name, listing_name); }

// One ticket of the inbound, read and prepared, before anything is written.
struct ticket_plan {
  std::string name;
  struct stat status {};
  prepared_ticket ticket;
  std::string archive_found;  // the archive kestrel's lookup finds; "" none
  std::string archive_key;    // that name in upper case
  std::uint64_t archive_size = 0;
  bool rewritten = false;    // written with other bytes than the inbound's
  bool left_out = false;     // a duplicate
  std::string renamed_from;  // the inbound's file linked under the ticket's name
};

// Reads a ticket of the inbound; false (message said) when it cannot be read.
bool read_ticket(int inbound, const std::string& name, const code_page* page,
                 std::vector<ticket_plan>& tickets, preparation& result) {
  int fd = open_at(inbound, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return true;  // gone since the search reported it
  if (fd < 0 && errno == ELOOP) {
    result.not_copied.push_back(
        {"symbolic-link", printable(name) + " is not copied: it is a symbolic link", 0});
    return true;
  }
  ticket_plan plan;
  plan.name = name;
  bool ok = fd >= 0 && host().fstat(fd, &plan.status) == 0;
  std::string bytes;
  if (ok && !S_ISREG(plan.status.st_mode)) {
    result.not_copied.push_back(
        {"not-a-file", printable(name) + " is not copied: it is not an ordinary file", 0});
  } else if (ok && (ok = read_rest(fd, bytes))) {
    plan.ticket = prepare_ticket(bytes, page);
    plan.rewritten = plan.ticket.bytes != bytes;
    tickets.push_back(std::move(plan));
  }
  if (!ok) say("cannot read " + printable(name) + ": " + std::strerror(errno));
  close_quietly(fd);
  return ok;
}

// The archive a ticket names, looked up in the inbound as kestrel does.
void look_up_archive(ticket_plan& plan) {
  if (!plan.ticket.has_file || plan.ticket.archive.empty()) return;
  char pattern[pattern_length] = {};
  std::memcpy(pattern, plan.ticket.archive.data(),
              std::min(plan.ticket.archive.size(), name_slot_size));
  search_block block{};
  if (find_first(pattern, block) != 0) return;
  plan.archive_found =
      std::string(block.file_name, strnlen(block.file_name, sizeof block.file_name));
  plan.archive_key = upper_text(plan.archive_found);
  plan.archive_size = found_size(block);
}

// The CRC-32 of a regular file of the inbound (the current directory),
// not following a link; nullopt when it cannot be read.
std::optional<std::uint32_t> crc_of_file(const std::string& name) {
  int fd = retry_on_interrupt([&] {
    return host().open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  struct stat status {};
  bool ok = fd >= 0 && host().fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  uLong sum = crc32(0L, Z_NULL, 0);
  static char buffer[1 << 16];
  for (ssize_t got = 0; ok && (got = read_some(fd, buffer, sizeof buffer)) != 0;) {
    ok = got > 0;
    if (ok) sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got));
  }
  close_quietly(fd);
  if (!ok) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

// The CRC-32s of the inbound's files, each read at most once.
struct crc_cache {
  std::map<std::string, std::optional<std::uint32_t>> known;

  std::optional<std::uint32_t> of(const std::string& name) {
    auto [entry, added] = known.emplace(name, std::nullopt);
    if (added) entry->second = crc_of_file(name);
    return entry->second;
  }
};

bool matches(const prepared_ticket& ticket, std::uint64_t size, std::optional<std::uint32_t> crc) {
  return ticket.has_size && ticket.has_crc && crc && ticket.size == size && ticket.crc == *crc;
}

// One ticket per archive: of several that name the same one, the one whose
// Size and Crc match it, else (several match, or none) the newest.
void leave_out_duplicates(std::vector<ticket_plan>& tickets, crc_cache& crcs, preparation& result) {
  std::map<std::string, std::vector<std::size_t>> by_archive;
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    const ticket_plan& plan = tickets[i];
    std::string key = plan.archive_key.empty() ? upper_text(plan.ticket.archive) : plan.archive_key;
    if (plan.ticket.has_file && !key.empty()) by_archive[key].push_back(i);
  }
  for (const auto& [key, group] : by_archive) {
    if (group.size() < 2) continue;
    std::vector<std::size_t> pool;
    if (!tickets[group.front()].archive_key.empty()) {
      std::optional<std::uint32_t> crc = crcs.of(tickets[group.front()].archive_found);
      for (std::size_t i : group)
        if (matches(tickets[i].ticket, tickets[i].archive_size, crc)) pool.push_back(i);
    }
    if (pool.empty()) pool = group;
    std::size_t kept = pool.front();
    for (std::size_t i : pool) {
      const struct timespec& a = tickets[i].status.st_mtim;
      const struct timespec& b = tickets[kept].status.st_mtim;
      if (a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec)) kept = i;
    }
    for (std::size_t i : group) {
      if (i == kept) continue;
      tickets[i].left_out = true;
      result.not_copied.push_back({"duplicate",
                                   printable(tickets[i].name) + ": duplicate of " +
                                       printable(tickets[kept].name) + ": left out",
                                   0});
    }
  }
}

// The regular files of the inbound by name (any name, not only those the
// directory search reports), with their sizes: where a renamed archive is
// looked for.
std::vector<std::pair<std::string, std::uint64_t>> regular_files(int inbound) {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  if (!names_in(inbound, names)) return files;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat status {};
    if (ends_with_any_case(name, ".TIC") || is_listing_name(name)) continue;
    if (host().fstatat(inbound, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode))
      files.emplace_back(name, static_cast<std::uint64_t>(status.st_size));
  }
  return files;
}

// An archive that kestrel's lookup does not find may be in the inbound under
// the name a mailer gave it (FOO.ZI0, foo.zip.1, another letter case): a
// regular file of exactly the ticket's Size and Crc that no other ticket
// names. Only files of a wanted size are read.
void find_renamed_archives(int inbound, std::vector<ticket_plan>& tickets, crc_cache& crcs,
                           std::set<std::string>& taken) {
  std::set<std::string> named;
  bool wanted = false;
  for (const ticket_plan& plan : tickets) {
    named.insert(upper_text(plan.ticket.archive));
    if (!plan.archive_key.empty()) named.insert(plan.archive_key);
    wanted = wanted || (!plan.left_out && plan.archive_key.empty() && plan.ticket.has_size &&
                        plan.ticket.has_crc);
  }
  if (!wanted) return;
  std::vector<std::pair<std::string, std::uint64_t>> files = regular_files(inbound);
  for (ticket_plan& plan : tickets) {
    const prepared_ticket& ticket = plan.ticket;
    name_key key;
    if (plan.left_out || !plan.archive_key.empty() || !ticket.has_size || !ticket.has_crc ||
        !make_name_key(ticket.archive.data(), ticket.archive.size(), false, key))
      continue;
    for (const auto& [name, size] : files) {
      if (size != ticket.size || taken.count(name) != 0 || named.count(upper_text(name)) != 0)
        continue;
      if (!matches(ticket, size, crcs.of(name))) continue;
      plan.renamed_from = name;
      taken.insert(name);
      plan.ticket.changes.push_back(
          {"archive-renamed", "archive found as " + printable(name) + " by its Size and Crc", 0});
      break;
    }
  }
}

// An entry of the inbound other than a ticket into out: a regular file, or
// the regular file a symbolic link points to, with its size and date.
bool prepare_archive(target& out, int inbound, const std::string& name, preparation& result) {
  struct stat entry {};
  if (host().fstatat(inbound, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;  // gone since the search reported it
  bool link = S_ISLNK(entry.st_mode);
  int fd =
      open_at(inbound, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | (link ? 0 : O_NOFOLLOW));
  if (fd < 0 && (errno == ENOENT || errno == ELOOP) && link) {
    result.not_copied.push_back({"symbolic-link",
                                 printable(name) + " is not copied: it is a symbolic link to " +
                                     (errno == ENOENT ? "nothing" : "a link loop"),
                                 0});
    return true;
  }
  if (fd < 0 && errno == ENOENT) return true;
  struct stat status {};
  bool ok = fd >= 0 && host().fstat(fd, &status) == 0;
  if (!ok) {
    say("cannot read " + printable(name) + ": " + std::strerror(errno));
  } else if (!S_ISREG(status.st_mode)) {
    result.not_copied.push_back({link ? "symbolic-link" : "not-a-file",
                                 printable(name) + " is not copied: it is " +
                                     (link ? "a symbolic link to " : "") + "not an ordinary file",
                                 0});
  } else {
    ok = link_or_copy(out, inbound, name, name, fd, status, link, result);
  }
  close_quietly(fd);
  return ok;
}

// A renamed archive into out under the name its ticket gives.
bool prepare_renamed(target& out, int inbound, const ticket_plan& plan, preparation& result) {
  int fd = open_at(inbound, plan.renamed_from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat status {};
  bool ok = fd >= 0 && host().fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!ok)
    say("cannot read " + printable(plan.renamed_from) + ": " +
        std::strerror(fd >= 0 && errno == 0 ? EINVAL : errno));
  else
    ok = link_or_copy(out, inbound, plan.renamed_from, plan.ticket.archive, fd, status, false,
                      result);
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
  std::vector<std::string> all, unseen;
  (void)names_in(inbound, all);
  for (const std::string& name : all)
    if (ends_with_any_case(name, ".TIC") && reported.count(name) == 0) unseen.push_back(name);
  std::sort(unseen.begin(), unseen.end());
  for (const std::string& name : unseen)
    result.not_copied.push_back(
        {"not-seen", printable(name) + " is not copied: kestrel never reads it", 0});
}

// Whether to go on with the next entry: not once an ending signal is
// pending (held back while the copy is made).
bool go_on() {
  if (!ending_signal_pending()) return true;
  say("interrupted");
  return false;
}

// Reads the inbound's tickets, settles duplicates and renamed archives,
// then writes the tickets and brings in every archive.
bool fill_from(target& out, int inbound, const std::vector<std::string>& names,
               const code_page* page, preparation& result) {
  std::vector<ticket_plan> tickets;
  std::vector<std::string> others;
  for (const std::string& name : names) {
    if (!go_on()) return false;
    if (is_listing_name(name))
      result.not_copied.push_back(
          {"listing", printable(name) + " is not copied: kestrel writes it anew", 0});
    else if (!ends_with_any_case(name, ".TIC"))
      others.push_back(name);
    else if (!read_ticket(inbound, name, page, tickets, result))
      return false;
  }
  for (ticket_plan& plan : tickets) look_up_archive(plan);
  crc_cache crcs;
  leave_out_duplicates(tickets, crcs, result);
  std::set<std::string> taken;
  find_renamed_archives(inbound, tickets, crcs, taken);
  for (ticket_plan& plan : tickets) {
    if (plan.left_out) continue;
    if (plan.rewritten) ++result.tickets_rewritten;
    if (!go_on() || !write_new(out, plan.name, {&plan.ticket.bytes, no_descriptor}, plan.status))
      return false;
    result.tickets[plan.name] = std::move(plan.ticket.changes);
    ++result.tickets_written;
  }
  for (const std::string& name : others) {
    if (taken.count(name) != 0) continue;
    if (!go_on() || !prepare_archive(out, inbound, name, result)) return false;
  }
  for (const ticket_plan& plan : tickets)
    if (!plan.renamed_from.empty() && !prepare_renamed(out, inbound, plan, result)) return false;
  return true;
}

bool fill_target(target& out, const char* directory, const code_page* page, preparation& result) {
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
  bool ok = fill_from(out, inbound, names, page, result);
  close_quietly(inbound);
  if (ok && host().fchdir(out.directory) != 0) {
    say("cannot enter " + printable(out.shown) + ": " + std::strerror(errno));
    ok = false;
  }
  forget_directory_index();
  return ok;
}

// The listing kestrel last wrote in OUT goes into the new copy, so that OUT
// keeps a listing until kestrel replaces it: a copy, since kestrel writes a
// linked PCBDIR in place.
bool carry_listing(target& out) {
  int fd = open_at(out.existing, listing_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ELOOP;
  struct stat status {};
  bool ok = host().fstat(fd, &status) == 0;
  if (ok && S_ISREG(status.st_mode)) {
    ok = write_new(out, listing_name, {nullptr, fd}, status);
  } else if (!ok) {
    say("cannot read " + in_target(out, listing_name) + ": " + std::strerror(errno));
  }
  close_quietly(fd);
  return ok;
}

// Puts the copy made beside OUT in OUT's place: renamed there when OUT is
// new, exchanged with OUT in one step when OUT holds an earlier copy, which
// is then removed.
bool put_in_place(target& out) {
  if (!out.beside) return true;
  bool replacing = out.existing != no_descriptor;
  if (replacing && !carry_listing(out)) return false;
  unsigned flags = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  int done = host().renameat2(out.parent, out.hidden.c_str(), out.parent, out.base.c_str(), flags);
  if (done != 0 && !replacing && (errno == EINVAL || errno == ENOSYS))
    done = host().renameat2(out.parent, out.hidden.c_str(), out.parent, out.base.c_str(), 0);
  if (done != 0) {
    int error = errno;
    bool unable = error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
    say("cannot " + std::string(replacing ? "replace " : "put the copy in place as ") +
        printable(out.shown) + ": " +
        (unable && replacing ? std::string("its file system cannot exchange two directories")
                             : std::string(std::strerror(error))));
    return false;
  }
  out.made = false;  // the copy is OUT now
  out.created.clear();
  if (replacing && !remove_copy(out.parent, out.hidden, out.existing))
    say("could not remove the earlier copy, now " + hidden_path(out) + ": " + std::strerror(errno));
  return true;
}

}  // namespace

bool prepare_directory(const char* out, const char* directory, const code_page* page,
                       preparation& result) {
  // The ending signals are held back while the copy is made, so that it is
  // never left half-made: the preparation stops at the next entry, takes
  // back what it made, and the signal then ends the run as it would have.
  ending_signals_held held;
  target prepared;
  bool ok = open_target(out, prepared) && fill_target(prepared, directory, page, result) &&
            go_on() && put_in_place(prepared);
  if (!ok) abandon_target(prepared);
  result.replaced = ok && prepared.beside && prepared.existing != no_descriptor;
  for (int* fd : {&prepared.lock, &prepared.existing_lock, &prepared.directory, &prepared.existing,
                  &prepared.parent})
    close_quietly(*fd);
  return ok;  // a held signal takes its course as the hold ends
}

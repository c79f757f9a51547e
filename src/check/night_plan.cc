// The plan of the night: every ticket of the inbound read and prepared,
// the archive each names looked up as kestrel does, the duplicates left out,
// renamed archives found by their Size and Crc; then the plan written into
// the prepared copy. The inbound's names are outside input, so every file
// is opened relative to its descriptor without following a symbolic link
// (an archive's link is followed to the regular file it points to), and
// nothing in the inbound is written.
#include "night_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ascii.h"
#include "crc_workers.h"
#include "directory_cache.h"
#include "directory_search.h"
#include "dos_name.h"
#include "ending_signals.h"
#include "file_steps.h"
#include "files_bbs.h"
#include "held_tickets.h"
#include "host_calls.h"
#include "name_table.h"
#include "prepared_copy.h"
#include "progress.h"
#include "return_code.h"
#include "services_state.h"
#include "ticket_read_ahead.h"
#include "ticket_words.h"

namespace {

// A ticket's file as the plan reads it: opened without following a link or
// blocking on a FIFO, its kind checked, read whole when it is a file.
struct ticket_file {
  int open_error = 0;  // the open's errno
  int read_error = 0;  // the fstat's or a read's errno
  struct stat status {};
  std::string bytes;
};

constexpr int ticket_open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

ticket_file read_ticket_file(int inbound, const std::string& name) {
  ticket_file file;
  int fd = open_at(inbound, name.c_str(), ticket_open_flags);
  if (fd < 0) {
    file.open_error = errno;
    return file;
  }
  if (host().fstat(fd, &file.status) != 0 ||
      (S_ISREG(file.status.st_mode) && !read_rest(fd, file.bytes)))
    file.read_error = errno;
  close_quietly(fd);
  return file;
}

// The next ticket read ahead, when it is name; a ticket the read-ahead left
// (one too large for it) is read here.
ticket_file next_ticket_file(ticket_read_ahead* ahead, int inbound, const std::string& name) {
  if (ahead == nullptr || ahead->next() >= ahead->size() || ahead->name(ahead->next()) != name)
    return read_ticket_file(inbound, name);
  ticket_read_ahead::ticket read = ahead->take();
  if (read.unopened || (read.left && read.stat_error == 0 && S_ISREG(read.info.st_mode)))
    return read_ticket_file(inbound, name);
  ticket_file file;
  file.open_error = read.open_error;
  file.read_error = read.stat_error != 0 ? read.stat_error : read.read_error;
  file.status = read.info;
  file.bytes = std::move(read.bytes);
  return file;
}

// Reads a ticket of the inbound and writes it into out as kestrel reads it,
// and into held for the report; false (message said) when it cannot be read
// or written.
bool read_ticket(prepared_copy& out, held_tickets* held, ticket_read_ahead* ahead, int inbound,
                 std::uint32_t at, const std::string& name, const code_page* page, night_plan& plan,
                 preparation& result) {
  ticket_file file = next_ticket_file(ahead, inbound, name);
  if (file.open_error == ENOENT) return true;  // gone since the search reported it
  if (file.open_error == ELOOP) {
    result.not_copied.push_back(
        {"symbolic-link", printable(name) + " is not copied: it is a symbolic link", 0});
    return true;
  }
  if (file.open_error == 0 && file.read_error == 0 && !S_ISREG(file.status.st_mode)) {
    result.not_copied.push_back(
        {"not-a-file", printable(name) + " is not copied: it is not an ordinary file", 0});
    return true;
  }
  if (file.open_error != 0 || file.read_error != 0) {
    int error = file.open_error != 0 ? file.open_error : file.read_error;
    say("cannot read " + printable(name) + ": " + std::strerror(error));
    return false;
  }
  const std::string& bytes = file.bytes;
  const struct stat& status = file.status;
  prepared_ticket prepared = prepare_ticket(bytes, page);
  ticket_plan ticket;
  ticket.name = at;
  ticket.written_seconds = status.st_mtim.tv_sec;
  ticket.written_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  ticket.rewritten = prepared.bytes != bytes;
  ticket.archive = plan.file_lines.add(prepared.archive);
  ticket.ticket = {prepared.size, prepared.crc, prepared.has_file, prepared.has_size,
                   prepared.has_crc};
  if (!write_new(out, name, {&prepared.bytes, no_descriptor}, status)) return false;
  if (held != nullptr) held->add(name, prepared.bytes);
  if (ticket.rewritten) ++result.tickets_rewritten;
  ++result.tickets_written;
  result.tickets.note(name, prepared.changes);
  plan.tickets.push_back(ticket);
  return true;
}

// The inbound's names by their 8.3 key, the names of one key in directory
// order: what kestrel's lookup of a plain name finds, known without a stat.
// An entry is a hash of its key and the name's number (8 bytes, where the
// key itself would take 16): names whose keys share a hash are told apart
// by their keys at the look-up.
class names_by_key {
 public:
  explicit names_by_key(const std::vector<short_name>& names) : names_(names) {
    entries_.reserve(names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      name_key key;
      std::string_view name = names[i].view();
      if (make_name_key(name.data(), name.size(), false, key)) entries_.push_back({hash(key), i});
    }
    std::sort(entries_.begin(), entries_.end(), [](const keyed& a, const keyed& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
    });
  }

  // The numbers of the names kestrel takes for text, in directory order;
  // none when text is not a plain name of DOS form or no name of the inbound
  // has its key.
  std::vector<std::uint32_t> spellings(std::string_view text) const {
    std::vector<std::uint32_t> found;
    name_key wanted;
    if (!make_name_key(text.data(), std::min(text.size(), name_slot_size), false, wanted))
      return found;
    auto before = [](const keyed& a, const keyed& b) { return a.hash < b.hash; };
    auto [first, last] =
        std::equal_range(entries_.begin(), entries_.end(), keyed{hash(wanted), 0}, before);
    for (auto at = first; at != last; ++at) {
      std::string_view name = names_[at->index].view();
      name_key key;
      if (make_name_key(name.data(), name.size(), false, key) &&
          std::memcmp(key, wanted, key_length) == 0)
        found.push_back(at->index);
    }
    return found;
  }

  // The number of the name spelled exactly so; ticket_plan::none when the
  // inbound's names do not hold it.
  std::uint32_t number_of(std::string_view name) const {
    for (std::uint32_t number : spellings(name))
      if (names_[number].view() == name) return number;
    return ticket_plan::none;
  }

 private:
  struct keyed {
    std::uint32_t hash;
    std::uint32_t index;
  };
  static std::uint32_t hash(const name_key& key) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : key) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  const std::vector<short_name>& names_;
  std::vector<keyed> entries_;
};

// The archive a ticket names, as kestrel's lookup finds it in the inbound:
// a plain name through the names the search reported (the first of its key
// in directory order), anything else (a wildcard, a name kestrel cuts, none
// there) through the lookup itself.
void look_up_archive(night_plan& plan, ticket_plan& ticket, const names_by_key& keys) {
  std::string_view archive = plan.file_line(ticket);
  if (!ticket.ticket.has_file || archive.empty()) return;
  std::vector<std::uint32_t> spellings = keys.spellings(archive);
  if (!spellings.empty()) {
    ticket.archive_found = spellings.front();
    return;
  }
  char pattern[pattern_length] = {};
  std::memcpy(pattern, archive.data(), std::min(archive.size(), name_slot_size));
  search_block block{};
  if (find_first(pattern, block) != 0) return;
  std::string_view found(block.file_name, strnlen(block.file_name, sizeof block.file_name));
  ticket.archive_found = keys.number_of(found);
  if (ticket.archive_found != ticket_plan::none) return;
  plan.found_beside.emplace_back(found);
  ticket.archive_found =
      static_cast<std::uint32_t>(plan.names->size() + plan.found_beside.size() - 1);
}

// The size of a regular file of the inbound, a link followed as kestrel's
// lookup follows it.
std::optional<std::uint64_t> size_of(int inbound, const std::string& name) {
  struct stat status {};
  if (host().fstatat(inbound, name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// The CRC-32s of the inbound's files, each read at most once.
struct crc_cache {
  std::map<std::string, std::optional<std::uint32_t>>& known;

  std::optional<std::uint32_t> of(const std::string& name) {
    auto [entry, added] = known.emplace(name, std::nullopt);
    if (added) entry->second = archive_crc(name, false);
    return entry->second;
  }
};

bool matches(const ticket_card& ticket, std::optional<std::uint64_t> size,
             std::optional<std::uint32_t> crc) {
  return ticket.has_size && ticket.has_crc && size && crc && ticket.size == *size &&
         ticket.crc == *crc;
}

bool newer(const ticket_plan& a, const ticket_plan& b) {
  return a.written_seconds > b.written_seconds ||
         (a.written_seconds == b.written_seconds && a.written_nanoseconds >= b.written_nanoseconds);
}

// One ticket per archive as kestrel's lookup sees it: the tickets whose
// names it takes for one file (FOO.ZIP and foo.zip alike) are one group, and
// so are the files of the inbound it takes for that name (it lists the
// first in directory order for all of them). Of the group, the ticket whose
// Size and Crc match one of those files is kept, else (several match, or
// none) the newest; only the file it describes goes into the copy, so that
// kestrel lists it with its own size and date there.
void settle_archive(night_plan& plan, const std::vector<std::size_t>& group,
                    const std::vector<std::uint32_t>& numbers, int inbound, crc_cache& crcs,
                    preparation& result) {
  std::vector<ticket_plan>& tickets = plan.tickets;
  std::vector<std::string> spellings;
  for (std::uint32_t number : numbers) spellings.emplace_back(plan.name(number));
  // The file each ticket describes by its Size and Crc; spellings.size() when none.
  std::vector<std::size_t> described(group.size(), spellings.size());
  std::vector<std::optional<std::uint64_t>> sizes;
  for (const std::string& name : spellings) sizes.push_back(size_of(inbound, name));
  std::vector<std::size_t> pool;
  for (std::size_t g = 0; g < group.size(); ++g) {
    const ticket_card& ticket = tickets[group[g]].ticket;
    for (std::size_t s = 0; s < spellings.size() && described[g] == spellings.size(); ++s)
      if (ticket.has_size && sizes[s] == ticket.size &&
          matches(ticket, sizes[s], crcs.of(spellings[s])))
        described[g] = s;
    if (described[g] != spellings.size()) pool.push_back(g);
  }
  if (pool.empty())
    for (std::size_t g = 0; g < group.size(); ++g) pool.push_back(g);
  std::size_t kept = pool.front();
  for (std::size_t g : pool)
    if (newer(tickets[group[g]], tickets[group[kept]])) kept = g;
  ticket_plan& keeper = tickets[group[kept]];
  // The file of the kept ticket: the one it describes, else the one its
  // File line spells, else the one kestrel's lookup finds.
  std::size_t file = described[kept];
  for (std::size_t s = 0; s < spellings.size() && file == spellings.size(); ++s)
    if (spellings[s] == plan.file_line(keeper)) file = s;
  if (file == spellings.size()) file = 0;
  if (!spellings.empty()) keeper.archive_found = numbers[file];
  const std::string keeper_name(plan.name(keeper.name));
  for (std::size_t s = 0; s < spellings.size(); ++s) {
    if (s == file) continue;
    plan.unlinked.insert(spellings[s]);
    result.not_copied.push_back(
        {"same-name",
         printable(spellings[s]) + " is not copied: kestrel takes it for " +
             printable(spellings[file]) + ", which " + printable(keeper_name) +
             " describes; give it another 8.3 name, and its ticket's File line too, to list it",
         0});
  }
  for (std::size_t g = 0; g < group.size(); ++g) {
    if (g == kept) continue;
    ticket_plan& other = tickets[group[g]];
    other.left_out = true;
    const std::string other_name(plan.name(other.name));
    if (described[g] != spellings.size() && described[g] != file)
      result.not_copied.push_back(
          {"same-name",
           printable(other_name) + ": its archive " + printable(spellings[described[g]]) +
               " is not copied (kestrel takes it for " + printable(spellings[file]) + "): left out",
           0});
    else
      result.not_copied.push_back(
          {"duplicate",
           printable(other_name) + ": duplicate of " + printable(keeper_name) + ": left out", 0});
  }
}

// Settles every archive that several tickets name, or that the inbound
// holds under several names kestrel takes for one.
void leave_out_duplicates(night_plan& plan, const names_by_key& keys, int inbound, crc_cache& crcs,
                          preparation& result) {
  const std::vector<ticket_plan>& tickets = plan.tickets;
  // The tickets that name a file, by the name kestrel's lookup takes, in
  // upper case: one number a ticket, sorted, rather than a map of them.
  auto looked_up = [&](std::uint32_t i) {
    const ticket_plan& ticket = tickets[i];
    return ticket.archive_found == ticket_plan::none ? plan.file_line(ticket)
                                                     : plan.name(ticket.archive_found);
  };
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    std::string_view x = looked_up(a), y = looked_up(b);
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
      auto cx = static_cast<unsigned char>(upper(x[k])),
           cy = static_cast<unsigned char>(upper(y[k]));
      if (cx != cy) return cx < cy;
    }
    return x.size() < y.size();
  };
  std::vector<std::uint32_t> naming;
  for (std::uint32_t i = 0; i < tickets.size(); ++i)
    if (tickets[i].ticket.has_file && !looked_up(i).empty()) naming.push_back(i);
  std::stable_sort(naming.begin(), naming.end(), before);
  for (auto start = naming.begin(); start != naming.end();) {
    auto end =
        std::find_if(start, naming.end(), [&](std::uint32_t i) { return before(*start, i); });
    std::vector<std::size_t> group(start, end);
    start = end;
    const std::uint32_t found = tickets[group.front()].archive_found;
    std::vector<std::uint32_t> spellings;
    if (found != ticket_plan::none) spellings = keys.spellings(plan.name(found));
    // A wildcard's or a cut name's lookup finds one file, whatever shares its key.
    if (spellings.empty() && found != ticket_plan::none) spellings.push_back(found);
    if (group.size() < 2 && spellings.size() < 2) continue;
    settle_archive(plan, group, spellings, inbound, crcs, result);
  }
}

// The regular files of the inbound (any name, not only those the directory
// search reports) of the sizes wanted, by size and then by name: where a
// renamed archive is looked for. Files of other sizes are never kept, so the
// search takes room for the few that may be one.
std::vector<std::pair<std::uint64_t, std::string>> files_of_sizes(
    int inbound, const std::vector<std::uint64_t>& sizes) {
  std::vector<std::pair<std::uint64_t, std::string>> files;
  bool read = each_name_in(inbound, [&](const char* name) {
    struct stat status {};
    if (is_ticket_name(name) || is_listing_name(name)) return;
    if (host().fstatat(inbound, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) &&
        std::binary_search(sizes.begin(), sizes.end(), static_cast<std::uint64_t>(status.st_size)))
      files.emplace_back(static_cast<std::uint64_t>(status.st_size), name);
  });
  if (!read) files.clear();
  std::sort(files.begin(), files.end());
  return files;
}

// An archive that kestrel's lookup does not find may be in the inbound under
// the name a mailer gave it (FOO.ZI0, foo.zip.1, another letter case): a
// regular file of exactly the ticket's Size and Crc that no other ticket
// names. Only files of a wanted size are read.
void find_renamed_archives(int inbound, night_plan& plan, crc_cache& crcs, preparation& result) {
  auto wants = [&plan](const ticket_plan& ticket) {
    name_key key;
    std::string_view archive = plan.file_line(ticket);
    return !ticket.left_out && ticket.archive_found == ticket_plan::none &&
           ticket.ticket.has_size && ticket.ticket.has_crc &&
           make_name_key(archive.data(), archive.size(), false, key);
  };
  std::vector<std::uint64_t> sizes;
  for (const ticket_plan& ticket : plan.tickets)
    if (wants(ticket)) sizes.push_back(ticket.ticket.size);
  if (sizes.empty()) return;
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<std::pair<std::uint64_t, std::string>> files = files_of_sizes(inbound, sizes);
  // A file that a ticket names, or that kestrel's lookup of one finds, is
  // no other ticket's renamed archive: one pass over the tickets marks the
  // few files that may be one.
  auto file_name = [&files](std::uint32_t at) { return std::string_view(files[at].second); };
  name_table<decltype(file_name)> candidates(true, file_name);
  candidates.reserve(files.size());
  for (std::uint32_t at = 0; at < files.size(); ++at) candidates.add(at);
  std::vector<bool> named(files.size(), false);
  auto mark = [&](std::string_view name) {
    std::uint32_t at = candidates.find(name);
    if (at != no_name) named[at] = true;
  };
  for (const ticket_plan& ticket : plan.tickets) {
    mark(plan.file_line(ticket));
    if (ticket.archive_found != ticket_plan::none) mark(plan.name(ticket.archive_found));
  }
  for (ticket_plan& wanting : plan.tickets) {
    if (!wants(wanting)) continue;
    const ticket_card& ticket = wanting.ticket;
    auto [first, last] =
        std::equal_range(files.begin(), files.end(), std::make_pair(ticket.size, std::string()),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto at = first; at != last; ++at) {
      const std::string& name = at->second;
      std::uint32_t same = candidates.find(name);
      if (plan.taken.count(name) != 0 || (same != no_name && named[same])) continue;
      if (!matches(ticket, at->first, crcs.of(name))) continue;
      wanting.renamed = static_cast<std::uint32_t>(plan.renamed.size());
      plan.renamed.push_back(name);
      plan.taken.insert(name);
      result.tickets.add(
          plan.name(wanting.name),
          {"archive-renamed", "archive found as " + printable(name) + " by its Size and Crc", 0});
      break;
    }
  }
}

// The directory search's word, from its index and watch, that the
// inbound's entry is still the regular file its scan found.
bool vouched_regular(const std::string& name) {
  return directory_name_standing(name.c_str()) == entry_standing::regular;
}

// An entry of the inbound other than a ticket into out: a regular file, or
// the regular file a symbolic link points to, with its size and date.
bool prepare_archive(prepared_copy& out, int inbound, const std::string& name,
                     preparation& result) {
  if (link_regular(out, inbound, name, vouched_regular, result)) return true;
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

// A renamed archive, from, into out under the name its ticket gives.
bool prepare_renamed(prepared_copy& out, int inbound, const std::string& from,
                     const std::string& to, preparation& result) {
  int fd = open_at(inbound, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat status {};
  bool ok = fd >= 0 && host().fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!ok)
    say("cannot read " + printable(from) + ": " +
        std::strerror(fd >= 0 && errno == 0 ? EINVAL : errno));
  else
    ok = link_or_copy(out, inbound, from, to, fd, status, false, result);
  close_quietly(fd);
  return ok;
}

// Every name the directory search reports in the current directory: the
// tickets and every file an archive lookup could find.
bool inbound_names(std::vector<short_name>& names) {
  char pattern[pattern_length] = {};
  std::memcpy(pattern, "*.*", 3);
  search_block block{};
  std::int16_t code = find_first(pattern, block);
  // By name only: the index knows each entry is a regular file, no stat.
  for (; code == 0; code = find_next_name(block)) {
    if (ending_signal_noted() != 0) return false;
    names.emplace_back(
        std::string_view(block.file_name, strnlen(block.file_name, sizeof block.file_name)));
  }
  // The plan holds the names now; the search's list of them goes.
  release_match_lists();
  return code == search_no_more_files;
}

// *.TIC entries the search never reports (a name not of the 8.3 form, a
// directory): kestrel never reads them, so they are not copied either.
// What an entry that is not an ordinary file is, for the message that
// leaves it out; "" for a regular file (or a link to one).
std::string kind_of_entry(int inbound, const std::string& name) {
  struct stat entry {};
  if (host().fstatat(inbound, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return "";
  std::string link;
  if (S_ISLNK(entry.st_mode)) {
    link = "a symbolic link to ";
    if (host().fstatat(inbound, name.c_str(), &entry, 0) != 0)
      return link + (errno == ELOOP ? "a link loop" : "nothing");
  }
  if (S_ISREG(entry.st_mode)) return "";
  if (S_ISDIR(entry.st_mode)) return link + "a directory";
  if (S_ISFIFO(entry.st_mode)) return link + "a FIFO";
  if (S_ISSOCK(entry.st_mode)) return link + "a socket";
  return link + "a device";
}

// Entries the search never reports, so never copied: *.TIC names kestrel
// never reads (a name not of the 8.3 form, a directory), and every other
// entry that is not an ordinary file (a FIFO, a device or a link to one, a
// directory), each named with what it is.
void note_unseen_entries(int inbound, const std::vector<short_name>& names, preparation& result) {
  std::vector<std::string_view> reported;
  reported.reserve(names.size());
  for (const short_name& name : names) reported.push_back(name.view());
  std::sort(reported.begin(), reported.end());
  std::vector<std::string> all;
  (void)names_in(inbound, all);
  std::sort(all.begin(), all.end());
  for (const std::string& name : all) {
    if (std::binary_search(reported.begin(), reported.end(), std::string_view(name))) continue;
    if (is_ticket_name(name)) {
      result.not_copied.push_back(
          {"not-seen", printable(name) + " is not copied: kestrel never reads it", 0});
      continue;
    }
    if (name[0] == '.') continue;  // the copy's own and kestrel's hidden files
    std::string kind = kind_of_entry(inbound, name);
    if (!kind.empty())
      result.not_copied.push_back(
          {kind.rfind("a symbolic link", 0) == 0 ? "symbolic-link" : "not-a-file",
           printable(name) + " is not copied: it is " + kind, 0});
  }
}

// Whether to go on with the next entry: not once an ending signal has been
// noted (while the copy is made, it waits for the cleanup).
bool go_on() {
  if (ending_signal_noted() == 0) return true;
  say("interrupted");
  return false;
}

// Brings every archive of the plan into out.
bool write_night(prepared_copy& out, int inbound, const std::vector<short_name>& names,
                 night_plan& plan, preparation& result) {
  for (std::uint32_t at : plan.others) {
    const std::string name = names[at].str();
    if (plan.taken.count(name) != 0 || plan.unlinked.count(name) != 0) continue;
    if (!go_on() || !prepare_archive(out, inbound, name, result)) return false;
  }
  for (const ticket_plan& ticket : plan.tickets)
    if (ticket.renamed != ticket_plan::no_renamed &&
        !prepare_renamed(out, inbound, plan.renamed[ticket.renamed],
                         std::string(plan.file_line(ticket)), result))
      return false;
  return true;
}

// The archives of the kept tickets, by their names in the copy, those whose
// CRC-32 the plan read with it.
crc_table archives_in_copy(const night_plan& plan) {
  crc_table archives;
  auto add = [&](const std::string& in_copy, const std::string& in_inbound) {
    auto read = plan.crcs.find(in_inbound);
    if (read != plan.crcs.end() && read->second)
      archives.add_read(in_copy, *read->second);
    else
      archives.add(in_copy);
  };
  for (const ticket_plan& ticket : plan.tickets) {
    if (ticket.left_out) continue;
    if (ticket.archive_found != ticket_plan::none)
      add(std::string(plan.name(ticket.archive_found)),
          std::string(plan.name(ticket.archive_found)));
    else if (ticket.renamed != ticket_plan::no_renamed)
      add(std::string(plan.file_line(ticket)), plan.renamed[ticket.renamed]);
  }
  return archives;
}

// With a FILES.BBS list, the inbound's own FILES.BBS is not copied: the list
// takes its place.
void leave_out_list(std::vector<short_name>& names, preparation& result) {
  auto is_list = [](const short_name& name) { return equal_any_case(name.view(), files_bbs_name); };
  for (const short_name& name : names)
    if (is_list(name))
      result.not_copied.push_back(
          {"listing", printable(name.str()) + " is not copied: kestrel-check writes it anew", 0});
  names.erase(std::remove_if(names.begin(), names.end(), is_list), names.end());
}

bool fill_target(prepared_copy& out, const char* directory, const code_page* page, bool with_list,
                 preparation& result) {
  if (directory != nullptr && change_directory(directory) != 0) {
    say(std::string("cannot enter ") + printable(directory) + ": " + std::strerror(errno));
    return false;
  }
  int inbound = open_at(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY);
  std::vector<short_name> names;
  int error = inbound < 0 ? errno : 0;
  if (inbound < 0 || !inbound_names(names)) {
    if (error == 0) error = directory_search_error() != 0 ? directory_search_error() : EIO;
    if (go_on())
      say("cannot read " +
          (directory != nullptr ? "the directory " + printable(directory)
                                : std::string("the current directory")) +
          ": " + std::strerror(error));
    close_quietly(inbound);
    return false;
  }
  names.shrink_to_fit();
  note_unseen_entries(inbound, names, result);
  if (with_list) leave_out_list(names, result);
  // Every name may become a file of the copy (and the listings with them).
  out.created.make_room((names.size() + 2) * sizeof(short_name));
  night_plan plan;
  bool ok = plan_night(out, inbound, names, page, plan, result) &&
            write_night(out, inbound, names, plan, result);
  close_quietly(inbound);
  if (ok) read_crcs_ahead(out.directory, archives_in_copy(plan));
  if (ok && change_directory_to(out.directory) != 0) {
    say("cannot enter " + printable(out.shown) + ": " + std::strerror(errno));
    ok = false;
  }
  return ok;
}

// The list of what kestrel will list in the copy, the current directory,
// written into it before it takes OUT's place.
bool write_list(prepared_copy& out, files_bbs_form form) {
  int fd = create_in_copy(out, files_bbs_name);
  if (fd == no_descriptor) return false;
  files_bbs_outcome outcome = write_files_bbs(form, fd);
  // The walk read the copy with FILES.BBS in it; the report reads it afresh,
  // as a run of its own.
  reset_services();
  int error = outcome.write_error;
  if (host().close(fd) != 0 && error == 0) error = errno;
  if (outcome.interrupted) return go_on();
  if (outcome.read_error) {
    int reason = outcome.search_errno != 0 ? outcome.search_errno : EIO;
    say("cannot read " + printable(out.shown) + ": " + std::strerror(reason));
    return false;
  }
  if (error != 0) say_not_written(out, files_bbs_name, error);
  return error == 0;
}

}  // namespace

bool plan_night(prepared_copy& out, int inbound, const std::vector<short_name>& names,
                const code_page* page, night_plan& plan, preparation& result) {
  std::size_t ticket_count = static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const short_name& name) {
        return is_ticket_name(name.view()) && !is_listing_name(name.view());
      }));
  progress_line progress(ticket_count);
  plan.names = &names;
  plan.tickets.reserve(ticket_count);
  result.tickets.make_room(ticket_count);
  auto held = std::make_shared<held_tickets>();
  if (!held->open_in(out.directory, ticket_count)) held.reset();
  // A large inbound's tickets are read ahead by threads of their own while
  // the plan writes the copy.
  std::optional<ticket_read_ahead> ahead;
  if (read_ahead_wanted(ticket_count)) {
    ticket_names tickets;
    tickets.reserve(ticket_count);
    for (const short_name& name : names)
      if (is_ticket_name(name.view()) && !is_listing_name(name.view()))
        (void)tickets.add(name.view());
    ahead.emplace(std::move(tickets), host(), read_ahead_threads(), inbound, ticket_open_flags);
  }
  for (std::uint32_t at = 0; at < names.size(); ++at) {
    const std::string name = names[at].str();
    if (!go_on()) return false;
    if (is_listing_name(name))
      result.not_copied.push_back(
          {"listing", printable(name) + " is not copied: kestrel writes it anew", 0});
    else if (!is_ticket_name(name))
      plan.others.push_back(at);
    else if (!read_ticket(out, held.get(), ahead ? &*ahead : nullptr, inbound, at, name, page, plan,
                          result))
      return false;
    else
      progress.advance(plan.tickets.size());
  }
  ahead.reset();
  if (held && held->finish()) result.held = std::move(held);
  names_by_key keys(names);
  for (ticket_plan& ticket : plan.tickets) {
    if (!go_on()) return false;
    look_up_archive(plan, ticket, keys);
  }
  crc_cache crcs{plan.crcs};
  leave_out_duplicates(plan, keys, inbound, crcs, result);
  std::set<std::string> left_out;
  for (const ticket_plan& ticket : plan.tickets) {
    if (!ticket.left_out) continue;
    left_out.emplace(plan.name(ticket.name));
    result.tickets.erase(plan.name(ticket.name));
    --result.tickets_written;
    if (ticket.rewritten) --result.tickets_rewritten;
  }
  if (!left_out.empty() && !take_back(out, left_out)) return false;
  find_renamed_archives(inbound, plan, crcs, result);
  return true;
}

bool prepare_directory(const char* out, const char* directory, const code_page* page,
                       const files_bbs_form* list, preparation& result) {
  // The ending signals are noted while the copy is made, so that it is
  // never left half-made: the preparation stops at the next step, takes
  // back what it made, and the signal then ends the run by that signal.
  ending_signals_noted noted;
  prepared_copy prepared;
  bool ok = open_copy(out, prepared) &&
            fill_target(prepared, directory, page, list != nullptr, result) && go_on() &&
            (list == nullptr || (write_list(prepared, *list) && go_on())) && put_in_place(prepared);
  if (!ok) abandon_copy(prepared);
  result.replaced = ok && replaced_earlier(prepared);
  close_copy(prepared);
  return ok;  // a noted signal ends the run as the guard ends
}

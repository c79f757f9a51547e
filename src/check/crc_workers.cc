// The CRC-32 workers: reading 64 KiB archives by the thousand is the bulk of
// a checked run. The walk only notes which archives to read; once it is done,
// one thread per processor reads them, each taking the next archive not yet
// taken. Waking a thread for every archive while the walk runs cost the walk
// more than the overlap gained. A preparation knows its archives before the
// walk: they are read while the earlier copy is removed, a step that mostly
// waits on the disk.
#include "crc_workers.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_steps.h"

void crc_table::add(std::string_view archive) { noted_.push_back(names_.add(archive)); }

void crc_table::add_read(std::string_view archive, std::uint32_t crc) {
  noted_.push_back(names_.add(archive));
  given_.emplace_back(noted_.back(), crc);
}

void crc_table::read_all(std::size_t threads, int directory) {
  // Each name once, by name for the look-ups; a name noted again keeps its
  // first number, which also gives the order noted.
  std::sort(noted_.begin(), noted_.end(), [this](name_pool::id a, name_pool::id b) {
    std::string_view x = names_.at(a), y = names_.at(b);
    return x != y ? x < y : a < b;
  });
  noted_.erase(std::unique(noted_.begin(), noted_.end(),
                           [this](name_pool::id a, name_pool::id b) {
                             return names_.at(a) == names_.at(b);
                           }),
               noted_.end());
  noted_.shrink_to_fit();
  crcs_.assign(noted_.size(), std::nullopt);
  // The archives are read in the order noted: the walk's; those read before
  // are taken as they were read.
  auto by_name = [this](const std::pair<name_pool::id, std::uint32_t>& given,
                        std::string_view name) { return names_.at(given.first) < name; };
  std::sort(given_.begin(), given_.end(), [this](const auto& a, const auto& b) {
    return names_.at(a.first) < names_.at(b.first);
  });
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < noted_.size(); ++i) {
    std::string_view name = names_.at(noted_[i]);
    auto given = std::lower_bound(given_.begin(), given_.end(), name, by_name);
    if (given != given_.end() && names_.at(given->first) == name)
      crcs_[i] = given->second;
    else
      order.push_back(i);
  }
  given_.clear();
  given_.shrink_to_fit();
  std::sort(order.begin(), order.end(),
            [this](std::uint32_t a, std::uint32_t b) { return noted_[a] < noted_[b]; });
  auto read_one = [&](std::uint32_t at) {
    std::string name(names_.at(noted_[at]));
    errno = 0;
    crcs_[at] =
        directory == no_directory ? archive_crc(name, true) : archive_crc_in(directory, name);
    return crcs_[at].has_value() || (errno != EMFILE && errno != ENFILE);
  };
  // An archive a reader could not open for want of descriptors is read
  // again by the calling thread once the others are done, so that it is
  // never called unreadable for that.
  std::mutex short_mutex;
  std::vector<std::uint32_t> short_of_descriptors;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      std::size_t taken = next.fetch_add(1, std::memory_order_relaxed);
      if (taken >= order.size()) return;
      // Each value is written by the one worker that took it, and read
      // after the join.
      std::uint32_t at = order[taken];
      if (read_one(at)) continue;
      std::lock_guard<std::mutex> lock(short_mutex);
      short_of_descriptors.push_back(at);
    }
  };
  threads = std::min(std::max<std::size_t>(threads, 1), order.size());
  std::vector<std::thread> started;
  try {
    for (std::size_t i = 1; i < threads; ++i) started.emplace_back(work);
  } catch (const std::system_error&) {
    // The threads that started and the calling one read them all.
  }
  if (!order.empty()) work();  // the calling thread takes its share too
  for (std::thread& t : started) t.join();
  for (std::uint32_t at : short_of_descriptors) (void)read_one(at);
}

void crc_table::keep_earlier(crc_table earlier) {
  earlier_ = std::make_unique<crc_table>(std::move(earlier));
}

const std::optional<std::uint32_t>* crc_table::crc_of(std::string_view archive) const {
  const std::optional<std::uint32_t>* earlier =
      earlier_ != nullptr ? earlier_->crc_of(archive) : nullptr;
  if (earlier != nullptr && earlier->has_value()) return earlier;
  auto at = std::lower_bound(
      noted_.begin(), noted_.end(), archive,
      [this](name_pool::id noted, std::string_view name) { return names_.at(noted) < name; });
  if (crcs_.empty() || at == noted_.end() || names_.at(*at) != archive) return earlier;
  return &crcs_[static_cast<std::size_t>(at - noted_.begin())];
}

namespace {

std::size_t worker_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}

struct crc_workers {
  ~crc_workers() { join_ahead(); }
  void join_ahead() {
    if (ahead_thread.joinable()) ahead_thread.join();
    close_quietly(ahead_directory);
  }

  bool started = false;
  crc_table table;
  // The archives read ahead, by a thread of their own over a descriptor of
  // their own.
  crc_table ahead;
  int ahead_directory = no_descriptor;
  std::thread ahead_thread;
};

crc_workers workers;

}  // namespace

void start_crc_workers() { workers.started = true; }

void read_crcs_ahead(int directory, crc_table archives) {
  if (!workers.started || workers.ahead_thread.joinable()) return;
  workers.ahead_directory = open_at(directory, ".", O_RDONLY | O_DIRECTORY);
  if (workers.ahead_directory < 0) return;
  workers.ahead = std::move(archives);
  try {
    workers.ahead_thread =
        std::thread([] { workers.ahead.read_all(worker_count(), workers.ahead_directory); });
  } catch (const std::system_error&) {
    // No thread to read them ahead: the walk notes them all.
    workers.ahead = crc_table{};
    close_quietly(workers.ahead_directory);
  }
}

void join_crc_reading_ahead() { workers.join_ahead(); }

void submit_crc(const std::string& archive) {
  if (!workers.started) return;
  // An archive read ahead is not noted again (the reading ahead has ended).
  const std::optional<std::uint32_t>* read = workers.ahead.crc_of(archive);
  if (read == nullptr || !read->has_value()) workers.table.add(archive);
}

crc_table finish_crc_workers() {
  workers.join_ahead();
  bool started = std::exchange(workers.started, false);
  if (started) workers.table.read_all(worker_count());
  workers.table.keep_earlier(std::move(workers.ahead));
  workers.ahead = crc_table{};
  return std::move(workers.table);
}

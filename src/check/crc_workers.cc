// The CRC-32 workers: reading 64 KiB archives by the thousand is the bulk of
// a checked run. The walk only notes which archives to read; once it is done,
// one thread per processor reads them, each taking the next archive not yet
// taken. Waking a thread for every archive while the walk runs cost the walk
// more than the overlap gained.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "check.h"
#include "file_steps.h"

namespace {

struct crc_workers {
  bool started = false;
  crc_table table;
  std::vector<crc_table::iterator> pending;
};

crc_workers workers;

void work(std::atomic<std::size_t>& next) {
  for (;;) {
    std::size_t taken = next.fetch_add(1, std::memory_order_relaxed);
    if (taken >= workers.pending.size()) return;
    crc_table::iterator entry = workers.pending[taken];
    // Each value is written by the one worker that took it, and read after
    // the join.
    entry->second = archive_crc(entry->first, true);
  }
}

}  // namespace

void start_crc_workers() { workers.started = true; }

void submit_crc(const std::string& archive) {
  if (!workers.started) return;
  auto [entry, added] = workers.table.emplace(archive, std::nullopt);
  if (added) workers.pending.push_back(entry);
}

const crc_table& finish_crc_workers() {
  if (!workers.started || workers.pending.empty()) return workers.table;
  std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  count = std::min(count, workers.pending.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work, std::ref(next));
  work(next);  // the calling thread takes its share too
  for (std::thread& t : threads) t.join();
  workers.pending.clear();
  return workers.table;
}

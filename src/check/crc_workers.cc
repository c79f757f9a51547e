// The CRC-32 workers: reading 64 KiB archives by the thousand is the bulk of
// a checked run, so it overlaps the walk over the tickets, one thread per
// processor.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "check.h"

namespace {

struct crc_workers {
  std::mutex lock;
  std::condition_variable work_waiting;
  std::deque<crc_table::iterator> queue;
  crc_table table;
  bool closing = false;
  std::vector<std::thread> threads;
};

crc_workers workers;

void work() {
  for (;;) {
    crc_table::iterator entry;
    {
      std::unique_lock<std::mutex> hold(workers.lock);
      workers.work_waiting.wait(hold, [] { return workers.closing || !workers.queue.empty(); });
      if (workers.queue.empty()) return;
      entry = workers.queue.front();
      workers.queue.pop_front();
    }
    std::string unused;
    std::uint32_t sum = 0;
    bool read = read_whole_file(entry->first, unused, &sum);
    // Map nodes stay put; each value is written by one worker only, and read
    // after the join.
    if (read) entry->second = sum;
  }
}

}  // namespace

void start_crc_workers() {
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  for (unsigned i = 0; i < count; ++i) workers.threads.emplace_back(work);
}

void submit_crc(const std::string& archive) {
  if (workers.threads.empty()) return;
  {
    std::lock_guard<std::mutex> hold(workers.lock);
    auto [entry, added] = workers.table.emplace(archive, std::nullopt);
    if (!added) return;
    workers.queue.push_back(entry);
  }
  workers.work_waiting.notify_one();
}

const crc_table& finish_crc_workers() {
  {
    std::lock_guard<std::mutex> hold(workers.lock);
    workers.closing = true;
  }
  workers.work_waiting.notify_all();
  for (std::thread& t : workers.threads) t.join();
  workers.threads.clear();
  return workers.table;
}

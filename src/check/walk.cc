// The walk over the ticket files: kestrel's own ticket search and per-ticket
// sequence, with a sink that collects the listing lines instead of writing
// PCBDIR and the screen.
#include "walk.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "check.h"
#include "conversion.h"
#include "crc_workers.h"
#include "diagnose.h"
#include "directory_search.h"
#include "host_calls.h"
#include "progress.h"
#include "run_data.h"
#include "text_file.h"
#include "ticket_read_ahead.h"

namespace {

std::string zero_ended(const char* text, std::size_t limit) {
  std::size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return std::string(text, length);
}

// Collects what the sequence hands out for the ticket being walked. At the
// open the reader's buffer holds the file's first load; when that load held
// the whole file the findings take it from there instead of reading the
// ticket again.
struct collector : listing_sink {
  ticket_report* ticket = nullptr;

  void ticket_opened(const file_control_block& file) override {
    std::size_t length = 0;
    if (const char* bytes = whole_file_loaded(file, &length)) {
      ticket->bytes.assign(bytes, length);
      ticket->bytes_captured = true;
    } else if (file.file_buffer != nullptr && file.file_position == file.buffer_fill) {
      ticket->bytes_captured = read_rest_of(file);
    }
  }

  // A ticket longer than one load: the load, and the rest read through the
  // same descriptor without moving the position the service reads from.
  bool read_rest_of(const file_control_block& file) {
    ticket->bytes.assign(file.file_buffer, file.buffer_fill);
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = retry_on_interrupt([&] {
        return host().pread(file.host_handle, buffer, sizeof buffer,
                            static_cast<off_t>(ticket->bytes.size()));
      });
      if (got < 0) return false;
      if (got == 0) return true;
      ticket->bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
  void listing_line(const char* record, std::size_t length) override {
    ticket->lines.emplace_back(record, length);
  }
  void no_file_line() override {}
};

// One ticket through kestrel's sequence, and what it returned.
void walk_ticket(ticket_report& ticket, collector& sink, bool crc) {
  sink.ticket = &ticket;
  ticket.name = zero_ended(run.search_block_1.file_name, sizeof run.search_block_1.file_name);
  ticket_result result = explain_ticket(run.search_block_1, sink);
  ticket.opened = result.open_status == status_ok;
  ticket.records = result.records_read;
  if (!result.has_file_line) return;
  ticket.has_entry = true;
  ticket.file_line = result.file_line;
  ticket.file_record.assign(result.file_record, ticket_record_length);
  ticket.lookup_name = zero_ended(result.archive.pattern, sizeof result.archive.pattern);
  ticket.archive_found = result.archive.found;
  if (ticket.archive_found) {
    ticket.archive_name = zero_ended(result.archive.found_name, sizeof result.archive.found_name);
    ticket.archive_size = result.archive.size;
    if (crc) submit_crc(ticket.archive_name);
  }
  ticket.desc_listed = result.has_desc_line;
  ticket.desc_record.assign(result.desc_record, ticket_record_length);
  // A long text was cut onto a continuation line; what the continuation
  // could not take is lost.
  if (ticket.desc_listed) ticket.desc_dropped = result.description.dropped;
}

// The names of the tickets the search reports, in its order: for the
// progress line's count and the read-ahead.
ticket_names names_searched() {
  char pattern[pattern_length] = {};
  std::memcpy(pattern, "*.TIC", 5);
  search_block block{};
  ticket_names names;
  for (std::int16_t code = find_first(pattern, block); code == 0; code = find_next_name(block))
    (void)names.add(zero_ended(block.file_name, sizeof block.file_name));
  return names;
}

// Makes ticket as new for the next one, keeping the room its bytes, records
// and lists took, so that a walk does not ask for it again at every ticket.
void renew(ticket_report& ticket) {
  ticket_report fresh;
  fresh.bytes.swap(ticket.bytes);
  fresh.file_record.swap(ticket.file_record);
  fresh.desc_record.swap(ticket.desc_record);
  fresh.lines.swap(ticket.lines);
  fresh.findings.swap(ticket.findings);
  fresh.crc_checks.swap(ticket.crc_checks);
  fresh.bytes.clear();
  fresh.file_record.clear();
  fresh.desc_record.clear();
  fresh.lines.clear();
  fresh.findings.clear();
  fresh.crc_checks.clear();
  ticket = std::move(fresh);
}

// A diagnosed ticket into the report: its names and counts in memory, the
// rest in the report's records.
void keep_ticket(check_report& report, const ticket_report& ticket) {
  const auto number = static_cast<std::uint32_t>(report.kept.size());
  report.kept.push_back(
      {report.names.add(ticket.name),
       report.names.add(ticket.archive_found ? ticket.archive_name : ticket.lookup_name),
       ticket.has_entry, ticket.archive_found});
  for (const ticket_report::crc_check& check : ticket.crc_checks)
    report.crc_checks.push_back(
        {check.stated, number, check.line, static_cast<std::uint32_t>(check.at)});
  if (ticket.has_entry) ++report.entries;
  report.lines += ticket.lines.size();
  report.ticket_findings += ticket.findings.size();
  for (const finding& f : ticket.findings) ++report.codes[f.code];
  report.tickets.add(ticket);
}

// The findings of the tickets past the first few are made by a second
// thread, which takes them in batches and keeps them in walk order, while
// the walk goes on with the system calls of the next ones. Only the walk
// touches the services; the findings' thread touches the report, which the
// walk leaves alone until the thread is done.
constexpr std::size_t batch_size = 256;
std::size_t tickets_before_thread = 1024;  // a small directory starts no thread

class findings_thread {
 public:
  findings_thread(check_report& report, const check_options& options)
      : report_(report), options_(options), thread_([this] { run(); }) {}
  findings_thread(const findings_thread&) = delete;
  findings_thread& operator=(const findings_thread&) = delete;
  ~findings_thread() {
    if (thread_.joinable()) finish();
  }

  // Hands over the first count tickets of batch, waiting while the batch
  // before is not yet taken; batch comes back with the room of an earlier
  // one, batch_size tickets.
  void hand_over(std::vector<ticket_report>& batch, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !waiting_; });
    batch.swap(pending_);
    pending_count_ = count;
    waiting_ = true;
    changed_.notify_all();
    lock.unlock();
    if (batch.size() < batch_size) batch.resize(batch_size);
  }

  // Waits until every ticket handed over is kept; what the thread failed
  // with is thrown here.
  void finish() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !waiting_; });
      done_ = true;
      changed_.notify_all();
    }
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void run() {
    std::vector<ticket_report> batch;
    for (;;) {
      std::size_t count = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ || done_; });
        if (!waiting_) return;
        batch.swap(pending_);
        count = pending_count_;
        waiting_ = false;
        changed_.notify_all();
      }
      // After a failure the rest are only taken, so that the walk never
      // waits for a thread that has stopped.
      if (failure_) continue;
      try {
        for (std::size_t i = 0; i < count; ++i) {
          diagnose_ticket(report_, batch[i], options_);
          keep_ticket(report_, batch[i]);
        }
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
  }

  check_report& report_;
  const check_options& options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ticket_report> pending_;
  std::size_t pending_count_ = 0;
  bool waiting_ = false;  // pending_ holds tickets not yet taken
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace

void walk_in_one_thread_up_to(std::size_t tickets) { tickets_before_thread = tickets; }

check_report walk_directory(const check_options& options) {
  check_report report;
  collector sink;
  reset_run_data();
  std::int16_t code = find_first_ticket();
  const bool counted = code == 0 && progress_wanted(progress_threshold + 1);
  ticket_names names;
  if (code == 0 && (counted || options.read_ahead)) names = names_searched();
  progress_line progress(counted ? names.size() : 0);
  // A large directory's tickets are read ahead by threads of their own
  // while the walk goes on; the walk takes each through kestrel's own open.
  std::optional<ticket_read_ahead> ahead;
  std::optional<reading_ahead> reading;
  if (options.read_ahead && read_ahead_wanted(names.size())) {
    ahead.emplace(std::move(names), host(), read_ahead_threads());
    reading.emplace(*ahead);
  }
  names = ticket_names{};
  ticket_report ticket;
  std::vector<ticket_report> batch;
  std::optional<findings_thread> findings;
  bool no_thread = false;  // none could be started: the walk makes the findings itself
  std::size_t walked = 0, filled = 0;
  for (; code == 0; code = find_next_ticket()) {
    if (walked >= tickets_before_thread && !findings && !no_thread) {
      try {
        findings.emplace(report, options);
        batch.resize(batch_size);
      } catch (const std::system_error&) {
        no_thread = true;
      }
    }
    if (!findings) {
      renew(ticket);
      walk_ticket(ticket, sink, options.crc);
      diagnose_ticket(report, ticket, options);
      keep_ticket(report, ticket);
    } else {
      renew(batch[filled]);
      walk_ticket(batch[filled], sink, options.crc);
      if (++filled == batch_size) {
        findings->hand_over(batch, filled);
        filled = 0;
      }
    }
    progress.advance(++walked);
  }
  if (findings) {
    if (filled > 0) findings->hand_over(batch, filled);
    findings->finish();
  }
  report.search_code = code;
  report.read_error = code != search_no_more_files;
  report.search_errno = directory_search_error();
  return report;
}

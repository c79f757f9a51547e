// Start-up: the process entry of a run.
#include "start_run.h"

#include <fcntl.h>

#include <cerrno>

#include "host_calls.h"
#include "replacement_file.h"
#include "return_code.h"
#include "run_control.h"
#include "signals.h"

namespace {
constexpr std::size_t run_record_size = 32;
constexpr std::uint16_t place_version_check = 0x0012;
constexpr std::uint16_t place_run_record = 0x0024;

// The record of the running program. Nothing reads it back; only the request
// and its refusal matter to the run.
void* run_record = nullptr;

}  // namespace

void open_standard_descriptors(int flags) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (host().fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
    int opened = retry_on_interrupt([flags] { return host().open("/dev/null", flags, 0); });
    if (opened < 0) return;  // no /dev/null: nothing better to do
    if (opened != fd) {
      (void)host().dup2(opened, fd);
      (void)host().close(opened);
    }
  }
}

void start_run() {
  open_standard_descriptors(O_RDWR);
  // Memory on Linux needs no shrinking of the program's block: the requests
  // of the run are served by the C library's allocator.
  if (host().version().major == 0) report_start_failure(message_host_too_old, place_version_check);
  run_record = host().allocate(run_record_size);
  if (run_record == nullptr) report_start_failure(message_insufficient_memory, place_run_record);
  return_code = 0;
  install_signal_actions();
  note_current_directory();
}

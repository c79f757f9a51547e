// Start-up: the process entry of a run.
#include "conversion.h"
#include "host_calls.h"
#include "return_code.h"
#include "run_control.h"

namespace {
constexpr std::size_t run_record_size = 32;
constexpr std::uint16_t place_version_check = 0x0012;
constexpr std::uint16_t place_run_record = 0x0024;

// The record of the running program. Nothing reads it back; only the request
// and its refusal matter to the run.
void* run_record = nullptr;
}  // namespace

void start_run() {
  // Memory on Linux needs no shrinking of the program's block: the requests
  // of the run are served by the C library's allocator.
  if (host().version().major == 0) report_start_failure(27, place_version_check);
  run_record = host().allocate(run_record_size);
  if (run_record == nullptr) report_start_failure(10, place_run_record);
  return_code = 0;
  install_signal_actions();
  run_listing();
  end_run();
}

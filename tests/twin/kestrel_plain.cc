// kestrel with the plain directory reading: every search reads the directory
// afresh and stats each candidate. The end-to-end listing tests run against
// it too, so that the index and its watch are checked against a plain
// reading of the directory.
#include "conversion.h"
#include "directory_cache.h"
#include "run_control.h"
#include "start_run.h"

int main() {
  use_plain_directory_reading(true);
  start_run();
  run_listing();
  end_run();
}

// The process entry: the services start the run, the conversion's driver runs
// it, the services end it. The command line and the environment play no part
// in a run.
#include "conversion.h"
#include "run_control.h"
#include "start_run.h"

int main() {
  start_run();
  run_listing();
  end_run();
}

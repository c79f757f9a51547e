// The process begins in start_run; the command line and the environment play
// no part in a run.
#include "run_control.h"

int main() { start_run(); }

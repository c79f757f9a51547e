// One reset over every unit's part of the services' state.
#include "services_state.h"

#include "console.h"
#include "directory_search.h"
#include "replacement_file.h"
#include "run_control.h"
#include "text_file.h"

void reset_services() {
  reset_console();
  reset_text_files();
  reset_output_replacement();
  reset_run_control();
  reset_directory_search();
}

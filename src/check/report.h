// The printed report: text or JSON, on standard output.
#pragma once

#include "check.h"

// The two forms of output, to standard output. Each returns the errno of
// the first write of the report that failed, 0 when every byte went out.
// With quiet, the text report leaves out the entry lines: only the tickets
// with findings, each with its name and findings, then the summary.
int print_text_report(const check_report& report, bool quiet = false);
int print_json_report(const check_report& report, bool json_lines);

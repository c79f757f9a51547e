// The report of the current directory as kestrel-check prints it, text then
// JSON, without CRC: for tests that compare the report of one way of walking
// with another's.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "check.h"
#include "crc_workers.h"
#include "diagnose.h"
#include "report.h"
#include "services_state.h"
#include "walk.h"

// Each form from a walk of its own, the services reset before and after.
inline std::string text_and_json_report() {
  std::string out;
  for (bool json : {false, true}) {
    reset_services();
    check_options options;
    options.crc = false;
    options.json = json;
    check_report report = walk_directory(options);
    diagnose(report, crc_table{});
    testing::internal::CaptureStdout();
    if (json)
      print_json_report(report, false);
    else
      print_text_report(report);
    out += testing::internal::GetCapturedStdout();
    reset_services();
  }
  return out;
}

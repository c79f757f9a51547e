// kestrel-check end to end: the JSON forms, their texts and bytes, and that
// the document and the JSON Lines hold the same.
#include "check_support.h"

namespace {

// --json-lines: the same objects, one to a line, the summary last.
testing::AssertionResult parse_json_lines(const std::string& screen, check_output& output) {
  // Start of the line being read. Empty output skips the loop and fails at the end for want of a
  // summary.
  std::size_t from = 0;
  int line_number = 0;
  while (from < screen.size()) {
    std::size_t end = screen.find('\n', from);
    if (end == std::string::npos) return testing::AssertionFailure() << "last line not ended";
    ++line_number;
    // With the last argument false, bad JSON gives a discarded value instead of an exception, so
    // the failure can quote the line.
    json object = json::parse(screen.begin() + from, screen.begin() + end, nullptr, false);
    if (object.is_discarded() || !object.is_object())
      return testing::AssertionFailure()
             << "line " << line_number << " is not JSON: " << screen.substr(from, end - from);
    const std::string& type = object.at("type").get<std::string>();
    if (type == "ticket") {
      output.tickets.push_back(object);
    } else if (type == "summary") {
      output.summary = object;
      // The summary's line feed must be the last byte of the output, which also rules out a second
      // summary or a ticket after it.
      if (end + 1 != screen.size()) return testing::AssertionFailure() << "summary not last";
    } else {
      return testing::AssertionFailure() << "unknown type " << type;
    }
    from = end + 1;
  }
  // This works only if the caller passes a fresh output, whose summary is still null; one filled
  // before would hide a missing summary, and its tickets would be added to.
  if (output.summary.is_null()) return testing::AssertionFailure() << "no summary";
  return testing::AssertionSuccess();
}

TEST(CheckJson, TicketTextIsCp437AndBytesAreLatin1) {
  run_dir dir;
  dir.put("sample.txt", sample_archive);
  dir.put("SAMPLE.TIC", replaced(clean_sample_ticket(), "Desc Sample", "Desc \xB0\x81 Sample"));
  run_result result = run_check(dir, {"--json"});
  check_output output;
  ASSERT_TRUE(parse_output(result.screen, output));
  ASSERT_EQ(output.tickets.size(), 1u);
  const json& line = output.tickets[0].at("lines").get_ref<const json_array&>().at(0);
  // The same two bytes are checked twice: as text, B0 and 81 are converted from code page 437 to
  // U+2591 and U+00FC.
  EXPECT_NE(line.at("text").get<std::string>().find("\u2591\u00FC Sample"), std::string::npos);
  std::string bytes = latin1_bytes(line.at("bytes").get<std::string>());
  // In the bytes field each byte is the character of the same value, so it converts back without
  // loss. The description starts at offset 33, and 9 is the two bytes, a blank and the six letters
  // of Sample.
  EXPECT_EQ(bytes.substr(33, 9), "\xB0\x81 Sample");
  EXPECT_EQ(output.tickets[0].at("archive").at("found").get<std::string>(), "sample.txt");
  EXPECT_EQ(output.tickets[0].at("archive").at("size").get<double>(), 22);
  EXPECT_EQ(output.tickets[0].at("file_line").get<double>(), 2);
}

TEST(CheckJson, NoCrcSkipsTheArchiveCheck) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  dir.put("sample.txt", sample_archive);  // right size, other CRC
  EXPECT_EQ(run_check(dir, {"--no-crc"}).exit_status, 0);
  // The same directory without the option gives 1, which proves that the 0 above comes from
  // skipping the CRC and that nothing else is wrong here.
  EXPECT_EQ(run_check(dir, {}).exit_status, 1);
}

// Both JSON forms hold the same tickets and summary; the document is what
// python3 -m json.tool and jq read, and an empty directory gives one too.
TEST(CheckJson, DocumentAndJsonLinesAgree) {
  run_dir dir;
  dir.put("SAMPLE.TIC", clean_sample_ticket());
  dir.put("sample.txt", sample_archive);
  dir.put("KTEST01.TIC", fixture("kestrel-replaces.tic"));
  check_output document, lines;
  ASSERT_TRUE(parse_output(run_check(dir, {"--json"}).screen, document));
  ASSERT_TRUE(parse_json_lines(run_check(dir, {"--json-lines"}).screen, lines));
  // These two must stop the test, because the loop indexes both lists up to 2.
  ASSERT_EQ(document.tickets.size(), 2u);
  ASSERT_EQ(lines.tickets.size(), 2u);
  // Tickets are compared by position, so both forms must also give them in the same order; of the
  // findings only the number is compared.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(document.tickets[i].at("name").get<std::string>(),
              lines.tickets[i].at("name").get<std::string>());
    EXPECT_EQ(document.tickets[i].at("findings").get_ref<const json_array&>().size(),
              lines.tickets[i].at("findings").get_ref<const json_array&>().size());
  }
  // KTEST01.TIC: desc-not-next, ldesc-ignored and archive-missing.
  EXPECT_EQ(document.summary.at("findings").get<double>(), 3);
  EXPECT_EQ(lines.summary.at("findings").get<double>(), 3);
  run_dir empty;
  check_output none;
  ASSERT_TRUE(parse_output(run_check(empty, {"--json"}).screen, none));
  EXPECT_TRUE(none.tickets.empty());
  EXPECT_EQ(none.summary.at("tickets").get<double>(), 0);
}

}  // namespace

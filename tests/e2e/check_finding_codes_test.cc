// kestrel-check end to end: one finding of each code on the real tickets, with
// its reason and line, and the texts that tell a sysop what kestrel does not
// read.
#include "check_support.h"

namespace {

// Runs kestrel-check on small directories built to provoke one finding code each, then checks how
// the finding is reported. Each row of the table pairs a function that makes the directory's files
// with the ticket, code, reason and line to expect; the parameterised test writes those files,
// parses the JSON report, looks the finding up and then runs the readable report on the same
// directory. A separate test compares whole message lines for archives that kestrel does not list,
// and checks which findings remain once the directory has been prepared.
struct finding_case {
  const char* name;
  file_list (*files)();  // called in the test body, where a missing fixture fails the test
  const char* ticket;    // the ticket whose findings are looked at; "" for the directory
  const char* code;
  const char* reason;  // "" when none is expected
  int line;            // 0 when none is expected
};

// Without this, GoogleTest would print a failing parameter as the raw bytes of its pointers.
void PrintTo(const finding_case& c, std::ostream* out) { *out << c.name; }

std::string sample() { return with_cr(fixture("binkterm-sample.tic")); }

std::string golden() { return with_cr(fixture("golden-AP200111.tic")); }

// The lambdas capture nothing, so they convert to plain function pointers, and no fixture is read
// while this table is initialised before main.
const finding_case finding_cases[] = {
    {"NoFileLineLfOnly",
     [] {
       // The fixture goes in as it is, without with_cr, because its bare LF line ends are what
       // this row is about.
       return file_list{{"WSAMPLE.TIC", fixture("wwiv-sample.tic")}};
     },
     "WSAMPLE.TIC", "no-file-line", "lf-only", 4},
    {"NoFileLineOtherCase",
     [] {
       return file_list{{"SAMPLE.TIC", replaced(sample(), "File ", "FILE ")}};
     },
     "SAMPLE.TIC", "no-file-line", "other-case", 2},
    {"NoFileLineLeadingBlank",
     [] {
       return file_list{{"SAMPLE.TIC", replaced(sample(), "File ", "  File ")}};
     },
     "SAMPLE.TIC", "no-file-line", "leading-blank", 2},
    {"NoFileLineAbsent",
     [] {
       return file_list{{"SAMPLE.TIC", replaced(sample(), "File sample.txt\r\n", "")}};
     },
     "SAMPLE.TIC", "no-file-line", "absent", 0},
    {"DescNotNext",
     [] {
       return file_list{{"KTEST01.TIC", fixture("kestrel-replaces.tic")}, {"KTEST01.ZIP", "z"}};
     },
     "KTEST01.TIC", "desc-not-next", "not-next", 8},
    {"DescNotNextOtherCase",
     [] {
       return file_list{{"SAMPLE.TIC", replaced(sample(), "Desc ", "DESC ")},
                        {"sample.txt", sample_archive}};
     },
     "SAMPLE.TIC", "desc-not-next", "other-case", 3},
    {"ExtraDesc",
     [] {
       return file_list{{"SAMPLE.TIC", sample() + "Desc A second description\r\n"},
                        {"sample.txt", sample_archive}};
     },
     "SAMPLE.TIC", "extra-desc", "", 11},
    {"LdescIgnored",
     [] {
       return file_list{{"AP200111.TIC", golden()}};
     },
     "AP200111.TIC", "ldesc-ignored", "", 7},
    {"ArchiveMissing",
     [] {
       return file_list{{"SAMPLE.TIC", sample()}};
     },
     "SAMPLE.TIC", "archive-missing", "", 2},
    {"SizeMismatch",
     [] {
       // The archive is there under the right name but holds 5 bytes where the ticket states 22,
       // so the finding points at the size line, not at the File line.
       return file_list{{"SAMPLE.TIC", sample()}, {"sample.txt", "short"}};
     },
     "SAMPLE.TIC", "size-mismatch", "", 9},
    {"SizeMismatchAfterRecordHeader",
     [] {
       return file_list{{"T.TIC", std::string("t\x1A\x50\x00"
                                              "File FOO.ZIP\r\nDesc A file\r\nSize 6\r\n",
                                              39)},
                        {"FOO.ZIP", "abcde"}};
     },
     "T.TIC", "size-mismatch", "", 3},
    {"CrcMismatch",
     [] {
       // sample_archive has the 22 bytes the ticket states, so the size agrees and only the
       // content can differ.
       return file_list{{"SAMPLE.TIC", sample()}, {"sample.txt", sample_archive}};
     },
     "SAMPLE.TIC", "crc-mismatch", "", 10},
    {"NameCutLong",
     [] {
       // The archive is stored under the same 18-character name the ticket gives, so the name's
       // length is at issue, not a missing file.
       return file_list{{"SAMPLE.TIC", replaced(clean_sample_ticket(), "File sample.txt",
                                                "File sample-archive.txt")},
                        {"sample-archive.txt", sample_archive}};
     },
     "SAMPLE.TIC", "name-cut", "long-name", 2},
    {"NameCutTrailingText",
     [] {
       return file_list{
           {"SAMPLE.TIC", replaced(clean_sample_ticket(), "File sample.txt", "File sample.txt 22")},
           {"sample.txt", sample_archive}};
     },
     "SAMPLE.TIC", "name-cut", "trailing-text", 2},
    {"DescCut",
     [] {
       return file_list{
           {"AP200111.TIC",
            replaced(replaced(golden(), "Area NASA\r\n", ""), "(plus published report)",
                     "(plus published report) with every image of the month described at length")}};
     },
     "AP200111.TIC", "desc-cut", "", 5},
    {"ControlBytes",
     [] {
       return file_list{{"SAMPLE.TIC", replaced(clean_sample_ticket(), "Desc Sample",
                                                "Desc \x1b[1mSample\x1b[0m")},
                        {"sample.txt", sample_archive}};
     },
     "SAMPLE.TIC", "control-bytes", "", 3},
    {"DuplicateArchive",
     [] {
       // Both tickets claim the one sample.txt, and the finding is expected on the second, S2.TIC.
       return file_list{{"S1.TIC", sample()},
                        {"S2.TIC", with_cr(fixture("binkterm-sample_v2.tic"))},
                        {"sample.txt", sample_archive}};
     },
     "S2.TIC", "duplicate-archive", "", 2},
    {"OrphanArchive",
     [] {
       // No ticket names KTEST01.ZIP, so its finding has no ticket to belong to; the empty ticket
       // name sends the test to the directory findings.
       return file_list{{"SAMPLE.TIC", clean_sample_ticket()},
                        {"sample.txt", sample_archive},
                        {"KTEST01.ZIP", "an archive no ticket names"}};
     },
     "", "orphan-archive", "", 0},
    {"SkippedName",
     [] {
       // The name has 17 characters before its dot, too many for 8.3, so the file is reported as a
       // directory finding and not as a ticket.
       return file_list{{"SAMPLE.TIC", clean_sample_ticket()},
                        {"sample.txt", sample_archive},
                        {"binkterm-new_area.tic", fixture("binkterm-new_area.tic")}};
     },
     "", "skipped-name", "not-8.3", 0},
};

class CheckFindingTest : public testing::TestWithParam<finding_case> {};

TEST_P(CheckFindingTest, ReportedWithCodeReasonAndLine) {
  const finding_case& c = GetParam();
  run_dir dir;
  for (const auto& [name, bytes] : c.files()) dir.put(name, bytes);
  run_result result = run_check(dir, {"--json"});
  // Exit status 1 means that the run worked and has findings, so it is the expected result for
  // each row.
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  check_output output;
  ASSERT_TRUE(parse_output(result.screen, output)) << result.screen;
  // Stays null when the report has no ticket of that name, which the assertion below turns into a
  // failure before the pointer is used.
  const json_array* findings = nullptr;
  if (*c.ticket == '\0') {
    // get_ref gives a reference into output, where get would return a copy that dies at the end of
    // the statement; the pointer is good as long as output lives.
    findings = &output.summary.at("directory_findings").get_ref<const json_array&>();
  } else {
    for (const json& ticket : output.tickets)
      if (ticket.at("name").get<std::string>() == c.ticket)
        findings = &ticket.at("findings").get_ref<const json_array&>();
  }
  ASSERT_NE(findings, nullptr) << "no ticket " << c.ticket;
  const json* found = nullptr;
  // If a code occurs more than once in the list, the last one is kept, and its reason and line are
  // the ones compared.
  for (const json& f : *findings)
    if (f.at("code").get<std::string>() == c.code) found = &f;
  ASSERT_NE(found, nullptr) << "no " << c.code << " in " << result.screen;
  EXPECT_FALSE(found->at("message").get<std::string>().empty());
  if (*c.reason != '\0') {
    ASSERT_TRUE(found->contains("reason"));
    EXPECT_EQ(found->at("reason").get<std::string>(), c.reason);
  }
  if (c.line > 0) {
    ASSERT_TRUE(found->contains("line"));
    EXPECT_EQ(found->at("line").get<double>(), c.line);
  }
  // At least one, not exactly one, since the files of a row may give the same code elsewhere too.
  EXPECT_GE(output.summary.at("by_code").at(c.code).get<double>(), 1);
  // The readable report names the code too, and ends with the summary table.
  run_result text = run_check(dir, {});
  EXPECT_NE(text.screen.find(std::string(c.code) + ": "), std::string::npos) << text.screen;
  EXPECT_NE(text.screen.find("Summary\n"), std::string::npos);
}

// The row's name becomes the end of the test's name, as in
// RealTickets/CheckFindingTest.ReportedWithCodeReasonAndLine/DescCut, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RealTickets, CheckFindingTest, testing::ValuesIn(finding_cases),
                         [](const testing::TestParamInfo<finding_case>& info) {
                           return std::string(info.param.name);
                         });

// The texts that tell a sysop what kestrel does not read, and what to do.
TEST(CheckFindingText, UnreadFileLinesTabsAndOtherKindsOfArchive) {
  run_dir dir;
  dir.put("T.TIC", "Area X\r\nfile FOO.ZIP\r\nDesc d\r\n");
  dir.put("U.TIC", "File\tBAR.ZIP\r\nDesc d\r\n");
  dir.put("V.TIC", "File PIPE.ZIP\r\nDesc d\r\n");
  dir.put("W.TIC", "File QUX.ZIP\r\nDesc d\r\nfile SECOND.ZIP\r\n");
  dir.put("QUX.ZIP", "qux");
  dir.put("SECOND.ZIP", "second");
  dir.put("FOO.ZIP", "foo");
  dir.put("BAR.ZIP", "bar");
  // A FIFO has a directory entry with the right name but is no ordinary file, so the message must
  // differ from that for an absent archive.
  ASSERT_EQ(::mkfifo(dir.at("PIPE.ZIP").c_str(), 0644), 0);
  run_result text = run_check(dir, {});
  EXPECT_EQ(text.exit_status, 1);
  // Each text is searched for with a line feed on both sides, so it must be a whole line of the
  // report. The two leading blanks of the archive-missing texts are part of the match, and \\x09
  // stands for the four characters the report shows in place of a TAB.
  for (const char* line : {
           "archive-unread: \"BAR.ZIP\" is named on line 1 of U.TIC, which kestrel does not read "
           "as its File line (\"File\\x09BAR.ZIP\"), so it is not listed. --prepare lists it "
           "with its Desc.",
           "archive-unread: \"FOO.ZIP\" is named on line 2 of T.TIC, which kestrel does not read "
           "as its File line (\"file FOO.ZIP\"), so it is not listed. --prepare lists it with "
           "its Desc.",
           "archive-unread: \"SECOND.ZIP\" is named on line 3 of W.TIC, which kestrel does not "
           "read as its File line (\"file SECOND.ZIP\"), so it is not listed. Only the first "
           "File line of a ticket is read; hatch a ticket of its own for it.",
           "  archive-missing: The File line (line 1) has a TAB after \"File\", which kestrel "
           "reads as blanks, so it looks up no name; the entry shows size 999 and date 00-00-00. "
           "--prepare lists it with its archive.",
           "  archive-missing: The archive \"PIPE.ZIP\" named on line 1 is a FIFO, not an "
           "ordinary file, so kestrel does not find it; the entry shows size 999 and date "
           "00-00-00. Put the archive itself there.",
       })
    EXPECT_NE(text.screen.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                                    << text.screen;
  // An archive named on an unread line is reported as archive-unread only, not also as an orphan.
  EXPECT_EQ(text.screen.find("orphan-archive"), std::string::npos) << text.screen;
  EXPECT_EQ(text.screen.find("name-cut"), std::string::npos) << text.screen;
  // In the prepared copy the first two are listed; the FIFO is not copied,
  // and a second File line is still not read.
  run_dir out;
  check_output output;
  // Preparing exits with 0 although two findings remain in its output, unlike the plain check
  // above.
  ASSERT_EQ(run_prepare(dir, out.work(), &output).exit_status, 0);
  std::vector<std::string> codes;
  for (const json& ticket : output.tickets)
    for (const json& f : ticket.at("findings").get_ref<const json_array&>())
      codes.push_back(f.at("code").get<std::string>());
  for (const json& f : output.summary.at("directory_findings").get_ref<const json_array&>())
    codes.push_back(f.at("code").get<std::string>());
  // Ticket findings were collected before directory findings, so the order is fixed:
  // archive-missing for the FIFO of V.TIC, then archive-unread for SECOND.ZIP. Comparing the whole
  // list also proves that the findings for FOO.ZIP and BAR.ZIP are gone.
  EXPECT_EQ(codes, (std::vector<std::string>{"archive-missing", "archive-unread"}));
  EXPECT_EQ(output.summary.at("by_code").at("archive-missing").get<double>(), 1);
}

}  // namespace

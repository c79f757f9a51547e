// Text-file records on a real scratch directory: the line ends, TAB, Ctrl-Z
// and long-line rules of reading, the byte form of writing, the open rules,
// and the host faults through fake_host.
#include "text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "directory_search.h"
#include "fake_host.h"
#include "return_code.h"
#include "run_control.h"
#include "scratch_dir.h"
#include "services_state.h"
#include "text_field.h"

namespace {

constexpr std::uint16_t ticket_length = 80;
constexpr std::uint16_t listing_length = 79;
constexpr char listing_name[] = "PCBDIR[T]";

std::string padded(std::string text, std::size_t length) {
  text.resize(length, ' ');
  return text;
}

// Table rows print as their names.
template <class row>
requires requires(const row& r) { r.name; }
void PrintTo(const row& r, std::ostream* out) { *out << r.name; }

// A scratch directory as the current directory, and the two blocks of the
// run: a ticket (80-character records, read) and the listing (79, written).
// The blocks live in the fixture so that TearDown can close what a failed
// test left open.
class TextFileTest : public testing::Test {
 public:
  void SetUp() override {
    cwd_ = std::make_unique<scoped_cwd>(dir.path());
    std::memset(ticket_record, 0, sizeof ticket_record);
    set_ticket_name("FOO.TIC[T]");
    listing = make_file_control_block(listing_name, 9, listing_record, listing_length);
  }
  void TearDown() override {
    close_all_text_files();
    cwd_.reset();
  }

  // The name as the ticket scan builds it: 20 bytes, zero after the name.
  void set_ticket_name(const std::string& name) {
    std::memset(ticket_name, 0, sizeof ticket_name);
    std::memcpy(ticket_name, name.data(), name.size());
    ticket = make_file_control_block(ticket_name, sizeof ticket_name, ticket_record, ticket_length);
  }

  // The names of the directory that begin with a dot: the hidden files of
  // listings being written.
  std::vector<std::string> hidden_files() const { return dir.dot_names(); }

  // Reads until the first status that is not "00"; the records read, each
  // as 80 characters.
  std::vector<std::string> read_all() {
    std::vector<std::string> records;
    for (int guard = 0; guard < 20000; ++guard) {
      read_record(ticket);
      if (!(ticket.file_status == status_ok)) break;
      EXPECT_EQ(0, io_exception);
      records.emplace_back(ticket_record, ticket_length);
    }
    return records;
  }

  void write_text(const std::string& text) {
    move_text(listing_record, listing_length, text.data(), text.size());
    write_record(listing, listing_length);
  }

  scratch_dir dir;
  char ticket_name[20];
  char ticket_record[ticket_length];
  file_control_block ticket;
  char listing_record[listing_length];
  file_control_block listing;

 private:
  std::unique_ptr<scoped_cwd> cwd_;
};

// ---------------------------------------------------------------------------
// Reading: one row per byte form of a ticket.

struct read_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> records;  // unpadded; compared padded to 80
};

class ReadRecordTest : public TextFileTest, public testing::WithParamInterface<read_case> {};

TEST_P(ReadRecordTest, RecordsThenEndOfFile) {
  const read_case& c = GetParam();
  dir.put("FOO.TIC", c.bytes);
  open_text_file(ticket, mode_input);
  ASSERT_EQ(status_ok, ticket.file_status);

  std::vector<std::string> expected;
  for (const std::string& record : c.records) expected.push_back(padded(record, ticket_length));
  EXPECT_EQ(expected, read_all());
  EXPECT_EQ(status_end_of_file, ticket.file_status);
  EXPECT_NE(0, io_exception);

  // The end again: "46", and record_area keeps the last record (or what it
  // held before the first read).
  std::string before(ticket_record, ticket_length);
  read_record(ticket);
  EXPECT_EQ(status_end_again, ticket.file_status);
  read_record(ticket);
  EXPECT_EQ(status_end_again, ticket.file_status);
  EXPECT_EQ(before, std::string(ticket_record, ticket_length));

  close_text_file(ticket);
  EXPECT_EQ(status_ok, ticket.file_status);
  EXPECT_EQ(0, io_exception);
}

const std::string s77(77, 's');
const std::string s79(79, 's');
const std::string s80(80, 's');
const std::string s100 = std::string(80, 'L') + std::string(20, 'r');

// A 4096-byte buffer boundary inside a line, and one between a CR and its LF.
std::string lines_before_boundary(std::size_t boundary_at) {
  std::string bytes(boundary_at, 'p');
  bytes[0] = 'F';
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    ByteForms, ReadRecordTest,
    testing::Values(
        read_case{"ThreeCrLfLines",
                  "Area X\r\nFile FOO.ZIP\r\nDesc A file\r\n",
                  {"Area X", "File FOO.ZIP", "Desc A file"}},
        read_case{"CrAlone", "A\rB\rC\r", {"A", "B", "C"}},
        read_case{"LfAloneIsOneLine", "A\nB\nC\n", {"A\nB\nC\n"}},
        read_case{"LfAloneUpToFirstCr", "A\nB\rC\n", {"A\nB", "C\n"}},
        read_case{"LfAloneCutAt80",
                  std::string(60, 'x') + "\n" + std::string(60, 'y') + "\n",
                  {std::string(60, 'x') + "\n" + std::string(19, 'y')}},
        read_case{"CrCrLfGivesBlankRecord", "A\r\r\nB\r\n", {"A", "", "B"}},
        read_case{"CrFf", "A\r\fB\r\n", {"A", "B"}}, read_case{"FfAloneKept", "A\fB\r\n", {"A\fB"}},
        read_case{"CtrlZInsideLine",
                  "AB\x1A"
                  "CD\r\nEF\r\n",
                  {"AB"}},
        read_case{"CtrlZAfterLastCrLf", "A\r\nB\r\n\x1A", {"A", "B"}},
        read_case{"CtrlZAtStart",
                  "\x1A"
                  "A\r\n",
                  {}},
        read_case{"LastLineWithoutLineEnd", "A\r\nB", {"A", "B"}}, read_case{"EmptyFile", "", {}},
        read_case{"TabAtStart", "\tX\r\n", {"        X"}},
        read_case{"TabAfterTwo", "AB\tC\r\n", {"AB      C"}},
        read_case{"TabAtEight", "ABCDEFGH\tI\r\n", {"ABCDEFGH        I"}},
        read_case{"TabAt77", s77 + "\tZ\r\n", {s77 + "   "}},
        read_case{"TabAt79", s79 + "\t\r\nN\r\n", {s79 + " ", "N"}},
        read_case{"TabWhenFull", s80 + "\tX\r\nNEXT\r\n", {s80, "NEXT"}},
        read_case{"HundredCharacterLine", s100 + "\r\nNEXT\r\n", {std::string(80, 'L'), "NEXT"}},
        read_case{"NulKept", std::string("A\0B\r\n", 5), {std::string("A\0B", 3)}},
        read_case{"HeaderTSkipped", std::string("T\x1A\x50\x00Line\r\n", 10), {"Line"}},
        read_case{"HeaderLowerTSkipped", std::string("t\x1A\x50\x00Line\r\n", 10), {"Line"}},
        read_case{"ThreeBytesLikeHeaderArePlainText", "T\x1A\x50", {"T"}},
        read_case{"SecondByteNotCtrlZIsPlainText",
                  std::string("XY\x50\x00\r\n", 6),
                  {std::string("XY\x50\x00", 4)}},
        read_case{"LineAcrossBufferBoundary",
                  lines_before_boundary(4090) + "\r\nABCDEFGHIJ\r\n",
                  {"F" + std::string(79, 'p'), "ABCDEFGHIJ"}},
        read_case{"CrLfSplitByBufferBoundary",
                  "X" + std::string(4094, ' ') + "\r\nNEXT\r\n",
                  {"X", "NEXT"}},
        read_case{"CrAtBufferEndThenOtherByte",
                  std::string(4095, 'q') + "\rNEXT",
                  {std::string(80, 'q'), "NEXT"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextFileTest, EndOfFileLeavesLastRecordInPlace) {
  dir.put("FOO.TIC", "One\r\nTwo\r\nThree\r\n");
  open_text_file(ticket, mode_input);
  EXPECT_EQ(3u, read_all().size());
  EXPECT_EQ(status_end_of_file, ticket.file_status);
  EXPECT_EQ(padded("Three", 80), std::string(ticket_record, ticket_length));
}

// A 10,000-line ticket is read with one host read per 4096 bytes, not one
// per record.
TEST_F(TextFileTest, ReadsMoveWholeBuffers) {
  const std::string line = std::string(38, 'r') + "\r\n";
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes += line;
  dir.put("FOO.TIC", bytes);

  fake_host fake;
  scoped_host use(fake);
  open_text_file(ticket, mode_input);
  ASSERT_EQ(status_ok, ticket.file_status);
  EXPECT_EQ(10000u, read_all().size());
  close_text_file(ticket);
  const int buffers = static_cast<int>(bytes.size() / file_buffer_size) + 1;
  EXPECT_LE(fake.count(host_op::read), buffers + 2);
  EXPECT_GE(fake.count(host_op::read), buffers);
  EXPECT_EQ(1, fake.count(host_op::open));
}

// ---------------------------------------------------------------------------
// Opening for input: names and headers.

struct input_open_case {
  const char* name;
  std::string ticket_name;
  std::string bytes;  // of FOO.TIC
  file_status expected;
};

class InputOpenTest : public TextFileTest, public testing::WithParamInterface<input_open_case> {};

TEST_P(InputOpenTest, Status) {
  const input_open_case& c = GetParam();
  dir.put("FOO.TIC", c.bytes);
  dir.put("ABCDEFGH.TIC", "8\r\n");
  dir.put("NOEXT", "noext\r\n");
  std::filesystem::create_directory(dir.at("SUB"));
  dir.put("SUB/IN.TIC", "sub\r\n");
  set_ticket_name(c.ticket_name);
  std::memcpy(ticket_record, "untouched", 9);

  open_text_file(ticket, mode_input);
  EXPECT_EQ(c.expected, ticket.file_status);
  EXPECT_EQ(c.expected.is_success(), io_exception == 0);
  if (c.expected.is_success()) {
    EXPECT_EQ(open_mode_value::input, ticket.open_mode);
    close_text_file(ticket);
    EXPECT_EQ(status_ok, ticket.file_status);
  } else {
    EXPECT_EQ(open_mode_value::closed, ticket.open_mode);
    EXPECT_EQ(nullptr, ticket.file_buffer);
    read_record(ticket);
    EXPECT_EQ(status_not_input, ticket.file_status);
    EXPECT_EQ(0, std::memcmp(ticket_record, "untouched", 9));
    close_text_file(ticket);
    EXPECT_EQ(status_not_open, ticket.file_status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NamesAndHeaders, InputOpenTest,
    testing::Values(input_open_case{"PlainName", "FOO.TIC[T]", "x\r\n", status_ok},
                    input_open_case{"LowerCaseLetter", "FOO.TIC[t]", "x\r\n", status_ok},
                    input_open_case{"NoSuffix", "FOO.TIC", "x\r\n", status_ok},
                    input_open_case{"BlankEndsName", "FOO.TIC [X", "x\r\n", status_ok},
                    input_open_case{"SecondDotEndsName", "FOO.TIC.BAK[X]", "x\r\n", status_ok},
                    input_open_case{"EightCharacterBase", "ABCDEFGH.TIC[T]", "", status_ok},
                    input_open_case{"NoExtension", "NOEXT[T]", "", status_ok},
                    input_open_case{"EmptyExtensionIsNoExtension", "NOEXT.[T]", "", status_ok},
                    input_open_case{"Subdirectory", "SUB\\IN.TIC[T]", "", status_ok},
                    input_open_case{"DriveIsTaken", "C:FOO.TIC[T]", "x\r\n", status_ok},
                    input_open_case{"NineCharacterBase", "ABCDEFGHI.TIC[T]", "", status_bad_name},
                    input_open_case{"FourCharacterExtension", "FOO.TICS[T]", "", status_bad_name},
                    input_open_case{"EmptyBase", ".TIC[T]", "", status_bad_name},
                    input_open_case{"EmptyName", "", "", status_bad_name},
                    input_open_case{"OtherLetter", "FOO.TIC[X]", "x\r\n", status_bad_name},
                    input_open_case{"RecordFormatNotServed", "FOO.TIC[B]", "x\r\n",
                                    status_bad_name},
                    input_open_case{"UnclosedBracket", "FOO.TIC[T", "x\r\n", status_bad_name},
                    input_open_case{"EmptyBracket", "FOO.TIC[]", "x\r\n", status_bad_name},
                    input_open_case{"Missing", "BAR.TIC[T]", "", status_not_found},
                    input_open_case{"NamesAreExact", "foo.tic[T]", "x\r\n", status_not_found},
                    input_open_case{"MissingDirectory", "NODIR\\FOO.TIC[T]", "", status_not_found},
                    input_open_case{"DirectoryIsRefused", "SUB[T]", "", status_refused},
                    input_open_case{"HeaderWrongLetter", "FOO.TIC[T]",
                                    std::string("X\x1A\x50\x00Line\r\n", 10), status_bad_name},
                    input_open_case{"HeaderWrongLength", "FOO.TIC[T]",
                                    std::string("T\x1A\x4F\x00Line\r\n", 10), status_bad_name},
                    input_open_case{"HeaderLengthHighByte", "FOO.TIC[T]",
                                    std::string("T\x1A\x50\x01Line\r\n", 10), status_bad_name}),
    [](const auto& info) { return std::string(info.param.name); });

// The header check uses the first buffer load: one read at the open.
TEST_F(TextFileTest, OpenLoadsFirstBufferWithOneRead) {
  dir.put("FOO.TIC", std::string("T\x1A\x50\x00Line\r\n", 10));
  fake_host fake;
  scoped_host use(fake);
  open_text_file(ticket, mode_input);
  ASSERT_EQ(status_ok, ticket.file_status);
  EXPECT_EQ(1, fake.count(host_op::read));
  read_record(ticket);
  EXPECT_EQ(padded("Line", 80), std::string(ticket_record, ticket_length));
}

TEST_F(TextFileTest, FifoTicketDoesNotBlock) {
  ASSERT_EQ(0, ::mkfifo(dir.at("FOO.TIC").c_str(), 0644));
  ::alarm(10);  // a hang ends the test binary instead of the suite run
  open_text_file(ticket, mode_input);
  ::alarm(0);
  EXPECT_FALSE(ticket.file_status.is_success());
  EXPECT_EQ(open_mode_value::closed, ticket.open_mode);
}

// Once the directory search has read the directory, its index vouches for
// a ticket that is still the regular file it was, and the open spares the
// fstat; a FIFO the index knows of is still refused, and one made after the
// read is caught by the fstat the change makes necessary again.
TEST_F(TextFileTest, IndexVouchesForTicketsItKnowsAsFiles) {
  dir.put("FOO.TIC", "Known\r\n");
  ASSERT_EQ(0, ::mkfifo(dir.at("PIPE.TIC").c_str(), 0644));
  reset_services();
  char pattern[pattern_length] = "*.TIC";
  search_block block{};
  find_first(pattern, block);
  ASSERT_EQ(0, return_code);
  fake_host fake;
  scoped_host use(fake);
  ::alarm(10);  // a hang ends the test binary instead of the suite run
  open_text_file(ticket, mode_input);
  ASSERT_EQ(status_ok, ticket.file_status);
  EXPECT_EQ(std::vector<std::string>{padded("Known", 80)}, read_all());
  close_text_file(ticket);
  struct statfs about {};
  ASSERT_EQ(0, ::statfs(".", &about));
  if (about.f_type == 0xEF53 || about.f_type == 0x01021994) {
    EXPECT_EQ(0, fake.count(host_op::fstat)) << "the index vouched";
  }

  set_ticket_name("PIPE.TIC[T]");
  open_text_file(ticket, mode_input);
  EXPECT_EQ(status_refused, ticket.file_status);
  ASSERT_EQ(0, ::unlink(dir.at("FOO.TIC").c_str()));
  ASSERT_EQ(0, ::mkfifo(dir.at("FOO.TIC").c_str(), 0644));
  set_ticket_name("FOO.TIC[T]");
  open_text_file(ticket, mode_input);
  ::alarm(0);
  EXPECT_EQ(status_refused, ticket.file_status);
  reset_services();
}

// The listing's hidden file stands in for PCBDIR in the directory search.
// When the old PCBDIR is there, making the hidden file leaves the index as it
// is and costs no re-read; when it is not, the index is read again and the
// search finds PCBDIR, the hidden file under the listing's name.
TEST_F(TextFileTest, ListingHiddenFileRereadsTheIndexOnlyWithoutAnOldListing) {
  dir.put("A.TIC", "ticket");
  for (bool old_listing : {true, false}) {
    SCOPED_TRACE(old_listing ? "old PCBDIR there" : "no PCBDIR");
    if (old_listing) dir.put("PCBDIR", "old");
    reset_services();
    fake_host fake;
    scoped_host use(fake);
    char tickets[pattern_length] = "*.TIC";
    search_block block{};
    find_first(tickets, block);
    ASSERT_EQ(0, return_code);
    int reads_before = fake.count(host_op::readdir);
    open_text_file(listing, mode_output);
    ASSERT_EQ(status_ok, listing.file_status);
    char listing_pattern[pattern_length] = "PCBDIR";
    search_block found{};
    find_first(listing_pattern, found);
    EXPECT_EQ(0, return_code);
    EXPECT_EQ(old_listing, fake.count(host_op::readdir) == reads_before);
    close_text_file(listing);
    ASSERT_EQ(status_ok, listing.file_status);
    ASSERT_EQ(0, ::unlink(dir.at("PCBDIR").c_str()));
  }
  reset_services();
}

TEST_F(TextFileTest, SymbolicLinkTicketIsFollowed) {
  dir.put("REAL.TIC", "Linked\r\n");
  ASSERT_EQ(0, ::symlink("REAL.TIC", dir.at("FOO.TIC").c_str()));
  open_text_file(ticket, mode_input);
  ASSERT_EQ(status_ok, ticket.file_status);
  EXPECT_EQ(std::vector<std::string>{padded("Linked", 80)}, read_all());
}

TEST_F(TextFileTest, OpenTwiceGives41AndKeepsFileOpen) {
  dir.put("FOO.TIC", "One\r\nTwo\r\n");
  open_text_file(ticket, mode_input);
  ASSERT_EQ(status_ok, ticket.file_status);
  open_text_file(ticket, mode_input);
  EXPECT_EQ(status_already_open, ticket.file_status);
  open_text_file(ticket, mode_output);
  EXPECT_EQ(status_already_open, ticket.file_status);
  EXPECT_EQ(2u, read_all().size());

  open_text_file(listing, mode_output);
  ASSERT_EQ(status_ok, listing.file_status);
  open_text_file(listing, mode_output);
  EXPECT_EQ(status_already_open, listing.file_status);
  close_text_file(listing);
  EXPECT_EQ("\x1A", dir.get("PCBDIR"));
}

TEST_F(TextFileTest, ReopenedBlockStartsAtTheBeginning) {
  dir.put("FOO.TIC", "One\r\nTwo\r\n");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    open_text_file(ticket, mode_input);
    ASSERT_EQ(status_ok, ticket.file_status);
    EXPECT_EQ(2u, read_all().size());
    close_text_file(ticket);
    EXPECT_EQ(status_ok, ticket.file_status);
  }
}

// Operations on the wrong kind of block change only the status.
TEST_F(TextFileTest, WrongModeOperations) {
  dir.put("FOO.TIC", "One\r\n");
  std::memcpy(ticket_record, "kept", 4);
  std::memcpy(listing_record, "kept", 4);

  struct step {
    const char* name;
    void (*run)(TextFileTest&);
    bool on_ticket;  // which block's status to look at
    file_status expected;
  };
  const step steps[] = {
      {"ReadClosed", [](TextFileTest& t) { read_record(t.ticket); }, true, status_not_input},
      {"WriteClosed", [](TextFileTest& t) { write_record(t.listing, listing_length); }, false,
       status_not_output},
      {"WriteClosedWrongLength", [](TextFileTest& t) { write_record(t.listing, 3); }, false,
       status_not_output},
      {"CloseClosed", [](TextFileTest& t) { close_text_file(t.listing); }, false, status_not_open},
      {"OpenTicket", [](TextFileTest& t) { open_text_file(t.ticket, mode_input); }, true,
       status_ok},
      {"WriteInput", [](TextFileTest& t) { write_record(t.ticket, ticket_length); }, true,
       status_not_output},
      {"OpenListing", [](TextFileTest& t) { open_text_file(t.listing, mode_output); }, false,
       status_ok},
      {"ReadOutput", [](TextFileTest& t) { read_record(t.listing); }, false, status_not_input},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.run(*this);
    EXPECT_EQ(s.expected, s.on_ticket ? ticket.file_status : listing.file_status);
    EXPECT_EQ(s.expected.is_success(), io_exception == 0);
    EXPECT_EQ(0, std::memcmp(ticket_record, "kept", 4));
    EXPECT_EQ(0, std::memcmp(listing_record, "kept", 4));
  }
  EXPECT_EQ(0u, static_cast<std::size_t>(listing.buffer_offset));
}

TEST_F(TextFileTest, NoMemoryGives96AndOpensNothing) {
  dir.put("FOO.TIC", "One\r\n");
  dir.put("PCBDIR", "old");
  fake_host fake;
  fake.refuse_allocation = true;
  fake.refuse_allocation_of_size = file_buffer_size;
  scoped_host use(fake);
  open_text_file(ticket, mode_input);
  EXPECT_EQ(status_no_memory, ticket.file_status);
  EXPECT_EQ(static_cast<std::uint16_t>('9' | '6' << 8), io_exception);
  open_text_file(listing, mode_output);
  EXPECT_EQ(status_no_memory, listing.file_status);
  EXPECT_EQ(0, fake.count(host_op::open));
  EXPECT_EQ("old", dir.get("PCBDIR"));
  read_record(ticket);
  EXPECT_EQ(status_not_input, ticket.file_status);
}

// ---------------------------------------------------------------------------
// Writing: the byte form of one record.

struct compress_case {
  const char* name;
  std::string record;  // padded to 79
  std::string line;    // the bytes of the line before its CR
};

class WriteRecordTest : public TextFileTest, public testing::WithParamInterface<compress_case> {};

TEST_P(WriteRecordTest, LineBytes) {
  const compress_case& c = GetParam();
  open_text_file(listing, mode_output);
  ASSERT_EQ(status_ok, listing.file_status);
  move_text(listing_record, listing_length, c.record.data(), c.record.size());
  const std::string before(listing_record, listing_length);
  write_record(listing, listing_length);
  EXPECT_EQ(status_ok, listing.file_status);
  EXPECT_EQ(before, std::string(listing_record, listing_length));
  close_text_file(listing);
  EXPECT_EQ(status_ok, listing.file_status);
  EXPECT_EQ(c.line + "\r\x1A", dir.get("PCBDIR"));

  // Read back with the TAB rule, the line is the trimmed text again.
  set_ticket_name(listing_name);
  ticket.record_length = ticket.min_record_length = listing_length;
  open_text_file(ticket, mode_input);
  read_record(ticket);
  EXPECT_EQ(before, std::string(ticket_record, listing_length));
}

const std::string main_record = "FOO.ZIP" + std::string(10, ' ') + "1234  01-02-93  A file";

INSTANTIATE_TEST_SUITE_P(
    Compression, WriteRecordTest,
    testing::Values(
        compress_case{"MainRecord", main_record, "FOO.ZIP \t 1234  01-02-93  A file"},
        compress_case{"ContinuationRecord", std::string(31, ' ') + "| rest of the text",
                      "\t\t\t       | rest of the text"},
        compress_case{"ApostropheKeepsBlanks",
                      "FOO.ZIP" + std::string(10, ' ') + "1234  01-02-93  Bob's file",
                      "FOO.ZIP" + std::string(10, ' ') + "1234  01-02-93  Bob's file"},
        compress_case{"DoubleQuoteKeepsBlanks", std::string(16, ' ') + "\"x\"",
                      std::string(16, ' ') + "\"x\""},
        compress_case{"BlanksOnly", "", ""},
        compress_case{"EightCharacters", "A  B  CD", "A  B  CD"},
        compress_case{"EightBlanksThenLastGroup", std::string(8, ' ') + "ABCDEFGH", "\tABCDEFGH"},
        compress_case{"NineCharactersSeventhEighthBlank", "ABCDEF  Y", "ABCDEF\tY"},
        compress_case{"NineCharactersEighthNotBlank",
                      "ABCDEF X"
                      "Y",
                      "ABCDEF XY"},
        compress_case{"SeventhNotBlank", "ABCDEFG  Y", "ABCDEFG  Y"},
        compress_case{"OneBlankBeforeTab", "A" + std::string(7, ' ') + "B", "A\tB"},
        compress_case{"TwoBlankGroups", std::string(16, ' ') + "X", "\t\tX"},
        compress_case{"TrailingBlanksTrimmed", "12345678" + std::string(20, ' '), "12345678"},
        compress_case{"LastGroupNeverCompressed",
                      "ABCDEFGH"
                      "IJKLM  N",
                      "ABCDEFGHIJKLM  N"},
        compress_case{"GroupAfterUnchangedOne", "ABCDEFG" + std::string(9, ' ') + "X",
                      "ABCDEFG \tX"},
        compress_case{"FullWidth", std::string(79, 'w'), std::string(79, 'w')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextFileTest, TwoRecordsAndClose) {
  open_text_file(listing, mode_output);
  write_text("A");
  EXPECT_EQ(status_ok, listing.file_status);
  write_text("B");
  EXPECT_EQ(status_ok, listing.file_status);
  close_text_file(listing);
  EXPECT_EQ(status_ok, listing.file_status);
  EXPECT_EQ("A\r\nB\r\x1A", dir.get("PCBDIR"));
}

TEST_F(TextFileTest, BlankRecordAfterFirstIsLfCr) {
  open_text_file(listing, mode_output);
  write_text("A");
  write_text("");
  write_text("");
  close_text_file(listing);
  EXPECT_EQ("A\r\n\r\n\r\x1A", dir.get("PCBDIR"));
}

// Records of the lengths the block does not take give "44" and put nothing.
struct length_write {
  std::uint16_t length;
  bool taken;
};

struct record_length_case {
  const char* name;
  std::uint16_t min_record_length;  // 0: the listing's own
  std::vector<length_write> writes;
};

class RecordLengthTest : public TextFileTest,
                         public testing::WithParamInterface<record_length_case> {};

TEST_P(RecordLengthTest, WrongLengthGives44AndPutsNothing) {
  const record_length_case& c = GetParam();
  open_text_file(listing, mode_output);
  if (c.min_record_length != 0) listing.min_record_length = c.min_record_length;
  move_text(listing_record, listing_length, "X", 1);
  for (const length_write& write : c.writes) {
    SCOPED_TRACE(write.length);
    write_record(listing, write.length);
    if (write.taken) {
      EXPECT_EQ(status_ok, listing.file_status);
    } else {
      EXPECT_EQ(status_bad_length, listing.file_status);
      EXPECT_NE(0, io_exception);
    }
  }
  close_text_file(listing);
  // A listing that refused a write is not complete: nothing replaces PCBDIR.
  EXPECT_FALSE(dir.exists("PCBDIR"));
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RecordLengthTest,
    testing::Values(
        record_length_case{"OutsideTheLengthsThenTaken",
                           10,
                           {{0, false}, {9, false}, {80, false}, {200, false}, {10, true}}},
        record_length_case{"Length78ToTheListingAfterARecord", 0, {{79, true}, {78, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Opening for output: what an existing PCBDIR becomes.

// The new listing goes to a hidden file next to PCBDIR, which it replaces at
// the close. Which way the directory refuses the hidden file decides: a lack
// of permission has PCBDIR written in place, anything else is a failure of
// the listing with PCBDIR left as it was.
TEST_F(TextFileTest, HiddenFileRefused) {
  struct refusal_case {
    const char* name;
    int fail_errno;
    file_status open_status;
    const char* listing_after;
  };
  const refusal_case cases[] = {
      {"AccessDenied", EACCES, status_ok, "A\r\x1A"}, {"NotPermitted", EPERM, status_ok, "A\r\x1A"},
      {"NoSpace", ENOSPC, status_refused, "old"},     {"NoInodes", EDQUOT, status_refused, "old"},
      {"IoError", EIO, status_host_error, "old"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.put("PCBDIR", "old");
    struct stat before {};
    ASSERT_EQ(0, ::stat("PCBDIR", &before));
    fake_host fake;
    scoped_host use(fake);
    fake.fail_op = host_op::open;
    // The first two bytes are read, PCBDIR is opened for writing without the
    // cut, then the hidden file is created.
    fake.fail_at_call = fake.count(host_op::open) + 3;
    fake.fail_errno = c.fail_errno;
    open_text_file(listing, mode_output);
    EXPECT_EQ(c.open_status, listing.file_status);
    // In place, PCBDIR is cut at the open as it always was.
    EXPECT_EQ(c.open_status == status_ok ? "" : "old", dir.get("PCBDIR"));
    write_text("A");
    close_text_file(listing);
    EXPECT_EQ(c.listing_after, dir.get("PCBDIR"));
    struct stat after {};
    ASSERT_EQ(0, ::stat("PCBDIR", &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  }
}

// While it is written, the hidden file is the only new name, a dot-name
// that no search reports; a new PCBDIR gets 0666 less the umask.
TEST_F(TextFileTest, NewListingIsHiddenUntilTheClose) {
  mode_t old_umask = ::umask(027);
  open_text_file(listing, mode_output);
  ::umask(old_umask);
  ASSERT_EQ(status_ok, listing.file_status);
  EXPECT_FALSE(dir.exists("PCBDIR"));
  std::vector<std::string> hidden = hidden_files();
  ASSERT_EQ(1u, hidden.size());
  EXPECT_EQ(0u, hidden[0].rfind(".PCBDIR.", 0));
  EXPECT_EQ(14u, hidden[0].size());
  write_text("A");
  close_text_file(listing);
  EXPECT_EQ(status_ok, listing.file_status);
  EXPECT_EQ("A\r\x1A", dir.get("PCBDIR"));
  struct stat info {};
  ASSERT_EQ(0, ::stat("PCBDIR", &info));
  EXPECT_EQ(0640u, info.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
}

// One hidden file at a time: a second output file open at once is written
// in place.
TEST_F(TextFileTest, SecondOutputIsWrittenInPlace) {
  dir.put("OTHER", "old");
  file_control_block other = make_file_control_block("OTHER[T]", 8, listing_record, listing_length);
  open_text_file(listing, mode_output);
  open_text_file(other, mode_output);
  ASSERT_EQ(status_ok, other.file_status);
  EXPECT_EQ("", dir.get("OTHER")) << "cut in place: one hidden file at a time";
  EXPECT_EQ(1u, hidden_files().size());
  close_text_file(other);
  close_text_file(listing);
  EXPECT_EQ("\x1A", dir.get("PCBDIR"));
  EXPECT_EQ("\x1A", dir.get("OTHER"));
}

struct output_open_case {
  const char* name;
  void (*prepare)(const scratch_dir&);
  file_status expected;
  std::string after;  // PCBDIR's bytes after open, one record "A" and close
};

void put_file(const scratch_dir& d, const char* bytes) { d.put("PCBDIR", bytes); }

class OutputOpenTest : public TextFileTest, public testing::WithParamInterface<output_open_case> {};

TEST_P(OutputOpenTest, StatusAndBytes) {
  const output_open_case& c = GetParam();
  c.prepare(dir);
  open_text_file(listing, mode_output);
  EXPECT_EQ(c.expected, listing.file_status);
  write_text("A");
  close_text_file(listing);
  if (c.expected.is_success()) {
    EXPECT_EQ(status_ok, listing.file_status);
  } else {
    EXPECT_EQ(status_not_open, listing.file_status);
    EXPECT_EQ(nullptr, listing.file_buffer);
  }
  // Only a regular file is read back: a FIFO would wait for a writer.
  if (std::filesystem::is_regular_file(dir.at("PCBDIR"))) {
    std::filesystem::permissions(dir.at("PCBDIR"), std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(c.after, dir.get("PCBDIR"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ExistingListing, OutputOpenTest,
    testing::Values(
        output_open_case{"Missing", [](const scratch_dir&) {}, status_ok, "A\r\x1A"},
        output_open_case{"Replaced", [](const scratch_dir& d) { put_file(d, "old\r\nlines\r\n"); },
                         status_ok, "A\r\x1A"},
        output_open_case{"UpperLetterCtrlZProtected",
                         [](const scratch_dir& d) {
                           put_file(d,
                                    "A\x1A"
                                    "old");
                         },
                         status_protected,
                         "A\x1A"
                         "old"},
        output_open_case{"ZCtrlZProtected", [](const scratch_dir& d) { put_file(d, "Z\x1A"); },
                         status_protected, "Z\x1A"},
        output_open_case{"LowerLetterCtrlZReplaced",
                         [](const scratch_dir& d) {
                           put_file(d,
                                    "a\x1A"
                                    "old");
                         },
                         status_ok, "A\r\x1A"},
        output_open_case{"AtSignCtrlZReplaced", [](const scratch_dir& d) { put_file(d, "@\x1A"); },
                         status_ok, "A\r\x1A"},
        output_open_case{"OneByteReplaced", [](const scratch_dir& d) { put_file(d, "A"); },
                         status_ok, "A\r\x1A"},
        output_open_case{"ReadOnlyKept",
                         [](const scratch_dir& d) {
                           put_file(d, "keep me");
                           ::chmod(d.at("PCBDIR").c_str(), 0444);
                         },
                         status_not_writable, "keep me"},
        output_open_case{"ReadOnlyAndProtected",
                         [](const scratch_dir& d) {
                           put_file(d, "A\x1A keep");
                           ::chmod(d.at("PCBDIR").c_str(), 0444);
                         },
                         status_protected, "A\x1A keep"},
        output_open_case{"NoWriteBitAtAll",
                         [](const scratch_dir& d) {
                           put_file(d, "keep me");
                           ::chmod(d.at("PCBDIR").c_str(), 0);
                         },
                         status_not_writable, "keep me"},
        output_open_case{"WriteOnlyReplaced",
                         [](const scratch_dir& d) {
                           put_file(d, "A\x1A");
                           ::chmod(d.at("PCBDIR").c_str(), 0200);
                         },
                         // Readable by root: the protection holds; else not checked.
                         ::geteuid() == 0 ? status_protected : status_ok,
                         ::geteuid() == 0 ? "A\x1A" : "A\r\x1A"},
        output_open_case{
            "Directory",
            [](const scratch_dir& d) { std::filesystem::create_directory(d.at("PCBDIR")); },
            status_not_writable, ""},
        output_open_case{"LinkToProtectedFile",
                         [](const scratch_dir& d) {
                           d.put("OTHER", "B\x1A");
                           ASSERT_EQ(0, ::symlink("OTHER", d.at("PCBDIR").c_str()));
                         },
                         status_protected, "B\x1A"},
        output_open_case{
            "LinkToNothingCreatesTarget",
            [](const scratch_dir& d) { ASSERT_EQ(0, ::symlink("TARGET", d.at("PCBDIR").c_str())); },
            status_ok, "A\r\x1A"},
        output_open_case{"FifoWithoutReader",
                         [](const scratch_dir& d) { ::mkfifo(d.at("PCBDIR").c_str(), 0644); },
                         status_not_writable, ""},
        output_open_case{"LinkToDevNull",
                         [](const scratch_dir& d) {
                           ASSERT_EQ(0, ::symlink("/dev/null", d.at("PCBDIR").c_str()));
                         },
                         status_ok, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextFileTest, ReadOnlyListingGives37Then48Then42) {
  dir.put("PCBDIR", "keep me");
  ::chmod(dir.at("PCBDIR").c_str(), 0444);
  open_text_file(listing, mode_output);
  EXPECT_EQ(status_not_writable, listing.file_status);
  EXPECT_EQ(static_cast<std::uint16_t>('3' | '7' << 8), io_exception);
  for (int i = 0; i < 3; ++i) {
    write_text("line");
    EXPECT_EQ(status_not_output, listing.file_status);
    EXPECT_EQ(padded("line", listing_length), std::string(listing_record, listing_length));
  }
  close_text_file(listing);
  EXPECT_EQ(status_not_open, listing.file_status);
  EXPECT_EQ("keep me", dir.get("PCBDIR"));
}

TEST_F(TextFileTest, CreatedWithModeFromUmask) {
  mode_t previous = ::umask(027);
  open_text_file(listing, mode_output);
  ::umask(previous);
  close_text_file(listing);
  struct stat info {};
  ASSERT_EQ(0, ::lstat(dir.at("PCBDIR").c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 0777);
}

TEST_F(TextFileTest, ExistingFileCutInPlace) {
  dir.put("PCBDIR", "old contents");
  ::chmod(dir.at("PCBDIR").c_str(), 0604);
  struct stat before {};
  ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &before));
  ASSERT_EQ(0, ::link(dir.at("PCBDIR").c_str(), dir.at("HARDLINK").c_str()));
  open_text_file(listing, mode_output);
  ASSERT_EQ(status_ok, listing.file_status);
  close_text_file(listing);
  struct stat after {};
  ASSERT_EQ(0, ::stat(dir.at("PCBDIR").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(0604u, after.st_mode & 0777);
  EXPECT_EQ("\x1A", dir.get("HARDLINK"));
}

TEST_F(TextFileTest, LowerCaseNameIsAnotherFile) {
  dir.put("pcbdir", "lower");
  open_text_file(listing, mode_output);
  close_text_file(listing);
  EXPECT_EQ("lower", dir.get("pcbdir"));
  EXPECT_EQ("\x1A", dir.get("PCBDIR"));
}

TEST_F(TextFileTest, OpenAndCloseWithoutWriteLeavesCtrlZ) {
  open_text_file(listing, mode_output);
  EXPECT_EQ(status_ok, listing.file_status);
  EXPECT_EQ(0, io_exception);
  EXPECT_EQ("", dir.get("PCBDIR"));  // replaced at the open already
  close_text_file(listing);
  EXPECT_EQ("\x1A", dir.get("PCBDIR"));
}

TEST_F(TextFileTest, FifoWithReaderIsWrittenTo) {
  ASSERT_EQ(0, ::mkfifo(dir.at("PCBDIR").c_str(), 0644));
  int reader = ::open(dir.at("PCBDIR").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  open_text_file(listing, mode_output);
  ASSERT_EQ(status_ok, listing.file_status);
  EXPECT_EQ(0, ::fcntl(listing.host_handle, F_GETFL) & O_NONBLOCK);
  write_text("A");
  close_text_file(listing);
  EXPECT_EQ(status_ok, listing.file_status);
  char got[16] = {};
  EXPECT_EQ(3, ::read(reader, got, sizeof got));
  EXPECT_EQ("A\r\x1A", std::string(got, 3));
  ::close(reader);
}

// /dev/full takes nothing: the first buffer write reports "34", and so does
// every later one; records that still fit into the buffer are "00".
TEST_F(TextFileTest, DevFullGives34WhenTheBufferIsWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(0, ::symlink("/dev/full", dir.at("PCBDIR").c_str()));
  open_text_file(listing, mode_output);
  ASSERT_EQ(status_ok, listing.file_status);
  const std::string full(79, 'f');  // 81 bytes a record with LF and CR
  int written_ok = 0;
  for (int i = 0; i < 60; ++i) {
    write_text(full);
    if (listing.file_status == status_ok)
      ++written_ok;
    else
      EXPECT_EQ(status_disk_full, listing.file_status);
  }
  // 80 bytes for the first record, 81 for each later one: 50 fit.
  EXPECT_EQ(50, written_ok);
  close_text_file(listing);
  EXPECT_EQ(status_disk_full, listing.file_status);
  EXPECT_EQ(open_mode_value::closed, listing.open_mode);
}

// ---------------------------------------------------------------------------
// Host faults while writing out the buffer.

struct write_fault_case {
  const char* name;
  int fail_at_call;  // the nth write to the listing; 0 = none
  int fail_errno;
  bool fail_from_then_on;
  std::size_t accept_at_most;
  file_status first_failure;  // "00": no write fails
  std::size_t on_disk;        // bytes in the file after the failing write
  int min_failures;           // writes that report the failure
};

class WriteFaultTest : public TextFileTest, public testing::WithParamInterface<write_fault_case> {};

// 100 records of 79 characters: 8100 bytes with the final Ctrl-Z, so the
// buffer is written out once while writing and once at the close.
TEST_P(WriteFaultTest, StatusAndBytesOnDisk) {
  const write_fault_case& c = GetParam();
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) expected += '\n';
    expected += std::string(79, static_cast<char>('a' + i % 26)) + '\r';
  }
  expected += '\x1A';

  // Written through a link, so in place: the bytes that reach the file show
  // in it as they go out.
  ASSERT_EQ(0, ::symlink("LISTING", dir.at("PCBDIR").c_str()));
  fake_host fake;
  scoped_host use(fake);
  open_text_file(listing, mode_output);
  ASSERT_EQ(status_ok, listing.file_status);
  fake.fail_fd = fake.accept_fd = listing.host_handle;
  fake.fail_op = host_op::write;
  fake.fail_at_call = c.fail_at_call;
  fake.fail_errno = c.fail_errno;
  fake.fail_from_then_on = c.fail_from_then_on;
  fake.accept_at_most = c.accept_at_most;

  file_status first = status_ok;
  int failures = 0;
  for (int i = 0; i < 100; ++i) {
    write_text(std::string(79, static_cast<char>('a' + i % 26)));
    if (!listing.file_status.is_success() && failures++ == 0) {
      first = listing.file_status;
      std::string on_disk = dir.get("PCBDIR");
      EXPECT_EQ(c.on_disk, on_disk.size());
      EXPECT_EQ(expected.substr(0, on_disk.size()), on_disk) << "bytes before a failure stay";
    }
  }
  EXPECT_EQ(c.first_failure, first);
  EXPECT_GE(failures, c.min_failures);
  std::string on_disk = dir.get("PCBDIR");
  close_text_file(listing);
  if (c.first_failure.is_success()) {
    EXPECT_EQ(status_ok, listing.file_status);
    EXPECT_EQ(expected, dir.get("PCBDIR"));
  } else if (c.fail_from_then_on) {
    EXPECT_EQ(c.first_failure, listing.file_status);
    // The disk stayed full: nothing more reached it.
    EXPECT_EQ(on_disk, dir.get("PCBDIR"));
  } else {
    // Room again: the file is the whole stream less the part of the record
    // that was not put, nothing written twice.
    std::string final_bytes = dir.get("PCBDIR");
    std::size_t prefix = 0, suffix = 0;
    while (prefix < final_bytes.size() && final_bytes[prefix] == expected[prefix]) ++prefix;
    while (suffix < final_bytes.size() - prefix &&
           final_bytes[final_bytes.size() - 1 - suffix] == expected[expected.size() - 1 - suffix])
      ++suffix;
    EXPECT_EQ(final_bytes.size(), prefix + suffix);
    EXPECT_GE(prefix, c.on_disk);
    EXPECT_LT(final_bytes.size(), expected.size());
  }
  EXPECT_EQ(open_mode_value::closed, listing.open_mode);
  EXPECT_EQ(nullptr, listing.file_buffer);
}

INSTANTIATE_TEST_SUITE_P(
    HostFaults, WriteFaultTest,
    testing::Values(
        write_fault_case{"AllTaken", 0, 0, false, SIZE_MAX, status_ok, 0, 0},
        write_fault_case{"InterruptedThenTaken", 1, EINTR, false, SIZE_MAX, status_ok, 0, 0},
        write_fault_case{"TakenInPieces", 0, 0, false, 100, status_ok, 0, 0},
        // Full from the first buffer on: records 51 to 100 all find it full.
        write_fault_case{"DiskFull", 1, ENOSPC, true, SIZE_MAX, status_disk_full, 0, 50},
        write_fault_case{"QuotaFull", 1, EDQUOT, true, SIZE_MAX, status_disk_full, 0, 50},
        write_fault_case{"FileTooLarge", 1, EFBIG, true, SIZE_MAX, status_disk_full, 0, 50},
        write_fault_case{"TakesNothing", 0, 0, true, 0, status_disk_full, 0, 50},
        // Full after 1000 bytes: the buffer keeps the rest, and the write
        // that next needs room finds the disk full again.
        write_fault_case{"DiskFullMidBuffer", 2, ENOSPC, true, 1000, status_disk_full, 1000, 2},
        write_fault_case{"DiskFullOnceMidBuffer", 3, ENOSPC, false, 1000, status_disk_full, 2000,
                         1},
        write_fault_case{"AccessDenied", 1, EACCES, true, SIZE_MAX, status_refused, 0, 50},
        write_fault_case{"IoError", 1, EIO, true, SIZE_MAX, status_host_error, 0, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes still waiting at the close: a failure to write them is the
// close's status, and the file is closed all the same.
TEST_F(TextFileTest, CloseReportsFailedWrite) {
  struct close_case {
    const char* name;
    host_op op;
    int fail_errno;
    std::size_t accept_at_most;
    file_status expected;
    const char* on_disk;
  };
  const close_case cases[] = {
      {"Written", host_op::write, 0, SIZE_MAX, status_ok, "A\r\x1A"},
      {"Interrupted", host_op::write, EINTR, SIZE_MAX, status_ok, "A\r\x1A"},
      {"DiskFull", host_op::write, ENOSPC, SIZE_MAX, status_disk_full, "old"},
      {"TakesNothing", host_op::write, 0, 0, status_disk_full, "old"},
      {"AccessDenied", host_op::write, EPERM, SIZE_MAX, status_refused, "old"},
      {"IoError", host_op::write, EIO, SIZE_MAX, status_host_error, "old"},
      // A close that reports a late error: the bytes went out, the error
      // shows, and the listing does not replace the old one.
      {"CloseIoError", host_op::close, EIO, SIZE_MAX, status_host_error, "old"},
      {"CloseDiskFull", host_op::close, ENOSPC, SIZE_MAX, status_disk_full, "old"},
      // The sync and the rename that put the listing in place.
      {"SyncIoError", host_op::fdatasync, EIO, SIZE_MAX, status_host_error, "old"},
      {"SyncDiskFull", host_op::fdatasync, ENOSPC, SIZE_MAX, status_disk_full, "old"},
      {"RenameRefused", host_op::rename, EIO, SIZE_MAX, status_host_error, "old"},
  };
  for (const close_case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.put("PCBDIR", "old");
    fake_host fake;
    scoped_host use(fake);
    open_text_file(listing, mode_output);
    ASSERT_EQ(status_ok, listing.file_status);
    write_text("A");
    fake.fail_op = c.op;
    fake.fail_at_call = c.fail_errno != 0 ? fake.count(c.op) + 1 : 0;
    fake.fail_errno = c.fail_errno;
    fake.accept_at_most = c.accept_at_most;
    const int closes_before = fake.count(host_op::close);
    const int handle = listing.host_handle;
    close_text_file(listing);
    if (c.op == host_op::close) ::close(handle);  // the fake failed without closing
    EXPECT_EQ(c.expected, listing.file_status);
    EXPECT_EQ(c.expected.is_success(), io_exception == 0);
    EXPECT_EQ(closes_before + 1, fake.count(host_op::close));
    EXPECT_EQ(c.on_disk, dir.get("PCBDIR"));
    EXPECT_EQ(std::vector<std::string>{}, hidden_files());
    close_text_file(listing);
    EXPECT_EQ(status_not_open, listing.file_status);
  }
}

// Writing 10,000 records costs one host write per 4096 bytes.
TEST_F(TextFileTest, WritesMoveWholeBuffers) {
  fake_host fake;
  scoped_host use(fake);
  open_text_file(listing, mode_output);
  for (int i = 0; i < 10000; ++i) write_text("ABCDEFGHIJ" + std::to_string(i));
  close_text_file(listing);
  const std::size_t size = dir.get("PCBDIR").size();
  EXPECT_EQ(static_cast<int>((size + file_buffer_size - 1) / file_buffer_size),
            fake.count(host_op::write));
}

// ---------------------------------------------------------------------------
// Host faults at the open, through the one errno table.

struct open_fault_case {
  const char* name;
  int mode;
  bool existing;  // PCBDIR / FOO.TIC exists
  host_op op;
  int fail_at_call;
  int fail_errno;
  file_status expected;
};

class OpenFaultTest : public TextFileTest, public testing::WithParamInterface<open_fault_case> {};

TEST_P(OpenFaultTest, Status) {
  const open_fault_case& c = GetParam();
  if (c.existing) {
    dir.put("FOO.TIC", "T\r\n");
    dir.put("PCBDIR", "old");
  }
  fake_host fake;
  fake.fail_op = c.op;
  fake.fail_at_call = c.fail_at_call;
  fake.fail_errno = c.fail_errno;
  scoped_host use(fake);
  file_control_block& block = c.mode == mode_input ? ticket : listing;
  open_text_file(block, c.mode);
  EXPECT_EQ(c.expected, block.file_status);
  if (!c.expected.is_success()) {
    EXPECT_EQ(open_mode_value::closed, block.open_mode);
    EXPECT_EQ(nullptr, block.file_buffer);
    // Every descriptor opened was closed again.
    EXPECT_EQ(fake.count(host_op::open) - (c.op == host_op::open ? 1 : 0),
              fake.count(host_op::close));
    if (c.existing) {
      EXPECT_EQ("old", dir.get("PCBDIR"));
    }
  } else {
    close_text_file(block);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ErrnoTable, OpenFaultTest,
    testing::Values(
        open_fault_case{"InputInterrupted", mode_input, true, host_op::open, 1, EINTR, status_ok},
        open_fault_case{"InputTooManyFiles", mode_input, true, host_op::open, 1, EMFILE,
                        status_refused},
        open_fault_case{"InputAccessDenied", mode_input, true, host_op::open, 1, EACCES,
                        status_refused},
        open_fault_case{"InputIoError", mode_input, true, host_op::open, 1, EIO, status_host_error},
        open_fault_case{"InputFirstReadDenied", mode_input, true, host_op::read, 1, EACCES,
                        status_locked},
        open_fault_case{"InputFirstReadLocked", mode_input, true, host_op::read, 1, EAGAIN,
                        status_locked},
        open_fault_case{"InputFirstReadIoError", mode_input, true, host_op::read, 1, EIO,
                        status_host_error},
        open_fault_case{"InputFirstReadInterrupted", mode_input, true, host_op::read, 1, EINTR,
                        status_ok},
        open_fault_case{"CreateDenied", mode_output, false, host_op::open, 1, EACCES,
                        status_refused},
        open_fault_case{"CreateReadOnlyFileSystem", mode_output, false, host_op::open, 1, EROFS,
                        status_refused},
        open_fault_case{"CreateNoPath", mode_output, false, host_op::open, 1, ENOENT,
                        status_no_path},
        open_fault_case{"CreateTooManyFiles", mode_output, false, host_op::open, 1, ENFILE,
                        status_refused},
        open_fault_case{"CreateIoError", mode_output, false, host_op::open, 1, EIO,
                        status_host_error},
        open_fault_case{"CreateInterrupted", mode_output, false, host_op::open, 1, EINTR,
                        status_ok},
        // The first open reads the two bytes, the second is for writing.
        open_fault_case{"ExistingDenied", mode_output, true, host_op::open, 2, EACCES,
                        status_not_writable},
        open_fault_case{"ExistingNotPermitted", mode_output, true, host_op::open, 2, EPERM,
                        status_not_writable},
        open_fault_case{"ExistingReadOnlyFileSystem", mode_output, true, host_op::open, 2, EROFS,
                        status_not_writable},
        open_fault_case{"ExistingBusyProgram", mode_output, true, host_op::open, 2, ETXTBSY,
                        status_not_writable},
        open_fault_case{"ExistingTooManyFiles", mode_output, true, host_op::open, 2, EMFILE,
                        status_refused},
        open_fault_case{"ExistingIoError", mode_output, true, host_op::open, 2, EIO,
                        status_host_error},
        open_fault_case{"ExistingCheckReadFails", mode_output, true, host_op::read, 1, EIO,
                        status_host_error},
        open_fault_case{"ExistingCheckUnreadable", mode_output, true, host_op::open, 1, EACCES,
                        status_ok},
        open_fault_case{"PathUnsearchable", mode_output, false, host_op::stat, 1, EACCES,
                        status_refused},
        open_fault_case{"PathNotDirectory", mode_output, false, host_op::stat, 1, ENOTDIR,
                        status_no_path}),
    [](const auto& info) { return std::string(info.param.name); });

// A load that fails after the open: the read that meets it at the start of a
// record reports "97" and leaves record_area alone; the file is at its end
// from there on, so a loop until end of file still ends.
TEST_F(TextFileTest, LaterLoadFailureEndsTheData) {
  std::string bytes(4096, 'z');
  bytes[80] = '\r';
  bytes[4095] = '\r';
  bytes += "AFTER\r\n";
  dir.put("FOO.TIC", bytes);
  fake_host fake;
  scoped_host use(fake);
  open_text_file(ticket, mode_input);
  ASSERT_EQ(status_ok, ticket.file_status);
  fake.fail_op = host_op::read;
  fake.fail_at_call = fake.count(host_op::read) + 1;
  fake.fail_errno = EIO;
  fake.fail_from_then_on = true;
  read_record(ticket);
  EXPECT_EQ(status_ok, ticket.file_status);
  // The line that ends at the buffer's end: the load for its LF fails.
  read_record(ticket);
  EXPECT_EQ(status_ok, ticket.file_status);
  read_record(ticket);
  EXPECT_EQ(status_end_of_file, ticket.file_status);
  read_record(ticket);
  EXPECT_EQ(status_end_again, ticket.file_status);

  // Failing at the start of a record.
  close_text_file(ticket);
  fake.fail_at_call = 0;
  dir.put("FOO.TIC", std::string(4094, 'y') + "\r\nAFTER\r\n");
  open_text_file(ticket, mode_input);
  read_record(ticket);
  std::string before(ticket_record, ticket_length);
  fake.fail_at_call = fake.count(host_op::read) + 1;
  read_record(ticket);
  EXPECT_EQ(status_host_error, ticket.file_status);
  EXPECT_NE(0, io_exception);
  EXPECT_EQ(before, std::string(ticket_record, ticket_length));
  read_record(ticket);
  EXPECT_EQ(status_end_of_file, ticket.file_status);
}

// ---------------------------------------------------------------------------
// The end of the run closes what is still open.

TEST_F(TextFileTest, CloseAllClosesEveryOpenBlock) {
  // The run did not complete: the listing begun is dropped, PCBDIR stays.
  dir.put("PCBDIR", "old");
  dir.put("FOO.TIC", "T\r\n");
  open_text_file(ticket, mode_input);
  open_text_file(listing, mode_output);
  write_text("A");
  close_all_text_files();
  EXPECT_EQ(open_mode_value::closed, ticket.open_mode);
  EXPECT_EQ(open_mode_value::closed, listing.open_mode);
  EXPECT_EQ("old", dir.get("PCBDIR"));
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  close_all_text_files();  // nothing left to close
  close_text_file(listing);
  EXPECT_EQ(status_not_open, listing.file_status);
}

using TextFileDeathTest = TextFileTest;

TEST_F(TextFileDeathTest, EndRunDropsTheUnfinishedListing) {
  // The default style forks after SetUp, so the child writes into this
  // test's scratch directory.
  dir.put("PCBDIR", "old");
  EXPECT_EXIT(
      {
        open_text_file(listing, mode_output);
        write_text("A");
        end_run();
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ("old", dir.get("PCBDIR"));
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
}

}  // namespace

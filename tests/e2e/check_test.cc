// kestrel-check end to end: its predicted listing lines against the PCBDIR
// that kestrel writes in the same directory, one finding of each code on the
// real tickets, the JSON read back, exit statuses and usage errors, and that
// it leaves the directory exactly as it found it.
#include <dirent.h>
#include <grp.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "child_state.h"
#include "e2e_support.h"

namespace {

// ---- running kestrel-check -------------------------------------------------

// Runs a child in cwd, standard input from /dev/null, its outputs kept in
// capture; in the child, start runs last and execs the program.
template <typename Start>
run_result run_child(const std::string& cwd, const std::string& capture, Start start) {
  // capture has to be an absolute path: the child opens these names after its chdir, while the
  // parent reads them from its own directory. The names are fixed, so a later run with the same
  // capture overwrites them. run_result holds the text itself, which lets a test keep the results
  // of several runs side by side.
  std::string out_path = capture + "/child-stdout", err_path = capture + "/child-stderr";
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // The three files are opened before start runs, so they are opened with the parent's rights
    // even when start goes on to give up root, as run_as_nobody does. The same order lets a
    // program write its messages to a directory that its own user could not write to.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // start does not come back when its exec succeeds. If the exec fails, the child ends with 127,
    // the status a shell gives for a command it cannot run. It uses _exit, since exit would run
    // the test program's own exit handlers and flush its copied output buffers a second time.
    start();
    ::_exit(127);
  }
  // waitpid is repeated when a signal interrupts it. Without that the child would be left unreaped
  // and status would still be 0, which reads as a normal end.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run_result result;
  result.screen = slurp(out_path);
  result.errors = slurp(err_path);
  // A run ended by a signal is given as 128 plus the signal's number, as a shell does it: SIGTERM,
  // 15, becomes 143. Such a run can then not be taken for one of the program's own statuses 0, 1
  // and 2.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// execv of program with arguments after its name.
void exec_program(const std::string& program, std::vector<std::string> arguments) {
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // The pointers are taken once args is complete, for a later insertion could move its strings and
  // leave argv pointing at freed memory. execv needs the null pointer at the end to know where the
  // arguments stop.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

// Runs kestrel-check with the given arguments; the current directory is the
// run's work directory unless from_root, then the scratch root.
run_result run_check(const run_dir& dir, std::vector<std::string> arguments,
                     bool from_root = false) {
  // beside("") ends in a slash, which pop_back drops to leave the scratch root as a plain
  // directory name. The captured outputs go there and not into the work directory, where they
  // would turn up among the files that the program under test looks at.
  std::string root = dir.beside("");
  root.pop_back();
  return run_child(from_root ? root : dir.work(), root,
                   [&] { exec_program(KESTREL_CHECK_BINARY, arguments); });
}

// ---- a small JSON reader ---------------------------------------------------

struct json;
using json_object = std::map<std::string, json>;
using json_array = std::vector<json>;
struct json {
  // Null is the first alternative, so a json that was never assigned is null; parse_json_lines
  // uses this to tell that no summary came. Arrays and objects sit behind shared pointers because
  // json is still incomplete here. A copied json therefore shares its children with the original,
  // which does no harm as long as they are not changed after reading.
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<json_array>,
               std::shared_ptr<json_object>>
      value;
  // These accessors throw std::bad_variant_access when the value is of another kind, so a test
  // that expects text and meets a number stops there instead of going on with a made-up value.
  const json_object& object() const { return *std::get<std::shared_ptr<json_object>>(value); }
  const json_array& array() const { return *std::get<std::shared_ptr<json_array>>(value); }
  const std::string& text() const { return std::get<std::string>(value); }
  double number() const { return std::get<double>(value); }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  // The lookup goes through at(), not the map's own operator[]: it works on a const object, and a
  // missing key throws std::out_of_range where the map would have added a null member. Call has()
  // first where the key may be absent.
  const json& operator[](const std::string& key) const { return object().at(key); }
  bool has(const std::string& key) const { return object().count(key) != 0; }
};

// A recursive descent reader: value() calls itself for the members of arrays and objects, and each
// step moves at_ forward through the text. It keeps only a view, so the text must outlive the
// reader, and one reader serves for one read(). The first false ends the whole reading; result may
// then be partly filled and is not to be used.
class json_reader {
 public:
  explicit json_reader(std::string_view text) : text_(text) {}
  // Blanks may follow the value, but anything else makes the read fail. This is how two documents
  // one after the other, or stray output after the report, are noticed.
  bool read(json& result) {
    if (!value(result)) return false;
    blanks();
    return at_ == text_.size();
  }

 private:
  void blanks() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  // Blanks are skipped before the comparison, so callers need not do it before a bracket, colon or
  // comma. When c is not there at_ may still have moved, though only over blanks.
  bool take(char c) {
    blanks();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  // substr cuts the word short at the end of the text, so a text that stops after "tru" compares
  // unequal and is not read past its end. Letters after a full word are not looked at here; the
  // next take() or the end check in read() refuses them.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // Three bytes are enough because the code comes from four hex digits and is at most FFFFh. E9h,
  // for example, gives C3h from its upper two bits and A9h from the lower six; 2591h gives E2h 96h
  // 91h.
  static void put_utf8(std::string& to, unsigned code) {
    if (code < 0x80) {
      to += static_cast<char>(code);
    } else if (code < 0x800) {
      to += static_cast<char>(0xC0 | (code >> 6));
      to += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      to += static_cast<char>(0xE0 | (code >> 12));
      to += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      to += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool string(std::string& to) {
    if (!take('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      // The cast matters: where char is signed, the UTF-8 bytes from 80h up are negative and would
      // be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;  // must be escaped
      if (c != '\\') {
        to += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          to += e;
          break;
        case 'n':
          to += '\n';
          break;
        case 'r':
          to += '\r';
          break;
        case 't':
          to += '\t';
          break;
        case 'b':
          to += '\b';
          break;
        case 'f':
          to += '\f';
          break;
        case 'u': {
          // Four characters must still be there before they are cut out, or substr would hand
          // stoul a shorter piece and at_ would then be moved past the end of the text.
          if (at_ + 4 > text_.size()) return false;
          unsigned code =
              static_cast<unsigned>(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
          at_ += 4;
          put_utf8(to, code);
          break;
        }
        // JSON knows no other escapes, so a report that wrote a byte as \x1b, C fashion, fails
        // here.
        default:
          return false;
      }
    }
    // The loop stops either at the closing quote or at the end of the text. In the first case
    // take() finds the quote at once, with no blanks to skip; in the second it returns false, so
    // an unended string is an error.
    return take('"');
  }
  // The first character that is not blank settles what is read. The branches for an object, an
  // array and a string return on their own; the three words are tried next, and what is left has
  // to be a number.
  bool value(json& result) {
    blanks();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      auto object = std::make_shared<json_object>();
      if (!take('}')) {
        // After each comma the loop asks for another member, so {"a":1,} fails when string() meets
        // the closing brace. The empty object has to be let through before the loop for the same
        // reason. If a key comes twice, the later member replaces the earlier.
        do {
          std::string key;
          json member;
          if (!string(key) || !take(':') || !value(member)) return false;
          (*object)[key] = member;
        } while (take(','));
        if (!take('}')) return false;
      }
      result.value = object;
      return true;
    }
    if (c == '[') {
      ++at_;
      auto array = std::make_shared<json_array>();
      // As with objects, an empty array is settled before the loop, since the loop wants an
      // element at once and after every comma: [1,] fails because value() can make nothing of the
      // closing bracket.
      if (!take(']')) {
        do {
          json element;
          if (!value(element)) return false;
          array->push_back(element);
        } while (take(','));
        if (!take(']')) return false;
      }
      result.value = array;
      return true;
    }
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      result.value = s;
      return true;
    }
    // The comma operator stores the value and then returns true. In the line for false, the value
    // stored is false while the reading itself still succeeds.
    if (literal("true")) return result.value = true, true;
    if (literal("false")) return result.value = false, true;
    if (literal("null")) return result.value = nullptr, true;
    // The longest run of characters that can occur in a number is handed to stod. Each number
    // becomes a double, which holds whole numbers exactly up to 2 to the 53rd, far above the sizes
    // and counts compared in these tests.
    std::size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) != nullptr) ++at_;
    // No character of a number was found either, so the text is not a value at all. Without this
    // check stod would be given an empty string and throw.
    if (start == at_) return false;
    result.value = std::stod(std::string(text_.substr(start, at_ - start)));
    return true;
  }
  std::string_view text_;
  // The place of the next character to read. It is at most text_.size(), since each step forward
  // is made after checking that the characters are there; the substr calls rely on this, for they
  // throw when asked to start beyond the end.
  std::size_t at_ = 0;
};

// The JSON output: the tickets and the summary.
struct check_output {
  // parse_output replaces this list, while parse_json_lines adds to it, so each call should be
  // given a fresh check_output. The order is that of the report, which predicted_lines takes to be
  // the order of the listing.
  std::vector<json> tickets;
  json summary;
};

// --json: one document, {"tickets":[...],"summary":{...}}, ended by a newline.
testing::AssertionResult parse_output(const std::string& screen, check_output& output) {
  // The newline is checked on its own because json_reader passes over blanks at the end and would
  // accept the document with or without it.
  if (screen.empty() || screen.back() != '\n') return testing::AssertionFailure() << "not ended";
  json document;
  if (!json_reader(screen).read(document))
    return testing::AssertionFailure() << "not one JSON document: " << screen;
  // Two members and both names present means exactly these two, so a new member at the top level
  // fails here until the tests are told of it. The kind is checked first, since object() would
  // throw on an array or a number.
  if (!std::holds_alternative<std::shared_ptr<json_object>>(document.value) ||
      document.object().size() != 2 || !document.has("tickets") || !document.has("summary"))
    return testing::AssertionFailure() << "not an object of tickets and summary: " << screen;
  output.tickets = document["tickets"].array();
  output.summary = document["summary"];
  for (const json& ticket : output.tickets)
    if (ticket["type"].text() != "ticket") return testing::AssertionFailure() << "not a ticket";
  if (output.summary["type"].text() != "summary") return testing::AssertionFailure() << "summary";
  return testing::AssertionSuccess();
}

// --json-lines: the same objects, one to a line, the summary last.
testing::AssertionResult parse_json_lines(const std::string& screen, check_output& output) {
  std::size_t from = 0;
  int line_number = 0;
  while (from < screen.size()) {
    std::size_t end = screen.find('\n', from);
    // Each object needs its own newline, the last one too. A report cut off in mid-line is thus
    // caught even where the piece that did arrive happens to be valid JSON.
    if (end == std::string::npos) return testing::AssertionFailure() << "last line not ended";
    ++line_number;
    json object;
    // The reader sees just this line, without its newline. An object spread over two lines
    // therefore fails on the first of them, which is what makes the format one object to a line.
    if (!json_reader(std::string_view(screen).substr(from, end - from)).read(object))
      return testing::AssertionFailure()
             << "line " << line_number << " is not JSON: " << screen.substr(from, end - from);
    const std::string& type = object["type"].text();
    if (type == "ticket") {
      output.tickets.push_back(object);
    } else if (type == "summary") {
      output.summary = object;
      // The summary's newline must be the last byte of the output. This also rules out a second
      // summary, as the first one would then not be last.
      if (end + 1 != screen.size()) return testing::AssertionFailure() << "summary not last";
    } else {
      return testing::AssertionFailure() << "unknown type " << type;
    }
    from = end + 1;
  }
  // summary is still the null it was made as when no summary line came. An empty output ends here
  // too, because the loop above never runs for it.
  if (output.summary.is_null()) return testing::AssertionFailure() << "no summary";
  return testing::AssertionSuccess();
}

// A UTF-8 string of code points below 100h back to its bytes (the "bytes"
// form of a listing line).
std::string latin1_bytes(const std::string& utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      // C2h and C3h are the lead bytes of the code points 80h to FFh. Any other byte from 80h up
      // means that the report put something into the string that is not a single byte.
      EXPECT_TRUE(c == 0xC2 || c == 0xC3) << "code point above FFh in a bytes string";
      // The lead byte gives the upper two bits and the byte after it, which ++i steps over, the
      // lower six. C2h B0h becomes 80h or 30h, that is B0h, and C3h BCh becomes FCh.
      bytes +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return bytes;
}

// The lines of all tickets in one list, in report order, each turned back into the bytes it stands
// for. They keep their trailing blanks; a caller that compares them with listing_lines has to trim
// them first.
std::vector<std::string> predicted_lines(const check_output& output) {
  std::vector<std::string> lines;
  for (const json& ticket : output.tickets)
    for (const json& line : ticket["lines"].array())
      lines.push_back(latin1_bytes(line["bytes"].text()));
  return lines;
}

// PCBDIR read back as listing lines: CR LF separated, the last one ended by
// CR and Ctrl-Z, TABs
// (only ever made by the compression) expanded to blanks, trailing blanks
// dropped.
std::vector<std::string> listing_lines(const std::string& pcbdir) {
  std::string bytes = pcbdir;
  // Ctrl-Z comes off first, since it stands after the last CR. "A", CR LF, "B", CR, Ctrl-Z is thus
  // cut down to "A", CR LF, "B", and the loop below finds two lines.
  if (!bytes.empty() && bytes.back() == '\x1A') bytes.pop_back();
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  std::vector<std::string> lines;
  // Without this return the loop would turn an empty listing into one empty line, and a count of
  // lines would be one too high.
  if (bytes.empty()) return lines;
  std::size_t from = 0;
  for (;;) {
    std::size_t end = bytes.find("\r\n", from);
    std::string raw = bytes.substr(from, end == std::string::npos ? std::string::npos : end - from);
    std::string line;
    for (char c : raw) {
      // A TAB gives at least one blank and goes on to the next multiple of 8, counted in the line
      // as expanded so far. After 6 characters it adds 2 blanks; after 8 it adds 8, which is what
      // a group of eight blanks was written as.
      if (c == '\t') do
          line += ' ';
        while (line.size() % 8 != 0);
      else
        line += c;
    }
    lines.push_back(line);
    if (end == std::string::npos) break;
    from = end + 2;
  }
  return lines;
}

// Only blanks are taken off. A TAB or any other control character at the end stays, and so still
// shows up in a comparison.
std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// ---- fixtures --------------------------------------------------------------

std::string fixture(const std::string& name) {
  // EXPECT and not ASSERT, which can be used only in functions that return void. A missing fixture
  // therefore fails the test but lets it run on, so further failures after this one may merely
  // follow from it.
  std::string bytes;
  EXPECT_TRUE(read_fixture(name, bytes));
  return bytes;
}

// LF line ends made CR LF, as a ticket that kept its CRs.
std::string with_cr(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // An LF that already has its CR is left alone, so a file with mixed line ends does not end up
    // with CR CR LF: "a" LF "b" CR LF becomes "a" CR LF "b" CR LF. The test for i == 0 keeps the
    // look back from going before the first byte.
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += bytes[i];
  }
  return out;
}

// Only the first occurrence is changed. A text that is not found fails the test, for otherwise a
// changed fixture would quietly turn the case into one that checks the unaltered ticket.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// CRC-32 (the zlib polynomial), bit by bit: the test's own reckoning.
std::uint32_t crc32_of(const std::string& bytes) {
  // The register starts with all bits set and is inverted at the end, as zlib does it; the empty
  // string gives 0. The cast below keeps a byte from 80h up from spreading its sign over the upper
  // 24 bits.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    // 0u - (crc & 1u) is all ones when the lowest bit is set and 0 when it is not, so the
    // polynomial is mixed in only for a bit of 1. The constant is the polynomial with its bits
    // reversed, which goes with shifting to the right.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Always eight digits in upper case, with zeros in front: 1Ah becomes 0000001A.
std::string hex8(std::uint32_t value) {
  char piece[16];
  std::snprintf(piece, sizeof piece, "%08X", value);
  return piece;
}

// binkterm-sample.tic with its CRs, and an archive that matches its Size and a
// Crc line rewritten to that archive's CRC: a ticket without findings.
constexpr char sample_archive[] = "Sample archive, 22 b.\n";
std::string clean_sample_ticket() {
  std::string ticket = with_cr(fixture("binkterm-sample.tic"));
  return replaced(ticket, "Crc FAC32822", "Crc " + hex8(crc32_of(sample_archive)));
}

// ---- the property: kestrel-check agrees with kestrel -------------------------

// A listing line as the listing file holds it: trailing blanks dropped; then,
// when the text holds no quote and is longer than 8 characters, each group of
// 8 at a tab stop that still leaves more text after it and whose last two
// characters are blanks is put up to its last non-blank, then a TAB; the rest
// as it stands.
std::string as_written(const std::string& line) {
  std::string text = trimmed(line);
  // A text of up to 8 characters has no tab stop with more text after it, so there is nothing to
  // shorten. One quote of either kind anywhere in the line, a name such as Bob's being enough,
  // keeps the whole line as it is.
  if (text.size() <= 8 || text.find_first_of("'\"") != std::string::npos) return text;
  std::string out;
  std::size_t at = 0;
  // The loop goes on while more than 8 characters are left, so the last 1 to 8 characters are
  // never turned into a TAB; the return adds them unchanged.
  for (; text.size() - at > 8; at += 8) {
    std::string group = text.substr(at, 8);
    // Take "FOO.ZIP", 12 blanks, "11  03-03-94  A file". The first group ends in "P" and a blank
    // and is copied. The second is eight blanks and becomes a lone TAB. The third, three blanks,
    // "11", two blanks and "0", does not end in two blanks and is copied, as is the fourth. The
    // last 7 characters follow as they are.
    if (group[6] != ' ' || group[7] != ' ') {
      out += group;
      continue;
    }
    out += trimmed(group) + '\t';
  }
  return out + text.substr(at);
}

// The listing file of these lines, byte for byte: CR LF between lines, CR
// after the last, Ctrl-Z at the end.
std::string listing_file_of(const std::vector<std::string>& lines) {
  std::string bytes;
  // The CR ends each line and the LF opens the next, which gives CR LF between lines and a bare CR
  // after the last: "a" and "b" become a, CR, LF, b, CR, Ctrl-Z. With no lines only the Ctrl-Z is
  // left.
  for (std::size_t i = 0; i < lines.size(); ++i)
    bytes += (i == 0 ? "" : "\n") + as_written(lines[i]) + "\r";
  return bytes + "\x1a";
}

// kestrel-check's predicted lines, written by the rule above, are PCBDIR's
// bytes as kestrel writes them.
void expect_prediction_matches_listing(const run_dir& dir) {
  // kestrel-check has to run first, since kestrel's run is what makes PCBDIR. The CRC has no place
  // in a listing line, so it is left out here. A failing ASSERT leaves only this function; the
  // test that called it goes on.
  run_result check = run_check(dir, {"--json", "--no-crc"});
  // Status 1 is fine here: the generated tickets are full of things to report. Only 2, for a run
  // that could not be done, leaves no report to compare.
  ASSERT_NE(check.exit_status, 2) << check.errors;
  check_output output;
  ASSERT_TRUE(parse_output(check.screen, output));
  // This also makes it a condition for the caller that the directory holds no PCBDIR. Tests that
  // have already run kestrel there remove the file before they call this function.
  ASSERT_FALSE(dir.exists("PCBDIR")) << "kestrel-check created PCBDIR";
  run_options quiet;
  quiet.stdin_dev_null = true;
  quiet.keyboard = "\n";  // unused; keeps the runner's fwrite off a null pointer
  run_result run = run_kestrel(dir, quiet);
  std::vector<std::string> expected = predicted_lines(output);
  // The report gives each line at its full width of 79 bytes, blanks included. Dropping the
  // trailing blanks is a matter of how the file is written, and as_written does that.
  for (const std::string& line : expected) EXPECT_EQ(line.size(), 79u);
  if (output.tickets.empty()) {
    EXPECT_TRUE(expected.empty());
    EXPECT_FALSE(dir.exists("PCBDIR")) << "a run without tickets wrote PCBDIR";
  } else {
    EXPECT_TRUE(same_bytes(listing_file_of(expected), dir.get("PCBDIR")));
  }
  EXPECT_EQ(output.summary["tickets"].number(), static_cast<double>(output.tickets.size()));
  EXPECT_EQ(output.summary["lines"].number(), static_cast<double>(expected.size()));
}

// A ticket of random make: keywords in either case, lines between File and
// Desc, CR LF or LF alone, long and short descriptions, trailing text.
std::string random_ticket(std::mt19937& random, const std::vector<std::string>& archives) {
  // A number from 0 to n - 1; n must be above 0, so archives must not be empty. It takes the
  // engine's numbers directly, as the C++ standard fixes them for a given seed, while it leaves
  // the results of its distributions to each library.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // The picks below are made with the plain numbers 8, 12 and 6, which have to follow when an
  // entry is added to one of these tables. Some fillers are there to mislead: a lower-case desc,
  // an empty line, and Size and Crc lines that need not fit the archive.
  static const char* const fillers[] = {"Area FILES", "From 1:2/3",   "Replaces OLD.ZIP", "Size 12",
                                        "LDesc more", "Crc 00000000", "desc lower case",  ""};
  static const char* const words[] = {
      "alpha",   "be",       "gamma-ray", "d",     "epsilon",   "zeta", "a-very-long-word-of-text",
      "\x1b[1m", "\xB0\xB1", "x",         "Bob's", "\"quoted\""};
  std::vector<std::string> lines;
  for (int i = pick(3); i > 0; --i) lines.push_back(fillers[pick(8)]);
  std::string name = archives[static_cast<std::size_t>(pick(static_cast<int>(archives.size())))];
  // The plain form stands three times, so half of the tickets have a File line in its regular
  // shape. The others have another case, a blank in front or a TAB after the keyword.
  static const char* const file_forms[] = {"File ", "File ", "File ", "FILE ", " File ", "File\t"};
  std::string file_line = file_forms[pick(6)] + name;
  if (pick(4) == 0) file_line += " 12345";
  lines.push_back(file_line);
  if (pick(3) == 0) lines.push_back(fillers[pick(8)]);
  std::string desc = pick(5) == 0 ? "DESC " : "Desc ";
  // Up to 17 words, so that descriptions run from nothing to well past one listing line. One gap
  // in six or so is two blanks wide, which matters where text is wrapped or blanks are put up as
  // TABs. Words with quotes are among them, and those switch the TABs off for their line.
  for (int n = pick(18); n > 0; --n) desc += std::string(words[pick(12)]) + (pick(6) ? " " : "  ");
  if (pick(5) > 0) lines.push_back(desc);
  for (int i = pick(3); i > 0; --i) lines.push_back(fillers[pick(8)]);
  std::string end = pick(5) == 0 ? "\n" : "\r\n";
  std::string bytes;
  for (const std::string& line : lines) bytes += line + end;
  return bytes;
}

TEST(KestrelCheckAgreesWithKestrel, GeneratedDirectories) {
  // A fixed seed, so the same build makes the same 25 directories each time and a failing round
  // can be run again by itself.
  std::mt19937 random(7);
  // Names for different outcomes of the lookup: one that is there, one there in another case, one
  // with all 8 characters before the dot, one that is missing, one with a wildcard, one longer
  // than 8.3, an empty archive and an empty name.
  const std::vector<std::string> archives = {"A.ZIP",       "b.zip", "LONGNAME.ARJ",
                                             "MISSING.ZIP", "*.ZIP", "TOOLONGNAME12345.ZIP",
                                             "C.LHA",       ""};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_dir dir;
    dir.put("A.ZIP", std::string(static_cast<std::size_t>(random() % 5000), 'a'));
    dir.put("B.ZIP", "bb");
    dir.put("LONGNAME.ARJ", std::string(123456, 'l'));
    dir.put("C.LHA", "");
    dir.set_time("A.ZIP", 1994, 3, 3);
    // From 0 to 29 tickets. With 0 the comparison takes its other branch, where kestrel must not
    // write PCBDIR at all.
    int tickets = static_cast<int>(random() % 30);
    for (int i = 0; i < tickets; ++i)
      dir.put("T" + std::to_string(i) + ".TIC", random_ticket(random, archives));
    expect_prediction_matches_listing(dir);
  }
}

// The fixtures are put under names of at most 8 characters, because a ticket whose own name is
// longer is skipped, as the SkippedName case shows. Each set is run as stored and again with CR
// LF, since line ends decide which keywords are read.
TEST(KestrelCheckAgreesWithKestrel, RealFixturesUnder83Names) {
  static const char* const tickets[][2] = {
      {"binkterm-new_area.tic", "NEWAREA"}, {"binkterm-proposal-recipe.tic", "RECIPE"},
      {"binkterm-sample.tic", "SAMPLE"},    {"binkterm-sample_v2.tic", "SAMPLE2"},
      {"golden-AP200111.tic", "AP200111"},  {"kestrel-replaces.tic", "KTEST01"},
      {"wwiv-HOBBYNET.tic", "HOBBYNET"},    {"wwiv-fsxinfo.tic", "FSXINFO"},
      {"wwiv-sample.tic", "WSAMPLE"}};
  for (bool cr : {false, true}) {
    SCOPED_TRACE(cr ? "with CR LF" : "as they are");
    run_dir dir;
    for (const auto& t : tickets) {
      std::string bytes = fixture(t[0]);
      dir.put(std::string(t[1]) + ".TIC", cr ? with_cr(bytes) : bytes);
    }
    // Only these three archives are put there, the last one in the case its ticket uses, so the
    // listing has entries with a real size and date as well as entries for missing archives.
    dir.put("KTEST01.ZIP", "z");
    dir.put("recipe.txt", "cake");
    dir.put("sample.txt", sample_archive);
    expect_prediction_matches_listing(dir);
  }
}

// ---- one finding of each code ----------------------------------------------

using file_list = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// A row describes a directory and one finding that must be among those reported. Other findings
// may stand beside it: a ticket whose keyword was spoiled can have no archive as well.
struct finding_case {
  const char* name;
  file_list (*files)();  // called in the test body, where a missing fixture fails the test
  const char* ticket;    // the ticket whose findings are looked at; "" for the directory
  const char* code;
  const char* reason;  // "" when none is expected
  int line;            // 0 when none is expected
};

// GoogleTest finds this overload by the type of its argument and uses it to show a parameter.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const finding_case& c, std::ostream* out) { *out << c.name; }

// The CRs are added so that a case differs from a readable ticket only by what it changes itself.
// The cases that need the bare LF line ends take the fixture directly.
std::string sample() { return with_cr(fixture("binkterm-sample.tic")); }
std::string golden() { return with_cr(fixture("golden-AP200111.tic")); }

// Line numbers count from 1 in the ticket as it is put into the directory. The lambdas capture
// nothing, which is what allows them to be stored as plain function pointers.
const finding_case finding_cases[] = {
    {"NoFileLineLfOnly",
     [] {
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
       return file_list{{"SAMPLE.TIC", sample()}, {"sample.txt", sample_archive}};
     },
     "SAMPLE.TIC", "crc-mismatch", "", 10},
    {"NameCutLong",
     [] {
       // sample-archive.txt has 18 characters and the name column of a listing line has 13. The
       // archive is there under its long name, so the finding is about the name and not about a
       // missing file.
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
       // Both tickets name sample.txt. The finding is looked for in S2.TIC, the second of the two,
       // and points at its File line.
       return file_list{{"S1.TIC", sample()},
                        {"S2.TIC", with_cr(fixture("binkterm-sample_v2.tic"))},
                        {"sample.txt", sample_archive}};
     },
     "S2.TIC", "duplicate-archive", "", 2},
    {"OrphanArchive",
     [] {
       // The ticket and its archive agree here, so exit status 1 can come only from the archive
       // that no ticket names. This shows that findings about the directory count for the status
       // as well.
       return file_list{{"SAMPLE.TIC", clean_sample_ticket()},
                        {"sample.txt", sample_archive},
                        {"KTEST01.ZIP", "an archive no ticket names"}};
     },
     "", "orphan-archive", "", 0},
    {"SkippedName",
     [] {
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
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  check_output output;
  ASSERT_TRUE(parse_output(result.screen, output)) << result.screen;
  const json_array* findings = nullptr;
  if (*c.ticket == '\0') {
    // findings and found point into arrays that output owns, so output has to live until the last
    // check below.
    findings = &output.summary["directory_findings"].array();
  } else {
    for (const json& ticket : output.tickets)
      if (ticket["name"].text() == c.ticket) findings = &ticket["findings"].array();
  }
  ASSERT_NE(findings, nullptr) << "no ticket " << c.ticket;
  const json* found = nullptr;
  // The loop does not stop at the first match: if a code is reported more than once, the last
  // finding with it is the one whose reason and line are compared.
  for (const json& f : *findings)
    if (f["code"].text() == c.code) found = &f;
  ASSERT_NE(found, nullptr) << "no " << c.code << " in " << result.screen;
  EXPECT_FALSE((*found)["message"].text().empty());
  if (*c.reason != '\0') {
    ASSERT_TRUE(found->has("reason"));
    EXPECT_EQ((*found)["reason"].text(), c.reason);
  }
  if (c.line > 0) {
    ASSERT_TRUE(found->has("line"));
    EXPECT_EQ((*found)["line"].number(), c.line);
  }
  // At least 1 and not exactly 1, since the same code may be reported for another ticket of the
  // directory too.
  EXPECT_GE(output.summary["by_code"][c.code].number(), 1);
  // The readable report names the code too, and ends with the summary table.
  run_result text = run_check(dir, {});
  EXPECT_NE(text.screen.find(std::string(c.code) + ": "), std::string::npos) << text.screen;
  EXPECT_NE(text.screen.find("Summary\n"), std::string::npos);
}

// The name field becomes part of the test's name, and GoogleTest allows only letters, digits and
// underscores there. It must also be different in each row.
INSTANTIATE_TEST_SUITE_P(RealTickets, CheckFindingTest, testing::ValuesIn(finding_cases),
                         [](const testing::TestParamInfo<finding_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- details of the JSON ---------------------------------------------------

TEST(CheckJson, TicketTextIsCp437AndBytesAreLatin1) {
  run_dir dir;
  dir.put("sample.txt", sample_archive);
  // In code page 437 B0h is the light shade block, U+2591, and 81h is u with diaeresis, U+00FC.
  // The same two bytes must come back as those characters in "text" and as the code points B0h and
  // 81h in "bytes".
  dir.put("SAMPLE.TIC", replaced(clean_sample_ticket(), "Desc Sample", "Desc \xB0\x81 Sample"));
  run_result result = run_check(dir, {"--json"});
  check_output output;
  ASSERT_TRUE(parse_output(result.screen, output));
  ASSERT_EQ(output.tickets.size(), 1u);
  const json& line = output.tickets[0]["lines"].array().at(0);
  EXPECT_NE(line["text"].text().find("\u2591\u00FC Sample"), std::string::npos);
  std::string bytes = latin1_bytes(line["bytes"].text());
  // The description starts at column 33 of a listing line, counted from 0. Nine bytes are the two
  // special ones, a blank and the six letters of Sample.
  EXPECT_EQ(bytes.substr(33, 9), "\xB0\x81 Sample");
  EXPECT_EQ(output.tickets[0]["archive"]["found"].text(), "sample.txt");
  EXPECT_EQ(output.tickets[0]["archive"]["size"].number(), 22);
  EXPECT_EQ(output.tickets[0]["file_line"].number(), 2);
}

TEST(CheckJson, NoCrcSkipsTheArchiveCheck) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  dir.put("sample.txt", sample_archive);  // right size, other CRC
  // The two runs differ only in the option, so the change from 0 to 1 is due to the CRC alone and
  // to no other finding in this directory.
  EXPECT_EQ(run_check(dir, {"--no-crc"}).exit_status, 0);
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
  ASSERT_EQ(document.tickets.size(), 2u);
  ASSERT_EQ(lines.tickets.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(document.tickets[i]["name"].text(), lines.tickets[i]["name"].text());
    EXPECT_EQ(document.tickets[i]["findings"].array().size(),
              lines.tickets[i]["findings"].array().size());
  }
  // KTEST01.TIC: desc-not-next, ldesc-ignored and archive-missing.
  EXPECT_EQ(document.summary["findings"].number(), 3);
  EXPECT_EQ(lines.summary["findings"].number(), 3);
  run_dir empty;
  check_output none;
  ASSERT_TRUE(parse_output(run_check(empty, {"--json"}).screen, none));
  EXPECT_TRUE(none.tickets.empty());
  EXPECT_EQ(none.summary["tickets"].number(), 0);
}

// ---- exit statuses, usage, read-only -----------------------------------------

TEST(CheckExit, CleanDirectoriesExit0) {
  run_dir empty;
  EXPECT_EQ(run_check(empty, {}).exit_status, 0);
  run_dir clean;
  clean.put("SAMPLE.TIC", clean_sample_ticket());
  clean.put("sample.txt", sample_archive);
  run_result result = run_check(clean, {});
  EXPECT_EQ(result.exit_status, 0) << result.screen;
  EXPECT_EQ(result.errors, "");
}

TEST(CheckExit, DirectoryArgumentIsChecked) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  // "work" is the name of the work directory below the scratch root, from which the program is
  // started here. The status is 1 because sample.txt was not put there, which proves that the
  // tickets of the named directory were read.
  run_result result = run_check(dir, {"--json", "work"}, true);
  EXPECT_EQ(result.exit_status, 1);
  check_output output;
  ASSERT_TRUE(parse_output(result.screen, output));
  EXPECT_EQ(output.tickets.size(), 1u);
}

struct usage_case {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  bool usage_on_error;    // a usage message on standard error
  const char* on_output;  // text expected on standard output
};

void PrintTo(const usage_case& c, std::ostream* out) { *out << c.name; }

class CheckUsageTest : public testing::TestWithParam<usage_case> {};

TEST_P(CheckUsageTest, ExitStatusAndMessages) {
  const usage_case& c = GetParam();
  run_dir dir;
  run_result result = run_check(dir, c.arguments);
  EXPECT_EQ(result.exit_status, c.exit_status);
  // The comparison works both ways. A row with false also demands that no usage text appears: a
  // directory that does not exist is an error with status 2, but not a mistake in how the program
  // was called.
  EXPECT_EQ(result.errors.find("Usage: kestrel-check") != std::string::npos, c.usage_on_error)
      << result.errors;
  // An empty on_output is found at position 0 of any text, so for the rows that expect nothing
  // special this check passes by itself.
  EXPECT_NE(result.screen.find(c.on_output), std::string::npos) << result.screen;
  EXPECT_FALSE(dir.exists("PCBDIR"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CheckUsageTest,
    testing::Values(usage_case{"UnknownOption", {"--frobnicate"}, 2, true, ""},
                    usage_case{"ShortUnknownOption", {"-x"}, 2, true, ""},
                    usage_case{"TwoDirectories", {".", "."}, 2, true, ""},
                    usage_case{"MissingDirectory", {"no-such-directory"}, 2, false, ""},
                    usage_case{"Help", {"--help"}, 0, false, "Usage: kestrel-check"},
                    usage_case{"Version", {"--version"}, 0, false, "kestrel-check 1.0"},
                    usage_case{"DashDashThenDirectory", {"--", "."}, 0, false, "Summary"}),
    [](const testing::TestParamInfo<usage_case>& info) { return std::string(info.param.name); });

TEST(CheckExit, UnreadableDirectoryExits2) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  run_dir dir;
  dir.put("SAMPLE.TIC", clean_sample_ticket());
  ::chmod(dir.work().c_str(), 0300);
  // Mode 0300 allows entering the directory but not listing it, so the failure comes from reading
  // it and not from the change of directory. The mode is put back directly after the run, ahead of
  // the checks, so that it is restored even when one of them fails.
  run_result result = run_check(dir, {});
  ::chmod(dir.work().c_str(), 0700);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.errors, "");
}

// A report that cannot be written fails with a message and exit 2; a reader
// that goes away ends the run quietly, whether the broken pipe kills it or,
// with SIGPIPE ignored, its write fails.
TEST(CheckExit, ReportThatCannotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  run_dir dir;
  // The report has to be long for the last case: a short one could fit into the pipe before head
  // has gone, and then no write would fail.
  for (int i = 0; i < 400; ++i) dir.put("T" + std::to_string(i) + ".TIC", clean_sample_ticket());
  struct output_case {
    const char* name;
    std::string shell;  // how the report leaves
    bool message;
  };
  const std::string program = std::string("'") + KESTREL_CHECK_BINARY + "' --no-crc";
  const std::string errors = "'" + dir.beside("check-stderr") + "'";
  // Each line writes the program's status to descriptor 3, because the shell's own status would be
  // that of echo, or of head in the pipeline. trap '' PIPE makes the shell ignore the signal, and
  // an ignored signal stays ignored across exec, so kestrel-check gets an error from its write
  // instead of being killed.
  const output_case cases[] = {
      {"DevFull", program + " >/dev/full 2>" + errors + "; echo $? >&3", true},
      {"DevFullJson", program + " --json >/dev/full 2>" + errors + "; echo $? >&3", true},
      {"HelpToDevFull",
       std::string("'") + KESTREL_CHECK_BINARY + "' --help >/dev/full 2>" + errors +
           "; echo $? >&3",
       true},
      {"ReaderGoneIgnoringSigpipe",
       "trap '' PIPE; { " + program + " 2>" + errors + "; echo $? >&3; } | head -c 10 >/dev/null",
       false},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Descriptor 3 is opened here around the whole line, outside the redirections of the case
    // itself. The names stand in single quotes, so the scratch directory may hold blanks but no
    // single quote.
    std::string command =
        "cd '" + dir.work() + "' && ( " + c.shell + " ) 3>'" + dir.beside("status") + "'";
    // This checks just that a shell could be started. What the case is about is read from the
    // status and check-stderr files, both written anew by each case.
    ASSERT_EQ(0, std::system(command.c_str()) == -1);
    std::string status = slurp(dir.beside("status"));
    std::string message = slurp(dir.beside("check-stderr"));
    // All four cases expect 2, the reader that went away included: there the run ends without a
    // message, yet not with success.
    EXPECT_EQ("2\n", status);
    if (c.message) {
      EXPECT_EQ(0u, message.rfind("kestrel-check: cannot write the report: ", 0)) << message;
      EXPECT_EQ(1, std::count(message.begin(), message.end(), '\n')) << message;
    } else {
      EXPECT_EQ("", message);
    }
  }
}

// Names, sizes, contents and times of everything in the directory.
std::map<std::string, std::string> snapshot(const run_dir& dir) {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.work().c_str());
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat s {};
    ::stat(dir.at(name).c_str(), &s);
    // The time goes down to the nanosecond, so a file that was rewritten with the same bytes would
    // still show as changed.
    files[name] = dir.get(name) + "|" + std::to_string(s.st_mtim.tv_sec) + "." +
                  std::to_string(s.st_mtim.tv_nsec) + "|" + std::to_string(s.st_mode);
  }
  ::closedir(d);
  return files;
}

TEST(CheckReadOnly, LeavesEveryFileAsItWas) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  dir.put("KTEST01.TIC", fixture("kestrel-replaces.tic"));
  dir.put("sample.txt", sample_archive);
  // An older listing is there as well, since PCBDIR is the one file that kestrel-check predicts
  // and could be thought to write.
  dir.put("PCBDIR", "old listing\r\n\x1A");
  std::map<std::string, std::string> before = snapshot(dir);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--json"}, {"--no-crc"}})
    run_check(dir, arguments);
  EXPECT_EQ(snapshot(dir), before);
}

// ---- --prepare: a copy that kestrel lists as the senders meant --------------

// Names, kinds, bytes and last-write times under path; links are not followed.
std::map<std::string, std::string> tree_of(const std::string& path) {
  // Entries of subdirectories are not gone into; a directory counts with its mode and time. A path
  // that cannot be opened gives an empty map, the same as an empty directory, so tests that need
  // to tell the two apart also ask exists_at.
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return files;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string at = path + "/" + name;
    struct stat s {};
    ::lstat(at.c_str(), &s);
    std::string content;
    if (S_ISREG(s.st_mode)) content = slurp(at);
    if (S_ISLNK(s.st_mode)) {
      char target[4096];
      // readlink gives back a length and puts no NUL at the end, so the target is built from the
      // pointer and that length. A failure, -1, is taken as an empty target.
      ssize_t n = ::readlink(at.c_str(), target, sizeof target);
      content = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    files[name] = content + "|" + std::to_string(s.st_mtim.tv_sec) + "." +
                  std::to_string(s.st_mtim.tv_nsec) + "|" + std::to_string(s.st_mode);
  }
  ::closedir(d);
  return files;
}

bool exists_at(const std::string& path) {
  // lstat looks at the name itself, so a symbolic link counts as existing even when its target is
  // gone. A leftover link is thus not overlooked.
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0;
}

// Entries beside OUT whose names a copy in the making could have: there
// must be none once a run has ended.
std::vector<std::string> hidden_beside(const std::string& out) {
  // out has to contain a slash, as everything before the last one is taken for the parent. For a
  // path ending in /listing.d the entries looked for begin with ".listing.d", so
  // .listing.d.kestrel-new is found whatever follows the base name.
  std::string parent = out.substr(0, out.rfind('/'));
  std::string base = out.substr(out.rfind('/') + 1);
  std::vector<std::string> found;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("." + base, 0) == 0) found.push_back(name);
    }
    ::closedir(d);
  }
  return found;
}

// kestrel-check --json --prepare out, run in the inbound; its JSON read back.
run_result run_prepare(const run_dir& inbound, const std::string& out, check_output* output,
                       std::vector<std::string> more = {}) {
  std::vector<std::string> arguments{"--json", "--prepare", out};
  arguments.insert(arguments.end(), more.begin(), more.end());
  run_result result = run_check(inbound, arguments);
  // A run that ends with 2 need not have written a report, so its output is not parsed and *output
  // stays as it was. Callers that only look at the status or the messages pass a null pointer.
  if (output != nullptr && result.exit_status != 2) {
    EXPECT_TRUE(parse_output(result.screen, *output)) << result.screen;
  }
  return result;
}

// kestrel run in dir without a keyboard; PCBDIR read back.
std::vector<std::string> listing_of(const run_dir& dir) {
  // kestrel leaves its PCBDIR in dir. A later call of expect_prediction_matches_listing on the
  // same directory needs that file removed first.
  run_options quiet;
  quiet.stdin_dev_null = true;
  quiet.keyboard = "\n";
  run_kestrel(dir, quiet);
  return listing_lines(dir.get("PCBDIR"));
}

// The entries of a listing: name column and description, a continuation
// line's text joined on with a blank.
std::vector<std::pair<std::string, std::string>> entries_of(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& line : lines) {
    // Columns count from 0: the name takes 0 to 12 and the description starts at 33. The length is
    // checked first because substr throws when asked to start beyond the end of the line.
    std::string text = line.size() > 33 ? line.substr(33) : "";
    // A continuation line is blank up to a bar in column 31. The first listing line is never one,
    // as there would be no entry to add its text to.
    bool continuation = line.size() > 31 && line[31] == '|' && line.find_first_not_of(' ') == 31 &&
                        !entries.empty();
    if (continuation)
      entries.back().second += " " + text;
    else
      entries.emplace_back(trimmed(line.substr(0, 13)), text);
  }
  return entries;
}

std::string blanks_joined(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A blank or TAB is dropped at the start and after another blank, so each run becomes one
    // blank: "a", blank, TAB, blank, "b", blank gives "a b". Both sides are treated so, because a
    // wrapped description is joined again with one blank and no longer shows how wide the gap was
    // at the break.
    if ((c == ' ' || c == '\t') && (out.empty() || out.back() == ' ')) continue;
    out += c == '\t' ? ' ' : c;
  }
  return trimmed(out);
}

// A ticket as its sender meant it, by the test's own reading: the first File
// keyword (any case, after blanks) and its name, the first Desc, else the
// first LDesc.
struct sender_reading {
  bool has_file = false;
  std::string name, description;
  bool has_description = false;
};

// This reading is kept apart from kestrel-check's own code, so a mistake there is not repeated in
// what the tests expect. It looks at the first word of each line in lower case and takes the rest,
// from the next character that is not blank, as the value.
sender_reading read_as_sender(const std::string& bytes) {
  sender_reading reading;
  std::string desc, ldesc;
  bool has_desc = false, has_ldesc = false;
  std::size_t from = 0;
  while (from < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", from);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(from, end - from);
    from = end + 1;
    // CR, LF and CR LF each end a line. For CR LF end is at the CR, and the LF is stepped over
    // here. CR CR LF yields one empty line more, which the check for a line without text passes
    // over.
    if (from < bytes.size() && bytes[end] == '\r' && bytes[from] == '\n') ++from;
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    std::size_t word_end = line.find_first_of(" \t", at);
    std::string word =
        line.substr(at, word_end == std::string::npos ? std::string::npos : word_end - at);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A keyword with nothing after it gets the end of the line as its value's place, and one
    // followed only by blanks gets npos; both come out as an empty value below.
    std::size_t value_at =
        word_end == std::string::npos ? line.size() : line.find_first_not_of(" \t", word_end);
    std::string value = value_at == std::string::npos ? "" : line.substr(value_at);
    // The test is on the name and not on has_file: a File line without a name does not settle the
    // matter, and a later one that names a file still counts.
    if (word == "file" && reading.name.empty()) {
      reading.has_file = true;  // the first File keyword that names a file, or any
      reading.name = value.substr(0, value.find_first_of(" \t"));
    } else if (word == "desc" && !has_desc) {
      has_desc = true, desc = value;
    } else if (word == "ldesc" && !has_ldesc) {
      has_ldesc = true, ldesc = value;
    }
  }
  // Desc wins over LDesc even if it comes later in the ticket or is empty. An LDesc counts only
  // when no Desc was found anywhere.
  reading.has_description = has_desc || has_ldesc;
  reading.description = has_desc ? desc : ldesc;
  return reading;
}

std::vector<std::string> real_ticket_names() {
  std::vector<std::string> names;
  DIR* d = ::opendir(KESTREL_FIXTURES);
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 &&
        (name.substr(name.size() - 4) == ".tic" || name.substr(name.size() - 4) == ".TIC"))
      names.push_back(name);
  }
  ::closedir(d);
  // readdir gives the names in no fixed order. The caller numbers and dates its tickets by their
  // place in this list, so without the sort the same fixtures could make a different test on
  // another machine.
  std::sort(names.begin(), names.end());
  return names;
}

std::string upper_case(std::string text) {
  // toupper is defined only for values that fit an unsigned char, so a byte from 80h up must not
  // reach it as a negative char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool has_tic_extension(const std::string& name) {
  return name.size() > 4 && upper_case(name.substr(name.size() - 4)) == ".TIC";
}

TEST(CheckPrepare, RealTicketsAreAllListedWithTheirDescriptions) {
  std::vector<std::string> names = real_ticket_names();
  ASSERT_FALSE(names.empty()) << "no tickets in " << KESTREL_FIXTURES;
  run_dir inbound, out;
  // One ticket per archive: of two that name the same one (whose Size and
  // Crc do not match these stand-in archives), the newer is listed.
  std::map<std::string, std::size_t> newest;  // archive name in upper case: ticket
  std::vector<sender_reading> readings(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string bytes = slurp(std::string(KESTREL_FIXTURES) + "/" + names[i]);
    std::string ticket = "R" + std::to_string(i + 1) + ".TIC";
    inbound.put(ticket, bytes);
    // Each ticket is dated one day after the one before, so a higher index means a newer ticket.
    // The map below depends on this to know which of several tickets has to be listed.
    inbound.set_time(ticket, 2001, 2, static_cast<int>(i) + 1);
    readings[i] = read_as_sender(bytes);
    if (!readings[i].has_file) continue;
    // A later ticket for the same archive overwrites the index of an earlier one, which leaves the
    // newest. The key is in upper case, as names that differ only in case mean one archive.
    newest[upper_case(readings[i].name)] = i;
    if (!readings[i].name.empty() && !inbound.exists(readings[i].name))
      inbound.put(readings[i].name, "archive of " + readings[i].name);
  }
  std::vector<sender_reading> expected;
  std::set<std::size_t> kept;
  for (const auto& [archive, i] : newest) {
    expected.push_back(readings[i]);
    kept.insert(i);
  }
  std::size_t left_out = 0;
  for (std::size_t i = 0; i < names.size(); ++i) left_out += readings[i].has_file && !kept.count(i);
  // If the fixtures no longer held two tickets for one archive, the checks on duplicates below
  // would pass without having tested anything; this makes that a failure.
  ASSERT_GT(left_out, 0u) << "the fixtures hold tickets that name one archive";
  std::map<std::string, std::string> before = tree_of(inbound.work());
  check_output output;
  run_result prepare = run_prepare(inbound, out.work(), &output);
  // Status 0 is demanded although archives here do not match their tickets' Size and Crc: with
  // --prepare, 0 says that the copy was made.
  ASSERT_EQ(prepare.exit_status, 0) << prepare.errors;
  EXPECT_EQ(tree_of(inbound.work()), before) << "the inbound changed";
  // In the inbound kestrel finds almost none of them; in the copy, all.
  std::vector<std::pair<std::string, std::string>> entries = entries_of(listing_of(out));
  ASSERT_EQ(entries.size(), expected.size()) << out.get("PCBDIR");
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const sender_reading& reading : expected)
    wanted.emplace_back(reading.name.substr(0, 13), reading.has_description
                                                        ? blanks_joined(reading.description)
                                                        : "No Desc line found in .TIC file.");
  for (auto& entry : entries) entry.second = blanks_joined(entry.second);
  std::sort(entries.begin(), entries.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(entries, wanted);
  // Tickets are new files; archives are the inbound's, linked.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = "R" + std::to_string(i + 1) + ".TIC";
    if (readings[i].has_file && !kept.count(i)) {
      EXPECT_FALSE(out.exists(name)) << name << " is a duplicate";
      continue;
    }
    struct stat original {
    }, copy{};
    ASSERT_EQ(::stat(inbound.at(name).c_str(), &original), 0);
    ASSERT_EQ(::lstat(out.at(name).c_str(), &copy), 0) << name << " not prepared";
    // Another inode and a link count of 1 show that the ticket is a file of its own. Were it a
    // hard link, rewriting it in the copy would change the inbound too.
    EXPECT_NE(original.st_ino, copy.st_ino);
    EXPECT_EQ(copy.st_nlink, 1u);
  }
  for (const sender_reading& reading : expected) {
    struct stat original {
    }, copy{};
    ASSERT_EQ(::stat(inbound.at(reading.name).c_str(), &original), 0);
    ASSERT_EQ(::lstat(out.at(reading.name).c_str(), &copy), 0);
    // The same inode means a hard link, so the archive's bytes are not stored twice. This works
    // only with both directories on one file system; the test with a tmpfs covers the other case.
    EXPECT_EQ(original.st_ino, copy.st_ino) << reading.name;
  }
  // Tickets without a File keyword are counted as well: they are carried over although kestrel
  // lists nothing for them. Only the duplicates are left out.
  EXPECT_EQ(output.summary["prepared"]["tickets"].number(),
            static_cast<double>(names.size() - left_out));
  std::size_t duplicates = 0;
  for (const json& note : output.summary["prepared"]["not_copied"].array())
    duplicates += note["code"].text() == "duplicate";
  EXPECT_EQ(duplicates, left_out);
  EXPECT_FALSE(out.exists("PCBDIR") && inbound.exists("PCBDIR"));
  // And kestrel-check's prediction holds in the prepared copy too.
  ::unlink(out.at("PCBDIR").c_str());
  expect_prediction_matches_listing(out);
}

// The property in prepared copies of generated directories, and every ticket
// with a File keyword listed there.
TEST(CheckPrepare, GeneratedDirectoriesPredictPcbdirInTheCopy) {
  std::mt19937 random(11);
  const std::vector<std::string> archives = {
      "A.ZIP", "b.zip", "MISSING.ZIP", "*.ZIP", "TOOLONGNAME12345.ZIP", ""};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_dir inbound, out;
    inbound.put("A.ZIP", "aaaa");
    inbound.put("b.zip", "bb");
    std::size_t with_file = 0;
    int tickets = static_cast<int>(random() % 20);
    for (int i = 0; i < tickets; ++i) {
      std::string ticket = random_ticket(random, archives);
      with_file += read_as_sender(ticket).has_file ? 1 : 0;
      inbound.put("T" + std::to_string(i) + ".TIC", ticket);
    }
    check_output output;
    run_result prepare = run_prepare(inbound, out.work(), &output);
    ASSERT_EQ(prepare.exit_status, 0) << prepare.errors;
    // Every ticket with a File keyword is listed, but one of each that
    // names the same archive.
    std::size_t duplicates = 0;
    for (const json& note : output.summary["prepared"]["not_copied"].array())
      duplicates += note["code"].text() == "duplicate";
    // A ticket makes an entry when it has a File keyword and was not set aside as a duplicate, so
    // the two counts, one by the test's own reading and one from the report, must add up.
    EXPECT_EQ(output.summary["entries"].number(), static_cast<double>(with_file - duplicates));
    std::set<std::string> archives;
    for (const json& ticket : output.tickets) {
      if (!std::get<bool>(ticket["entry"].value)) continue;
      const json& archive = ticket["archive"];
      // For an archive that was not found the name looked up stands in, so two tickets for the
      // same missing archive count as duplicates too. An empty key, from a File line without a
      // name, is left out, as several such tickets may all stay.
      std::string key =
          archive["found"].is_null() ? archive["lookup"].text() : archive["found"].text();
      if (!key.empty()) {
        EXPECT_TRUE(archives.insert(upper_case(key)).second) << key << " twice";
      }
    }
    expect_prediction_matches_listing(out);
  }
}

struct prepare_case {
  const char* name;
  std::string ticket;
  std::string prepared;              // T.TIC as it must be in OUT
  std::vector<std::string> changes;  // the codes reported, in order
  std::string description;           // the entry's description; "" when no entry
};

void PrintTo(const prepare_case& c, std::ostream* out) { *out << c.name; }

std::vector<prepare_case> prepare_cases() {
  // The shape that the rows have in common once prepared: File, one blank, the name, CR LF, and
  // the Desc directly below it. Further lines of a ticket follow in their old order.
  const std::string right = "File FOO.ZIP\r\nDesc A file\r\n";
  // Longer than the 79 columns of a listing line, to show that a ticket's line is carried over
  // whole and is not cut or wrapped.
  const std::string long_line(100, 'x');
  // In LfOnly the File line moves above Area X and its Desc goes with it, so the codes are
  // crlf-restored and file-moved-up, with no desc-moved. In DescBeforeFile the two were apart, and
  // both moves are reported. A ticket that kestrel already reads, or one without a File keyword,
  // must come out byte for byte as it went in, even without a last line end.
  return {
      {"KeywordCase",
       "FILE FOO.ZIP\r\ndesc A file\r\n",
       right,
       {"keyword-case", "keyword-case"},
       "A file"},
      {"LeadingBlank",
       "  File FOO.ZIP\r\n\tDesc A file\r\n",
       right,
       {"leading-blank", "leading-blank"},
       "A file"},
      {"TabSeparator",
       "File\tFOO.ZIP\r\nDesc\tA file\r\n",
       right,
       {"separator", "separator"},
       "A file"},
      {"LfOnly",
       "Area X\nFile FOO.ZIP\nDesc A file\n",
       right + "Area X\r\n",
       {"crlf-restored", "file-moved-up"},
       "A file"},
      {"CrOnly",
       "File FOO.ZIP\rDesc A file\rArea X\r",
       right + "Area X\r\n",
       {"crlf-restored"},
       "A file"},
      {"CrCrLfAndCrFf",
       "File FOO.ZIP\r\r\nDesc A file\r\x0c"
       "Area X",
       right + "Area X\r\n",
       {"crlf-restored"},
       "A file"},
      {"DescAfterArea",
       "File FOO.ZIP\r\nArea X\r\nDesc A file\r\n",
       right + "Area X\r\n",
       {"desc-moved"},
       "A file"},
      {"DescAfterReplaces",
       "File FOO.ZIP\r\nReplaces FOO.ZIP\r\nDesc A file\r\n",
       right + "Replaces FOO.ZIP\r\n",
       {"desc-moved"},
       "A file"},
      {"DescBeforeFile",
       "Desc A file\r\nArea X\r\nFile FOO.ZIP\r\n",
       right + "Area X\r\n",
       {"file-moved-up", "desc-moved"},
       "A file"},
      {"LdescWithoutDesc",
       "File FOO.ZIP\r\nLDesc  Long one\r\nLDesc two\r\n",
       "File FOO.ZIP\r\nDesc Long one\r\nLDesc  Long one\r\nLDesc two\r\n",
       {"ldesc-as-desc"},
       "Long one"},
      {"TwoDescLines",
       "File FOO.ZIP\r\nArea X\r\nDesc First\r\nDesc Second\r\n",
       "File FOO.ZIP\r\nDesc First\r\nArea X\r\nDesc Second\r\n",
       {"desc-moved"},
       "First"},
      {"NoDescAtAll",
       "Area X\r\nFile FOO.ZIP\r\n",
       "File FOO.ZIP\r\nArea X\r\n",
       {"file-moved-up"},
       "No Desc line found in .TIC file."},
      {"FileWithoutName",
       "File\r\nArea X\r\nFile FOO.ZIP\r\nDesc A file\r\n",
       right + "File\r\nArea X\r\n",
       {"file-moved-up"},
       "A file"},
      {"OnlyAFileWithoutName",
       "Area X\r\nfile\r\nDesc A file\r\n",
       "File \r\nDesc A file\r\nArea X\r\n",
       {"file-moved-up", "keyword-case", "separator"},
       "A file"},
      {"NoFile", "Area X\nDesc A file\n", "Area X\nDesc A file\n", {"no-file-keyword"}, ""},
      {"AlreadyRight", right + "Area X\r\n", right + "Area X\r\n", {}, "A file"},
      {"AlreadyRightWithoutLastLineEnd",
       "File FOO.ZIP \r\nDesc A file\t",
       "File FOO.ZIP \r\nDesc A file\t",
       {},
       "A file"},
      {"BytesKeptAndLongLineWhole",
       "file FOO.ZIP\nDesc \xB0\xB1 caf\x82\n" + long_line + "\n",
       "File FOO.ZIP\r\nDesc \xB0\xB1 caf\x82\r\n" + long_line + "\r\n",
       {"crlf-restored", "keyword-case"},
       "\xB0\xB1 caf\x82"},
      {"TextAfterName",
       "File FOO.ZIP 12345\r\nDesc A file\r\n",
       right,
       {"text-after-name"},
       "A file"},
      {"CtrlZEndsTheText",
       "Area X\r\nFile FOO.ZIP\r\nDesc A file\r\n\x1A"
       "File BAR.ZIP\r\n",
       right + "Area X\r\n\x1A"
               "File BAR.ZIP\r\n",
       {"file-moved-up"},
       "A file"},
  };
}

class CheckPrepareRule : public testing::TestWithParam<prepare_case> {};

TEST_P(CheckPrepareRule, TicketWrittenAsKestrelReadsIt) {
  const prepare_case& c = GetParam();
  run_dir inbound, out;
  inbound.put("T.TIC", c.ticket);
  inbound.put("FOO.ZIP", "foo");
  check_output output;
  run_result prepare = run_prepare(inbound, out.work(), &output);
  ASSERT_EQ(prepare.exit_status, 0) << prepare.errors;
  EXPECT_TRUE(same_bytes(c.prepared, out.get("T.TIC")));
  EXPECT_EQ(inbound.get("T.TIC"), c.ticket);
  ASSERT_EQ(output.tickets.size(), 1u);
  std::vector<std::string> codes;
  for (const json& change : output.tickets[0]["prepared"].array()) {
    codes.push_back(change["change"].text());
    EXPECT_FALSE(change["message"].text().empty());
  }
  // The vectors are compared as they stand, so the order in which the changes are reported counts,
  // and so does a code that comes twice for two lines.
  EXPECT_EQ(codes, c.changes);
  EXPECT_EQ(output.summary["prepared"]["changes"].number(), static_cast<double>(c.changes.size()));
  // "changed" counts tickets while "changes" counts single alterations. With one ticket it is 1 or
  // 0, whereas KeywordCase for example has two changes.
  EXPECT_EQ(output.summary["prepared"]["changed"].number(), c.prepared == c.ticket ? 0 : 1);
  std::vector<std::pair<std::string, std::string>> entries = entries_of(listing_of(out));
  if (c.description.empty()) {
    EXPECT_TRUE(entries.empty());
  } else {
    ASSERT_EQ(entries.size(), 1u);
    // The name starts after the 5 characters of "File " and runs to the first CR. In "File
    // FOO.ZIP" the CR is at 12, which leaves 7 characters; for a File line without a name it is at
    // 5, which leaves none.
    EXPECT_EQ(entries[0].first, trimmed(c.prepared.substr(5, c.prepared.find('\r') - 5)));
    EXPECT_EQ(trimmed(entries[0].second), c.description);
  }
  // The readable report says the same, on one line.
  run_dir again;
  // A second, empty directory takes the copy, since out now holds the first one and the PCBDIR
  // that kestrel wrote there.
  run_result text = run_check(inbound, {"--prepare", again.work()});
  std::string line;
  for (const json& change : output.tickets[0]["prepared"].array())
    line += (line.empty() ? "  prepared: " : "; ") + change["message"].text();
  if (!line.empty()) {
    EXPECT_NE(text.screen.find(line + "\n"), std::string::npos) << text.screen;
  }
  // Both sides are true for a ticket without changes and false otherwise, so the report may not
  // show an empty prepared line either.
  EXPECT_EQ(text.screen.find("  prepared: ") == std::string::npos, line.empty()) << text.screen;
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckPrepareRule, testing::ValuesIn(prepare_cases()),
                         [](const testing::TestParamInfo<prepare_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(CheckPrepare, HostileEntriesAreNotFollowed) {
  run_dir inbound, out, outside;
  outside.put("SECRET.TIC", "File SECRET.ZIP\r\nDesc secret\r\n");
  outside.put("SECRET.ZIP", "secret");
  // The ticket itself needs preparing, with its LF line ends and the Area line on top, so it has
  // to be written anew while the archive it names is reached through a link.
  inbound.put("T.TIC", "Area X\nFile LINK.ZIP\nDesc A file\n");
  ASSERT_EQ(::symlink(outside.at("SECRET.TIC").c_str(), inbound.at("EVIL.TIC").c_str()), 0);
  ASSERT_EQ(::symlink(outside.at("SECRET.ZIP").c_str(), inbound.at("LINK.ZIP").c_str()), 0);
  ASSERT_EQ(::mkdir(inbound.at("SUB.ZIP").c_str(), 0777), 0);
  inbound.put("PCBDIR", "old listing\r\n\x1A");
  inbound.put("long-name.tic", "File FOO.ZIP\r\nDesc never read\r\n");
  std::map<std::string, std::string> inbound_before = tree_of(inbound.work());
  std::map<std::string, std::string> outside_before = tree_of(outside.work());
  check_output output;
  run_result prepare = run_prepare(inbound, out.work(), &output);
  ASSERT_EQ(prepare.exit_status, 0) << prepare.errors;
  EXPECT_EQ(tree_of(inbound.work()), inbound_before);
  // The ticket, and the file the archive's link points to (with its size
  // and date), never the link; the linked ticket is not read.
  std::map<std::string, std::string> prepared = tree_of(out.work());
  std::vector<std::string> copied;
  for (const auto& [name, entry] : prepared) copied.push_back(name);
  // The map is sorted by name, and the dot sorts before the letters. Besides the ticket and the
  // archive only the marker may be there: no old listing, no linked ticket, no subdirectory and no
  // ticket with a long name.
  EXPECT_EQ(copied, (std::vector<std::string>{".kestrel-prepared", "LINK.ZIP", "T.TIC"}));
  struct stat target {
  }, linked{};
  ASSERT_EQ(::stat(outside.at("SECRET.ZIP").c_str(), &target), 0);
  ASSERT_EQ(::lstat(out.at("LINK.ZIP").c_str(), &linked), 0);
  EXPECT_TRUE(S_ISREG(linked.st_mode));
  // The copy holds a hard link to the file behind the symbolic link. It stays valid if the link in
  // the inbound is later removed or pointed elsewhere.
  EXPECT_EQ(linked.st_ino, target.st_ino);
  std::vector<std::string> codes;
  for (const json& note : output.summary["prepared"]["not_copied"].array())
    codes.push_back(note["code"].text());
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"listing", "not-seen", "symbolic-link"}));
  // kestrel in the copy never reaches through a link, and the outside is untouched.
  listing_of(out);
  EXPECT_EQ(tree_of(outside.work()), outside_before);
  EXPECT_EQ(inbound.get("PCBDIR"), "old listing\r\n\x1A");
}

TEST(CheckPrepare, OutMustBeNewOrEmpty) {
  run_dir inbound, out;
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  out.put("KEEP", "mine");
  run_result busy = run_prepare(inbound, out.work(), nullptr);
  EXPECT_EQ(busy.exit_status, 2);
  EXPECT_NE(busy.errors.find("not empty"), std::string::npos) << busy.errors;
  // One entry is what was there before, so the refused run has neither added a file nor left a
  // marker.
  EXPECT_EQ(tree_of(out.work()).size(), 1u);
  EXPECT_EQ(out.get("KEEP"), "mine");
  run_result file = run_prepare(inbound, out.at("KEEP"), nullptr);
  EXPECT_EQ(file.exit_status, 2);
  EXPECT_NE(file.errors.find("not a directory"), std::string::npos) << file.errors;
  run_result nowhere = run_prepare(inbound, out.at("no/such/dir"), nullptr);
  EXPECT_EQ(nowhere.exit_status, 2);
  EXPECT_NE(nowhere.errors, "");
  // Both spellings without a directory name are mistakes in the call, so the usage text is
  // expected here, unlike for an OUT that exists but cannot be used.
  for (const char* argument : {"--prepare", "--prepare="}) {
    run_result missing = run_check(inbound, {argument});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.errors.find("Usage: kestrel-check"), std::string::npos);
  }
  EXPECT_EQ(
      run_check(inbound, {"--prepare=" + out.at("NEW"), "--prepare", out.at("NEW2")}).exit_status,
      2);
  // --prepare was given twice, with NEW first. The whole command line must be judged before
  // anything is created, or NEW would be there now.
  EXPECT_FALSE(out.exists("NEW"));
  EXPECT_EQ(run_check(inbound, {"--prepare=" + out.at("NEW")}).exit_status, 0);
  // The ticket was already in the right form, so the copy has exactly its bytes.
  EXPECT_EQ(slurp(out.at("NEW") + "/T.TIC"), inbound.get("T.TIC"));
  // A directory argument that cannot be entered leaves an earlier copy as
  // it was, and makes no OUT where there was none.
  std::map<std::string, std::string> earlier = tree_of(out.work() + "/NEW");
  run_result bad_inbound = run_prepare(inbound, out.at("NEW"), nullptr, {"no-such-inbound"});
  EXPECT_EQ(bad_inbound.exit_status, 2);
  EXPECT_EQ(tree_of(out.at("NEW")), earlier);
  bad_inbound = run_prepare(inbound, out.at("NEW2"), nullptr, {"no-such-inbound"});
  EXPECT_EQ(bad_inbound.exit_status, 2);
  EXPECT_FALSE(out.exists("NEW2"));
  // tree_of lists hidden names too, so an unfinished copy left beside NEW by one of the failed
  // runs would raise this count.
  EXPECT_EQ(tree_of(out.work()).size(), 2u) << "only KEEP and NEW";
  // An earlier copy named through a symbolic link is not exchanged: the
  // link would take the directory's place.
  ASSERT_EQ(::symlink("NEW", out.at("LINK").c_str()), 0);
  run_result through_link = run_prepare(inbound, out.at("LINK"), nullptr);
  EXPECT_EQ(through_link.exit_status, 2);
  EXPECT_NE(through_link.errors.find("it is a symbolic link"), std::string::npos)
      << through_link.errors;
  EXPECT_EQ(tree_of(out.at("NEW")), earlier);
}

// A small tmpfs mounted for one test; unmounted at the end.
class small_tmpfs {
 public:
  // The mount needs rights that a test run often lacks, so a failure is only remembered, and the
  // test asks mounted() and skips. The size is handed to the kernel as written, "256k" for
  // instance.
  small_tmpfs(const std::string& path, const char* size) : path_(path) {
    ::mkdir(path.c_str(), 0777);
    mounted_ =
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  // MNT_DETACH takes the file system out of the tree at once, even if a process still has a file
  // open on it. The object must not be copied, as each copy would unmount the path again.
  ~small_tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(CheckPrepare, OtherFileSystemCopiesAndFullDiskLeavesNothing) {
  run_dir inbound;
  // disk is declared after inbound and so is destroyed before it: the tmpfs is unmounted before
  // the scratch directory that holds its mount point is given up.
  small_tmpfs disk(inbound.beside("disk"), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  inbound.put("T.TIC", "Area X\r\nFile FOO.ZIP\r\nDesc A file\r\n");
  inbound.put("FOO.ZIP", std::string(20000, 'f'));
  inbound.set_time("FOO.ZIP", 1995, 6, 7, 8, 9, 10);
  ::chmod(inbound.at("FOO.ZIP").c_str(), 0640);
  ASSERT_EQ(::symlink("FOO.ZIP", inbound.at("LINK.ZIP").c_str()), 0);
  std::map<std::string, std::string> before = tree_of(inbound.work());
  // Across file systems the archive, and the file a link points to, are
  // copied with their last-write time and no wider permissions.
  std::string fits = inbound.beside("disk/FITS");
  check_output output;
  run_result copied = run_prepare(inbound, fits, &output);
  ASSERT_EQ(copied.exit_status, 0) << copied.errors;
  // A hard link cannot reach from one file system to another, so both archives have to be copied
  // and none is linked.
  EXPECT_EQ(output.summary["prepared"]["copied"].number(), 2);
  EXPECT_EQ(output.summary["prepared"]["linked"].number(), 0);
  struct stat original {};
  ::stat(inbound.at("FOO.ZIP").c_str(), &original);
  for (const char* name : {"FOO.ZIP", "LINK.ZIP"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(slurp(fits + "/" + name), inbound.get("FOO.ZIP"));
    struct stat copy {};
    ::lstat((fits + "/" + name).c_str(), &copy);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
    // 0640 was set on the original above. The copy must not come out with the wider mode that a
    // newly created file usually gets.
    EXPECT_EQ(copy.st_mode & 0777, 0640u);
  }
  // An archive that does not fit: exit 2, and OUT as it was before.
  inbound.put("BIG.ZIP", std::string(600000, 'b'));
  inbound.put("BIG.TIC", "File BIG.ZIP\r\nDesc big\r\n");
  before = tree_of(inbound.work());
  std::string made = inbound.beside("disk/MADE");
  run_result full = run_prepare(inbound, made, nullptr);
  EXPECT_EQ(full.exit_status, 2);
  EXPECT_NE(full.errors.find("No space left"), std::string::npos) << full.errors;
  EXPECT_FALSE(exists_at(made)) << "a half-prepared copy was left";
  std::string empty = inbound.beside("disk/EMPTY");
  ::mkdir(empty.c_str(), 0777);
  // Here OUT was there before the run, empty. It has to be left in place and empty, where the OUT
  // of the run before, which did not exist, has to be gone.
  EXPECT_EQ(run_prepare(inbound, empty, nullptr).exit_status, 2);
  EXPECT_TRUE(exists_at(empty));
  EXPECT_TRUE(tree_of(empty).empty());
  EXPECT_EQ(tree_of(inbound.work()), before);
}

// An unreadable archive: as root, the preparation runs as nobody.
TEST(CheckPrepare, UnreadableFileLeavesNothing) {
  run_dir inbound;
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  inbound.put("FOO.ZIP", "foo");
  ::chmod(inbound.at("FOO.ZIP").c_str(), 0);
  ::chmod(inbound.beside("").c_str(), 0777);
  ::chmod(inbound.work().c_str(), 0755);
  // OUT lies beside the inbound, in the directory opened to all users above, so that nobody is
  // able to create it and the run gets as far as the archive.
  std::string out = inbound.beside("OUT");
  std::string out_path = inbound.beside("check-stdout"), err_path = inbound.beside("check-stderr");
  // Root reads every file, so the tool runs as nobody then; a copy of it
  // beside the inbound, since the build tree may sit where nobody cannot go.
  std::string program = KESTREL_CHECK_BINARY;
  if (::geteuid() == 0) {
    program = inbound.beside("kestrel-check");
    std::ofstream(program, std::ios::binary) << slurp(KESTREL_CHECK_BINARY);
    ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
  }
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(inbound.work().c_str()) != 0) ::_exit(127);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The group has to go first: once the user id is no longer root's, the process may not change
    // its group any more. 126 keeps a failure here apart from 127, a program that could not be
    // started, and from the program's own 2.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "--prepare", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << slurp(err_path);
  EXPECT_NE(slurp(err_path).find("cannot read FOO.ZIP"), std::string::npos) << slurp(err_path);
  EXPECT_FALSE(exists_at(out));
}

// Starts kestrel-check --no-crc --prepare out in the inbound, its outputs
// to /dev/null; the caller waits for it.
pid_t start_preparation(const run_dir& inbound, const std::string& out) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(inbound.work().c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(KESTREL_CHECK_BINARY, KESTREL_CHECK_BINARY, "--no-crc", "--prepare", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// SIGTERM while the copy is made: the run ends by the signal, and OUT is
// either gone or complete, never half-made.
TEST(CheckPrepare, SignalDuringPreparationLeavesNoHalfCopy) {
  run_dir inbound;
  // Many small files make the copying last long enough for the signal to arrive in the middle of
  // it. The checks also accept a run that was faster.
  constexpr int tickets = 3000;
  for (int i = 0; i < tickets; ++i) {
    inbound.put("T" + std::to_string(i) + ".TIC",
                "Area X\nFile A" + std::to_string(i) + ".ZIP\nDesc d\n");
    inbound.put("A" + std::to_string(i) + ".ZIP", "a");
  }
  std::string out = inbound.beside("OUT");
  pid_t child = start_preparation(inbound, out);
  // The copy is made under a hidden name beside OUT.
  EXPECT_TRUE(eventually([&] { return !hidden_beside(out).empty() || exists_at(out); }))
      << "the copy was never begun";
  ::kill(child, SIGTERM);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // With 3000 tickets, as many archives and .kestrel-prepared this is 6001. Any other count in OUT
  // means that it was given its name too early or lost files afterwards.
  const std::size_t complete = 2 * tickets + 1;  // tickets, archives and the marker
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // A signal that comes after the copy took its name ends the run with OUT whole.
    if (exists_at(out)) {
      EXPECT_EQ(tree_of(out).size(), complete) << "a half-prepared copy was left";
    }
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0);  // done before the signal came
    EXPECT_EQ(tree_of(out).size(), complete);
  }
  // This holds for each way the run can end: a run stopped by SIGTERM has to remove its hidden
  // copy before it goes.
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
}

// ---- nightly: OUT replaced whole ------------------------------------------

// Runs a shell line as cron does: no environment at all, in home; its
// outputs are kept in capture.
run_result run_cron_line(const std::string& home, const std::string& line,
                         const std::string& capture) {
  return run_child(home, capture, [&] {
    // The empty list means that the shell inherits no PATH or HOME from the test, so a line that
    // relies on either fails here as it would under cron.
    char* const envp[] = {nullptr};
    ::execle("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr), envp);
  });
}

// The nightly line of the manual page, with the programs named in full.
std::string nightly_line(const std::string& out, const std::string& inbound, const std::string& log,
                         const std::string& options = "") {
  // The steps are joined by &&, so kestrel runs only after a preparation that ended with 0, and a
  // status of 18 proves that both ran. The log takes kestrel's output alone; that of kestrel-check
  // stays on the captured streams and can be parsed. The paths are not quoted and must hold no
  // blanks.
  return std::string(KESTREL_CHECK_BINARY) + " " + options + " --prepare " + out + " " + inbound +
         " && cd " + out + " && " + KESTREL_BINARY + " </dev/null >>" + log + " 2>&1";
}

void put_tickets(const run_dir& inbound, const std::string& prefix, int count,
                 const std::string& description) {
  // Each ticket has bare LF line ends and its File line below Area, so it is not in a form that
  // kestrel reads and would not be listed without the preparation. prefix and number together must
  // stay within 8 characters.
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    inbound.put(prefix + n + ".TIC",
                "Area X\nFile " + prefix + n + ".ZIP\nDesc " + description + " " + n + "\n");
    inbound.put(prefix + n + ".ZIP", "archive " + n);
  }
}

TEST(CheckNightly, TwoNightsIntoOneOutNeverLeaveItWithoutAWholeListing) {
  run_dir inbound;
  std::string home = inbound.beside("");
  home.pop_back();
  std::string out = inbound.beside("listing.d");
  put_tickets(inbound, "A", 1500, "first night");
  std::string log = home + "/kestrel.log";
  run_result first = run_cron_line(home, nightly_line(out, inbound.work(), log), home);
  ASSERT_EQ(first.exit_status, 18) << first.errors << first.screen;  // kestrel's normal end
  EXPECT_EQ(first.errors, "");
  std::string first_listing = slurp(out + "/PCBDIR");
  ASSERT_EQ(listing_lines(first_listing).size(), 1500u);

  // A BBS reading the listing all through the second night.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, absent{0}, partial{0};
  std::set<std::string> seen;
  // seen is an ordinary set that only this thread touches until the join, so it needs no lock; the
  // counters are atomic. No ASSERT may come between here and the join: it would return from the
  // test with the thread still joinable, and std::thread's destructor would then end the whole
  // program.
  std::thread reader([&] {
    while (!stop.load()) {
      // The path is opened afresh each time, as a reader of the listing would do, so each look
      // goes through whatever directory is called listing.d at that moment. A file descriptor kept
      // open would go on showing the first night's file.
      int fd = ::open((out + "/PCBDIR").c_str(), O_RDONLY);
      if (fd < 0) {
        ++absent;
      } else {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
          bytes.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        // A whole listing ends in Ctrl-Z, so an empty file or another last byte means that the
        // file was caught while it was being written.
        if (bytes.empty() || bytes.back() != '\x1A') ++partial;
        seen.insert(bytes);
      }
      ++looks;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  put_tickets(inbound, "B", 40, "second night");
  run_result second = run_cron_line(home, nightly_line(out, inbound.work(), log, "--json"), home);
  stop = true;
  // The join comes before any look at seen and before the checks, which can then read everything
  // without the thread still adding to it.
  reader.join();
  EXPECT_EQ(second.exit_status, 18) << second.errors;
  EXPECT_EQ(second.errors, "");
  std::string second_listing = slurp(out + "/PCBDIR");
  EXPECT_EQ(absent.load(), 0) << "PCBDIR was absent";
  EXPECT_EQ(partial.load(), 0) << "PCBDIR was seen part-written";
  // Guards the two checks above: a reader that hardly ran would have found nothing missing either.
  EXPECT_GT(looks.load(), 5);
  // Between the replacing of OUT and the end of kestrel's run the old listing must still be
  // readable in the new directory. A reader may therefore see the first night's bytes or the
  // second's, but no third version.
  for (const std::string& bytes : seen)
    EXPECT_TRUE(bytes == first_listing || bytes == second_listing) << "a listing of neither night";
  // The second night lists the new tickets, as kestrel-check predicted.
  std::vector<std::string> lines = listing_lines(second_listing);
  EXPECT_EQ(lines.size(), 1540u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("second night") != l.npos; }),
            40);
  check_output output;
  ASSERT_TRUE(parse_output(second.screen, output)) << second.screen;
  EXPECT_TRUE(std::get<bool>(output.summary["prepared"]["replaced"].value));
  std::vector<std::string> predicted = predicted_lines(output);
  // The predicted lines are padded to 79 columns and the ones read back are not, so the blanks at
  // the end are dropped before the two are compared.
  for (std::string& line : predicted) line = trimmed(line);
  EXPECT_EQ(predicted, lines);
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
}

// Runs a copy of a program as nobody (65534) in cwd; the build tree may
// sit where nobody cannot go.
run_result run_as_nobody(const run_dir& dir, const std::string& program,
                         std::vector<std::string> arguments, const std::string& cwd) {
  // The copy lies in the scratch root under the program's own file name and is made once, so a
  // second call for the same program uses it again. That root must be open to user 65534.
  std::string copy = dir.beside(program.substr(program.rfind('/') + 1));
  if (!exists_at(copy)) {
    std::ofstream(copy, std::ios::binary) << slurp(program);
    ::chmod(copy.c_str(), 0755);
  }
  std::string root = dir.beside("");
  root.pop_back();
  return run_child(cwd, root, [&] {
    // Supplementary groups, group and user are given up in this order, because each step needs the
    // rights that the last one takes away. The caller has to be root. Left-over groups could let
    // the run read a file that it is meant to fail on.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    exec_program(copy, arguments);
  });
}

// A night that fails leaves the earlier copy byte for byte and name for
// name, and nothing beside it: no space left, and an archive of another
// owner that the run's user cannot read.
TEST(CheckNightly, FailedNightLeavesOutAsItWas) {
  {
    SCOPED_TRACE("full disk");
    run_dir inbound;
    // The first copy with its 20000 bytes fits into 512k, while the 600000 bytes added later do
    // not, however much else is freed. inbound is outside the tmpfs, so its archives have to be
    // copied and take up room there.
    small_tmpfs disk(inbound.beside("disk"), "512k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string out = inbound.beside("disk/listing.d");
    inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
    inbound.put("FOO.ZIP", std::string(20000, 'f'));
    ASSERT_EQ(run_prepare(inbound, out, nullptr).exit_status, 0);
    // kestrel runs in OUT itself, so that there is a PCBDIR to lose. Its captured outputs go one
    // level up, where they are no part of the tree that is compared.
    ASSERT_EQ(run_cron_line(out, std::string(KESTREL_BINARY) + " </dev/null >/dev/null",
                            inbound.beside("disk"))
                  .exit_status,
              18);
    std::map<std::string, std::string> before = tree_of(out);
    ASSERT_EQ(before.count("PCBDIR"), 1u);
    inbound.put("BIG.TIC", "File BIG.ZIP\r\nDesc big\r\n");
    inbound.put("BIG.ZIP", std::string(600000, 'b'));
    run_result full = run_prepare(inbound, out, nullptr);
    EXPECT_EQ(full.exit_status, 2);
    EXPECT_NE(full.errors.find("No space left"), std::string::npos) << full.errors;
    EXPECT_NE(full.errors.find("listing.d left as it was"), std::string::npos) << full.errors;
    // The comparison takes in names, bytes, times and modes, PCBDIR included, so the failed run
    // may not even have rewritten a file with the same content.
    EXPECT_EQ(tree_of(out), before);
    EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("an archive the run cannot read");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    run_dir inbound;
    ::chmod(inbound.beside("").c_str(), 0777);
    ::chmod(inbound.work().c_str(), 0755);
    // The parent of OUT belongs to user 65534, who can then create the hidden copy there and give
    // it its final name, while the inbound stays root's and is only read.
    std::string bbs = inbound.beside("bbs");
    ::mkdir(bbs.c_str(), 0755);
    ASSERT_EQ(::chown(bbs.c_str(), 65534, 65534), 0);
    std::string out = bbs + "/listing.d";
    inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
    inbound.put("FOO.ZIP", "foo");
    run_result night =
        run_as_nobody(inbound, KESTREL_CHECK_BINARY, {"--prepare", out}, inbound.work());
    ASSERT_EQ(night.exit_status, 0) << night.errors;
    ASSERT_EQ(run_as_nobody(inbound, KESTREL_BINARY, {}, out).exit_status, 18);
    std::map<std::string, std::string> before = tree_of(out);
    ASSERT_EQ(before.count("PCBDIR"), 1u);
    // No ticket names this archive, and still the run fails over it: archives without a ticket are
    // part of the copy too.
    inbound.put("SECRET.ZIP", "not for nobody");
    ::chmod(inbound.at("SECRET.ZIP").c_str(), 0600);
    run_result failed =
        run_as_nobody(inbound, KESTREL_CHECK_BINARY, {"--prepare", out}, inbound.work());
    EXPECT_EQ(failed.exit_status, 2);
    EXPECT_NE(failed.errors.find("cannot read SECRET.ZIP: Permission denied"), std::string::npos)
        << failed.errors;
    EXPECT_EQ(tree_of(out), before);
    EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
  }
}

// A run killed while it makes the copy leaves it under its hidden name; a
// run meanwhile finds it held and leaves it, and the next run removes it.
TEST(CheckNightly, KilledRunsHiddenCopyIsRemovedByTheNext) {
  run_dir inbound;
  std::string out = inbound.beside("listing.d");
  std::string hidden = inbound.beside(".listing.d.kestrel-new");
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  inbound.put("FOO.ZIP", "foo");
  ASSERT_EQ(run_prepare(inbound, out, nullptr).exit_status, 0);
  std::map<std::string, std::string> before = tree_of(out);
  // 4000 more tickets give the polling below time to see the copy while it is still being made.
  put_tickets(inbound, "K", 4000, "killed night");
  pid_t child = start_preparation(inbound, out);
  // Stopped as soon as its copy is marked, then killed.
  bool marked = false, ended = false;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (!marked && !ended && std::chrono::steady_clock::now() < give_up) {
    marked = exists_at(hidden + "/.kestrel-prepared");
    // The child is waited for only when the marker is not there. A child that has been waited for
    // is gone and its number may be used again, so the signals sent below must go to one that has
    // not been.
    ended = !marked && ::waitpid(child, &status, WNOHANG) == child;
  }
  // Stopping the child keeps it alive in the middle of its work, so the next run meets a hidden
  // copy whose maker still exists. After SIGKILL the same copy has no owner any more.
  if (marked) ::kill(child, SIGSTOP);
  ASSERT_TRUE(marked) << "the run ended before its copy was seen";
  run_result meanwhile = run_prepare(inbound, out, nullptr);
  EXPECT_EQ(meanwhile.exit_status, 2);
  EXPECT_NE(meanwhile.errors.find("another kestrel-check --prepare is making it"),
            std::string::npos)
      << meanwhile.errors;
  EXPECT_TRUE(exists_at(hidden));
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(tree_of(out), before);
  // SIGKILL cannot be caught, so the copy is still there, and with its marker. That marker is how
  // the next run can tell it from something that merely has the same name.
  ASSERT_TRUE(exists_at(hidden + "/.kestrel-prepared"));
  run_result next = run_prepare(inbound, out, nullptr, {"--no-crc"});
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_NE(next.errors.find("removed " + hidden + ", left by a run that was stopped"),
            std::string::npos)
      << next.errors;
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
  // The last of the 4000 tickets is there, so the new run made its own copy in full and did not
  // take over the unfinished one.
  EXPECT_TRUE(exists_at(out + "/K3999.TIC"));
  // Something else under that name is in the way, and is left alone.
  ::mkdir(hidden.c_str(), 0777);
  // This directory has the hidden name but no .kestrel-prepared in it. The run must then refuse
  // and not delete it, since it may hold someone's files.
  std::ofstream(hidden + "/mine") << "mine";
  run_result blocked = run_prepare(inbound, out, nullptr, {"--no-crc"});
  EXPECT_EQ(blocked.exit_status, 2);
  EXPECT_NE(blocked.errors.find(" is in the way"), std::string::npos) << blocked.errors;
  EXPECT_EQ(slurp(hidden + "/mine"), "mine");
}

// ---- what real inbound directories hold ------------------------------------

// One inbound directory: its files ("-> target" makes a symbolic link), the
// options, and what must come of it in OUT.
struct inbound_case {
  const char* name;
  file_list files;
  std::vector<std::string> options;
  // OUT's entries: name, and the inbound entry whose file it must be
  // ("" : it must not be there).
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> listing;  // PCBDIR's lines from kestrel in OUT, trimmed
  std::vector<std::string> notes;    // the report's prepared: lines and not-copied notes
};

void PrintTo(const inbound_case& c, std::ostream* out) { *out << c.name; }

// Size and Crc are worked out from archive, which need not be what the case puts into the
// directory. Handing over another text makes a ticket that does not match the file there.
std::string sized_ticket(const std::string& name, const std::string& archive,
                         const std::string& desc = "A file") {
  return "File " + name + "\r\nDesc " + desc + "\r\nSize " + std::to_string(archive.size()) +
         "\r\nCrc " + hex8(crc32_of(archive)) + "\r\n";
}

const std::string foo = "the archive";    // 11 bytes
// With the same length as foo, this text can be told from it by its Crc alone, so a lookup that
// compared sizes only would take the wrong file.
const std::string other = "another one";  // 11 bytes, another CRC

// In the Renamed cases the archive is found under another name and put into OUT under the name in
// the ticket. That takes both a matching Size and a matching Crc, and a file that another ticket
// names is not taken. Otherwise the entry shows as missing and the file stays under its own name.
std::vector<inbound_case> inbound_cases() {
  const std::string foo_line = "FOO.ZIP            11  03-03-94  A file";
  // An archive that is not found is listed with size 999 and date 00-00-00. The size ends in the
  // same column as in the line above, so there is one blank less in front of it.
  const std::string missing_line = "FOO.ZIP           999  00-00-00  A file";
  // Of two tickets for one archive, the one whose Size and Crc fit the file is kept, even if it is
  // older: T1.TIC wins in the first Duplicate case. Without Size and Crc lines the newest wins,
  // T2.TIC in the second. In the code page cases C3h BCh becomes 81h in page 437, a character the
  // page lacks becomes "?", and bytes that are not UTF-8 stay as they are.
  return {
      {"RenamedZi0",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"FOO.ZI0", foo}},
       {},
       {{"FOO.ZIP", "FOO.ZI0"}, {"FOO.ZI0", ""}},
       {foo_line},
       {"  prepared: archive found as FOO.ZI0 by its Size and Crc"}},
      {"RenamedWithANumber",
       {{"T.TIC", sized_ticket("foo.zip", foo)}, {"foo.zip.1", foo}},
       {},
       {{"foo.zip", "foo.zip.1"}},
       {"foo.zip            11  03-03-94  A file"},
       {"  prepared: archive found as foo.zip.1 by its Size and Crc"}},
      {"RenamedInAnotherCase",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"foo.zi0", foo}},
       {},
       {{"FOO.ZIP", "foo.zi0"}},
       {foo_line},
       {"  prepared: archive found as foo.zi0 by its Size and Crc"}},
      {"OtherCaseIsFoundByTheLookup",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"Foo.Zip", foo}},
       {},
       {{"Foo.Zip", "Foo.Zip"}, {"FOO.ZIP", ""}},
       {foo_line},
       {}},
      {"SameSizeOtherCrcNotTaken",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)}, {"FOO.ZI0", other}},
       {},
       {{"FOO.ZIP", ""}, {"FOO.ZI0", "FOO.ZI0"}},
       {missing_line},
       {}},
      {"NamedByAnotherTicketNotTaken",
       {{"T.TIC", sized_ticket("FOO.ZIP", foo)},
        {"U.TIC", "File FOO.ZI0\r\nDesc the other\r\n"},
        {"FOO.ZI0", foo}},
       {},
       {{"FOO.ZIP", ""}, {"FOO.ZI0", "FOO.ZI0"}},
       {missing_line, "FOO.ZI0            11  03-03-94  the other"},
       {}},
      {"DuplicateKeepsTheOneThatMatches",
       {{"T1.TIC", sized_ticket("FOO.ZIP", foo, "matching")},
        {"T2.TIC", sized_ticket("FOO.ZIP", other, "newer")},
        {"FOO.ZIP", foo}},
       {},
       {{"T1.TIC", "-"}, {"T2.TIC", ""}, {"FOO.ZIP", "FOO.ZIP"}},
       {"FOO.ZIP            11  03-03-94  matching"},
       {"  duplicate: T2.TIC: duplicate of T1.TIC: left out"}},
      {"DuplicateWithoutSizeKeepsTheNewest",
       {{"T1.TIC", "File FOO.ZIP\r\nDesc older\r\n"},
        {"T2.TIC", "File foo.zip\r\nDesc newer\r\n"},
        {"FOO.ZIP", foo}},
       {},
       {{"T1.TIC", ""}, {"T2.TIC", "-"}},
       {"foo.zip            11  03-03-94  newer"},
       {"  duplicate: T1.TIC: duplicate of T2.TIC: left out"}},
      {"SymbolicLinks",
       {{"T.TIC", "File LINK.ZIP\r\nDesc A file\r\n"},
        {"U.TIC", "File GONE.ZIP\r\nDesc gone\r\n"},
        {"FOO.ZIP", foo},
        {"LINK.ZIP", "-> FOO.ZIP"},
        {"GONE.ZIP", "-> NOWHERE.ZIP"}},
       {},
       {{"LINK.ZIP", "FOO.ZIP"}, {"GONE.ZIP", ""}},
       {"LINK.ZIP           11  03-03-94  A file", "GONE.ZIP          999  00-00-00  gone"},
       {}},
      {"CodePage437",
       {{"T.TIC",
         "File FOO.ZIP\r\nDesc Gr\xC3\xBC\xC3\x9F"
         "e aus M\xC3\xBCnchen\r\n"},
        {"FOO.ZIP", foo}},
       {"--code-page", "437"},
       {},
       {"FOO.ZIP            11  03-03-94  Gr\x81\xE1"
        "e aus M\x81nchen"},
       {"  prepared: Desc on line 2 converted from UTF-8 to code page 437"}},
      {"CodePageMissingCharacter",
       {{"T.TIC", "File FOO.ZIP\r\nDesc 5 \xE2\x82\xAC, caf\xC3\xA9\r\n"}, {"FOO.ZIP", foo}},
       {"--code-page=437"},
       {},
       {"FOO.ZIP            11  03-03-94  5 ?, caf\x82"},
       {"  prepared: Desc on line 2 converted from UTF-8 to code page 437; 1 character of the "
        "Desc on line 2 not in code page 437, written as ?"}},
      {"CodePageKeepsOtherBytes",
       {{"T.TIC", "File FOO.ZIP\r\nDesc caf\x82 \xB0\r\n"}, {"FOO.ZIP", foo}},
       {"--code-page", "866"},
       {},
       {"FOO.ZIP            11  03-03-94  caf\x82 \xB0"},
       {}},
      {"NoCodePageNoChange",
       {{"T.TIC",
         "File FOO.ZIP\r\nDesc Gr\xC3\xBC\xC3\x9F"
         "e aus M\xC3\xBCnchen\r\n"},
        {"FOO.ZIP", foo}},
       {},
       {{"T.TIC", "-"}},
       {"FOO.ZIP            11  03-03-94  Gr\xC3\xBC\xC3\x9F"
        "e aus M\xC3\xBCnchen"},
       {}},
  };
}

class CheckPrepareInbound : public testing::TestWithParam<inbound_case> {};

TEST_P(CheckPrepareInbound, OutHoldsWhatKestrelShouldList) {
  const inbound_case& c = GetParam();
  run_dir inbound, out;
  int day = 1;
  for (const auto& [name, bytes] : c.files) {
    // The link is made with the target as written, relative to the inbound, so it may be made
    // before its target or point to nothing. It gets no date; the listing shows that of the file
    // behind it.
    if (bytes.rfind("-> ", 0) == 0) {
      ASSERT_EQ(::symlink(bytes.substr(3).c_str(), inbound.at(name).c_str()), 0);
      continue;
    }
    inbound.put(name, bytes);
    // Tickets a day apart in the order given; archives on 3 March 1994.
    if (has_tic_extension(name))
      inbound.set_time(name, 2020, 1, day++);
    else
      inbound.set_time(name, 1994, 3, 3);
  }
  std::map<std::string, std::string> before = tree_of(inbound.work());
  // The readable report is asked for, not the JSON, because the notes of a case are whole lines of
  // that report.
  std::vector<std::string> arguments{"--prepare", out.work()};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  run_result prepare = run_check(inbound, arguments);
  ASSERT_EQ(prepare.exit_status, 0) << prepare.errors;
  EXPECT_EQ(tree_of(inbound.work()), before) << "the inbound changed";
  // An empty from means that the name must be absent, "-" that an ordinary file must be there
  // without its origin being compared, and anything else names the inbound entry it must be linked
  // to.
  for (const auto& [name, from] : c.entries) {
    SCOPED_TRACE(name);
    struct stat copy {
    }, original{};
    if (from.empty()) {
      EXPECT_FALSE(out.exists(name));
      continue;
    }
    ASSERT_EQ(::lstat(out.at(name).c_str(), &copy), 0);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    if (from == "-") continue;  // a ticket written anew
    // stat follows a link in the inbound, while lstat looked at the entry in OUT itself: OUT must
    // hold an ordinary file even where the inbound has a symbolic link.
    ASSERT_EQ(::stat(inbound.at(from).c_str(), &original), 0);
    EXPECT_EQ(copy.st_ino, original.st_ino) << "not linked to " << from;
  }
  std::vector<std::string> listing = listing_of(out);
  for (std::string& line : listing) line = trimmed(line);
  std::sort(listing.begin(), listing.end());
  std::vector<std::string> wanted = c.listing;
  std::sort(wanted.begin(), wanted.end());
  // Both lists were sorted, so a case states which lines there are and not in which order; a
  // missing or a surplus line fails all the same.
  EXPECT_EQ(listing, wanted);
  for (const std::string& note : c.notes)
    EXPECT_NE(prepare.screen.find("\n" + note + "\n"), std::string::npos) << prepare.screen;
  // The prediction still holds in OUT.
  ::unlink(out.at("PCBDIR").c_str());
  expect_prediction_matches_listing(out);
}

INSTANTIATE_TEST_SUITE_P(Inbounds, CheckPrepareInbound, testing::ValuesIn(inbound_cases()),
                         [](const testing::TestParamInfo<inbound_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(CheckPrepare, CodePageMustBeKnownAndGoWithPrepare) {
  run_dir inbound, out;
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc d\r\n");
  // Four mistakes in turn: a code page without --prepare, a number that is no known page, a value
  // that is not a number, and no value at all. Each has to be refused before OUT is made.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--code-page", "437"},
        {"--prepare", out.at("NEW"), "--code-page", "12345"},
        {"--prepare", out.at("NEW"), "--code-page", "x437"},
        {"--prepare", out.at("NEW"), "--code-page"}}) {
    run_result refused = run_check(inbound, arguments);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.errors.find("Usage: kestrel-check"), std::string::npos) << refused.errors;
    EXPECT_FALSE(out.exists("NEW"));
  }
}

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
  // Opening a FIFO for reading waits until somebody opens it for writing, and here nobody does. A
  // program that tried to read this archive would hang, so its kind must be looked at first.
  ASSERT_EQ(::mkfifo(dir.at("PIPE.ZIP").c_str(), 0644), 0);
  run_result text = run_check(dir, {});
  EXPECT_EQ(text.exit_status, 1);
  // Each text must be a whole line of the report, with a newline on either side, and is compared
  // word for word. A change to one of these messages in the program has to be made here as well.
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
  // The three archives are named by tickets, though on lines that kestrel does not read. They must
  // be reported as unread and not, a second time or instead, as files that no ticket names.
  EXPECT_EQ(text.screen.find("orphan-archive"), std::string::npos) << text.screen;
  EXPECT_EQ(text.screen.find("name-cut"), std::string::npos) << text.screen;
  // In the prepared copy the first two are listed; the FIFO is not copied,
  // and a second File line is still not read.
  run_dir out;
  check_output output;
  // Status 0 although findings remain, as the next checks show: with --prepare the status tells
  // whether the copy was made.
  ASSERT_EQ(run_prepare(dir, out.work(), &output).exit_status, 0);
  std::vector<std::string> codes;
  for (const json& ticket : output.tickets)
    for (const json& f : ticket["findings"].array()) codes.push_back(f["code"].text());
  for (const json& f : output.summary["directory_findings"].array())
    codes.push_back(f["code"].text());
  // The findings of the tickets come first, then those of the directory. What is left is the FIFO,
  // for which there is no archive, and SECOND.ZIP, whose line is not the first File line of its
  // ticket.
  EXPECT_EQ(codes, (std::vector<std::string>{"archive-missing", "archive-unread"}));
  EXPECT_EQ(output.summary["by_code"]["archive-missing"].number(), 1);
}

}  // namespace

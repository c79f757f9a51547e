// kestrel-check end to end: its predicted listing lines against the PCBDIR
// that kestrel writes in the same directory, one finding of each code on the
// real tickets, the JSON read back, exit statuses and usage errors, and that
// it leaves the directory exactly as it found it.
#include <dirent.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "e2e_support.h"

namespace {

// ---- running kestrel-check -------------------------------------------------

// Runs kestrel-check with the given arguments; the current directory is the
// run's work directory unless from_root, then the scratch root.
run_result run_check(const run_dir& dir, std::vector<std::string> arguments,
                     bool from_root = false) {
  std::string out_path = dir.beside("check-stdout"), err_path = dir.beside("check-stderr");
  pid_t child = ::fork();
  if (child == 0) {
    std::string where = from_root ? dir.beside("") : dir.work();
    if (::chdir(where.c_str()) != 0) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> args{KESTREL_CHECK_BINARY};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KESTREL_CHECK_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run_result result;
  result.screen = slurp(out_path);
  result.errors = slurp(err_path);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// ---- a small JSON reader ---------------------------------------------------

struct json;
using json_object = std::map<std::string, json>;
using json_array = std::vector<json>;
struct json {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<json_array>,
               std::shared_ptr<json_object>>
      value;
  const json_object& object() const { return *std::get<std::shared_ptr<json_object>>(value); }
  const json_array& array() const { return *std::get<std::shared_ptr<json_array>>(value); }
  const std::string& text() const { return std::get<std::string>(value); }
  double number() const { return std::get<double>(value); }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const json& operator[](const std::string& key) const { return object().at(key); }
  bool has(const std::string& key) const { return object().count(key) != 0; }
};

class json_reader {
 public:
  explicit json_reader(std::string_view text) : text_(text) {}
  bool read(json& result) {
    if (!value(result)) return false;
    blanks();
    return at_ == text_.size();
  }

 private:
  void blanks() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  bool take(char c) {
    blanks();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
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
          if (at_ + 4 > text_.size()) return false;
          unsigned code =
              static_cast<unsigned>(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
          at_ += 4;
          put_utf8(to, code);
          break;
        }
        default:
          return false;
      }
    }
    return take('"');
  }
  bool value(json& result) {
    blanks();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      auto object = std::make_shared<json_object>();
      if (!take('}')) {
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
    if (literal("true")) return result.value = true, true;
    if (literal("false")) return result.value = false, true;
    if (literal("null")) return result.value = nullptr, true;
    std::size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) != nullptr) ++at_;
    if (start == at_) return false;
    result.value = std::stod(std::string(text_.substr(start, at_ - start)));
    return true;
  }
  std::string_view text_;
  std::size_t at_ = 0;
};

// The JSON output: the tickets and the summary.
struct check_output {
  std::vector<json> tickets;
  json summary;
};

// --json: one document, {"tickets":[...],"summary":{...}}, ended by a newline.
testing::AssertionResult parse_output(const std::string& screen, check_output& output) {
  if (screen.empty() || screen.back() != '\n') return testing::AssertionFailure() << "not ended";
  json document;
  if (!json_reader(screen).read(document))
    return testing::AssertionFailure() << "not one JSON document: " << screen;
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
    if (end == std::string::npos) return testing::AssertionFailure() << "last line not ended";
    ++line_number;
    json object;
    if (!json_reader(std::string_view(screen).substr(from, end - from)).read(object))
      return testing::AssertionFailure()
             << "line " << line_number << " is not JSON: " << screen.substr(from, end - from);
    const std::string& type = object["type"].text();
    if (type == "ticket") {
      output.tickets.push_back(object);
    } else if (type == "summary") {
      output.summary = object;
      if (end + 1 != screen.size()) return testing::AssertionFailure() << "summary not last";
    } else {
      return testing::AssertionFailure() << "unknown type " << type;
    }
    from = end + 1;
  }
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
      EXPECT_TRUE(c == 0xC2 || c == 0xC3) << "code point above FFh in a bytes string";
      bytes +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return bytes;
}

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
  if (!bytes.empty() && bytes.back() == '\x1A') bytes.pop_back();
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  std::vector<std::string> lines;
  if (bytes.empty()) return lines;
  std::size_t from = 0;
  for (;;) {
    std::size_t end = bytes.find("\r\n", from);
    std::string raw = bytes.substr(from, end == std::string::npos ? std::string::npos : end - from);
    std::string line;
    for (char c : raw) {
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

std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// ---- fixtures --------------------------------------------------------------

std::string fixture(const std::string& name) {
  std::string bytes;
  EXPECT_TRUE(read_fixture(name, bytes));
  return bytes;
}

// LF line ends made CR LF, as a ticket that kept its CRs.
std::string with_cr(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += bytes[i];
  }
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// CRC-32 (the zlib polynomial), bit by bit: the test's own reckoning.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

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

// ---- the property: predicted lines are PCBDIR's lines ----------------------

void expect_prediction_matches_listing(const run_dir& dir) {
  run_result check = run_check(dir, {"--json", "--no-crc"});
  ASSERT_NE(check.exit_status, 2) << check.errors;
  check_output output;
  ASSERT_TRUE(parse_output(check.screen, output));
  ASSERT_FALSE(dir.exists("PCBDIR")) << "kestrel-check created PCBDIR";
  run_options quiet;
  quiet.stdin_dev_null = true;
  quiet.keyboard = "\n";  // unused; keeps the runner's fwrite off a null pointer
  run_result run = run_kestrel(dir, quiet);
  std::vector<std::string> expected = predicted_lines(output);
  for (std::string& line : expected) {
    EXPECT_EQ(line.size(), 79u);
    line = trimmed(line);
  }
  std::vector<std::string> written =
      output.tickets.empty() ? std::vector<std::string>{} : listing_lines(dir.get("PCBDIR"));
  EXPECT_EQ(written, expected);
  EXPECT_EQ(output.summary["tickets"].number(), static_cast<double>(output.tickets.size()));
  EXPECT_EQ(output.summary["lines"].number(), static_cast<double>(expected.size()));
}

// A ticket of random make: keywords in either case, lines between File and
// Desc, CR LF or LF alone, long and short descriptions, trailing text.
std::string random_ticket(std::mt19937& random, const std::vector<std::string>& archives) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const char* const fillers[] = {"Area FILES", "From 1:2/3",   "Replaces OLD.ZIP", "Size 12",
                                        "LDesc more", "Crc 00000000", "desc lower case",  ""};
  static const char* const words[] = {
      "alpha",   "be",       "gamma-ray", "d", "epsilon", "zeta", "a-very-long-word-of-text",
      "\x1b[1m", "\xB0\xB1", "x"};
  std::vector<std::string> lines;
  for (int i = pick(3); i > 0; --i) lines.push_back(fillers[pick(8)]);
  std::string name = archives[static_cast<std::size_t>(pick(static_cast<int>(archives.size())))];
  static const char* const file_forms[] = {"File ", "File ", "File ", "FILE ", " File ", "File\t"};
  std::string file_line = file_forms[pick(6)] + name;
  if (pick(4) == 0) file_line += " 12345";
  lines.push_back(file_line);
  if (pick(3) == 0) lines.push_back(fillers[pick(8)]);
  std::string desc = pick(5) == 0 ? "DESC " : "Desc ";
  for (int n = pick(18); n > 0; --n) desc += std::string(words[pick(10)]) + (pick(6) ? " " : "  ");
  if (pick(5) > 0) lines.push_back(desc);
  for (int i = pick(3); i > 0; --i) lines.push_back(fillers[pick(8)]);
  std::string end = pick(5) == 0 ? "\n" : "\r\n";
  std::string bytes;
  for (const std::string& line : lines) bytes += line + end;
  return bytes;
}

TEST(CheckProperty, GeneratedDirectoriesPredictPcbdir) {
  std::mt19937 random(7);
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
    int tickets = static_cast<int>(random() % 30);
    for (int i = 0; i < tickets; ++i)
      dir.put("T" + std::to_string(i) + ".TIC", random_ticket(random, archives));
    expect_prediction_matches_listing(dir);
  }
}

TEST(CheckProperty, RealFixturesUnder83NamesPredictPcbdir) {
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
    dir.put("KTEST01.ZIP", "z");
    dir.put("recipe.txt", "cake");
    dir.put("sample.txt", sample_archive);
    expect_prediction_matches_listing(dir);
  }
}

// ---- one finding of each code ----------------------------------------------

using file_list = std::vector<std::pair<std::string, std::string>>;  // name, bytes

struct finding_case {
  const char* name;
  file_list (*files)();  // called in the test body, where a missing fixture fails the test
  const char* ticket;    // the ticket whose findings are looked at; "" for the directory
  const char* code;
  const char* reason;  // "" when none is expected
  int line;            // 0 when none is expected
};

void PrintTo(const finding_case& c, std::ostream* out) { *out << c.name; }

std::string sample() { return with_cr(fixture("binkterm-sample.tic")); }
std::string golden() { return with_cr(fixture("golden-AP200111.tic")); }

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
    {"CrcMismatch",
     [] {
       return file_list{{"SAMPLE.TIC", sample()}, {"sample.txt", sample_archive}};
     },
     "SAMPLE.TIC", "crc-mismatch", "", 10},
    {"NameCutLong",
     [] {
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
       return file_list{{"S1.TIC", sample()},
                        {"S2.TIC", with_cr(fixture("binkterm-sample_v2.tic"))},
                        {"sample.txt", sample_archive}};
     },
     "S2.TIC", "duplicate-archive", "", 2},
    {"OrphanArchive",
     [] {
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
    findings = &output.summary["directory_findings"].array();
  } else {
    for (const json& ticket : output.tickets)
      if (ticket["name"].text() == c.ticket) findings = &ticket["findings"].array();
  }
  ASSERT_NE(findings, nullptr) << "no ticket " << c.ticket;
  const json* found = nullptr;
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
  EXPECT_GE(output.summary["by_code"][c.code].number(), 1);
  // The readable report names the code too, and ends with the summary table.
  run_result text = run_check(dir, {});
  EXPECT_NE(text.screen.find(std::string(c.code) + ": "), std::string::npos) << text.screen;
  EXPECT_NE(text.screen.find("Summary\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RealTickets, CheckFindingTest, testing::ValuesIn(finding_cases),
                         [](const testing::TestParamInfo<finding_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- details of the JSON ---------------------------------------------------

TEST(CheckJson, TicketTextIsCp437AndBytesAreLatin1) {
  run_dir dir;
  dir.put("sample.txt", sample_archive);
  dir.put("SAMPLE.TIC", replaced(clean_sample_ticket(), "Desc Sample", "Desc \xB0\x81 Sample"));
  run_result result = run_check(dir, {"--json"});
  check_output output;
  ASSERT_TRUE(parse_output(result.screen, output));
  ASSERT_EQ(output.tickets.size(), 1u);
  const json& line = output.tickets[0]["lines"].array().at(0);
  EXPECT_NE(line["text"].text().find("\u2591\u00FC Sample"), std::string::npos);
  std::string bytes = latin1_bytes(line["bytes"].text());
  EXPECT_EQ(bytes.substr(33, 9), "\xB0\x81 Sample");
  EXPECT_EQ(output.tickets[0]["archive"]["found"].text(), "sample.txt");
  EXPECT_EQ(output.tickets[0]["archive"]["size"].number(), 22);
  EXPECT_EQ(output.tickets[0]["file_line"].number(), 2);
}

TEST(CheckJson, NoCrcSkipsTheArchiveCheck) {
  run_dir dir;
  dir.put("SAMPLE.TIC", with_cr(fixture("binkterm-sample.tic")));
  dir.put("sample.txt", sample_archive);  // right size, other CRC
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
  EXPECT_EQ(result.errors.find("Usage: kestrel-check") != std::string::npos, c.usage_on_error)
      << result.errors;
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
  run_result result = run_check(dir, {});
  ::chmod(dir.work().c_str(), 0700);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.errors, "");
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
  dir.put("PCBDIR", "old listing\r\n\x1A");
  std::map<std::string, std::string> before = snapshot(dir);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--json"}, {"--no-crc"}})
    run_check(dir, arguments);
  EXPECT_EQ(snapshot(dir), before);
}

}  // namespace

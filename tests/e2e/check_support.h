// Running kestrel-check end to end and reading back what it wrote: its
// JSON, the PCBDIR beside it, the copies --prepare makes; the fixtures and
// the generated tickets the kestrel-check tests share.
#pragma once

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
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_state.h"
#include "e2e_support.h"

// Runs a child in cwd, standard input from /dev/null, its outputs kept in
// capture; in the child, start runs last and execs the program.
template <typename Start>
inline run_result run_child(const std::string& cwd, const std::string& capture, Start start) {
  std::string out_path = capture + "/child-stdout", err_path = capture + "/child-stderr";
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    start();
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

// execv of program with arguments after its name.
inline void exec_program(const std::string& program, std::vector<std::string> arguments) {
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

// Runs kestrel-check with the given arguments; the current directory is the
// run's work directory unless from_root, then the scratch root.
inline run_result run_check(const run_dir& dir, std::vector<std::string> arguments,
                            bool from_root = false) {
  std::string root = dir.beside("");
  root.pop_back();
  return run_child(from_root ? root : dir.work(), root,
                   [&] { exec_program(KESTREL_CHECK_BINARY, arguments); });
}

// The JSON kestrel-check writes, read by a parser that holds to RFC 8259:
// a stray byte, a bad escape or invalid UTF-8 fails the read.
using json = nlohmann::json;
using json_array = json::array_t;

// The JSON output: the tickets and the summary.
struct check_output {
  std::vector<json> tickets;
  json summary;
};

// --json: one document, {"tickets":[...],"summary":{...}}, ended by a newline.
inline testing::AssertionResult parse_output(const std::string& screen, check_output& output) {
  if (screen.empty() || screen.back() != '\n') return testing::AssertionFailure() << "not ended";
  json document = json::parse(screen, nullptr, false);
  if (document.is_discarded())
    return testing::AssertionFailure() << "not one JSON document: " << screen;
  if (!document.is_object() || document.size() != 2 || !document.contains("tickets") ||
      !document.contains("summary"))
    return testing::AssertionFailure() << "not an object of tickets and summary: " << screen;
  output.tickets = document.at("tickets").get<std::vector<json>>();
  output.summary = document.at("summary");
  for (const json& ticket : output.tickets)
    if (ticket.at("type").get<std::string>() != "ticket")
      return testing::AssertionFailure() << "not a ticket";
  if (output.summary.at("type").get<std::string>() != "summary")
    return testing::AssertionFailure() << "summary";
  return testing::AssertionSuccess();
}

// A UTF-8 string of code points below 100h back to its bytes (the "bytes"
// form of a listing line).
inline std::string latin1_bytes(const std::string& utf8) {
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

inline std::vector<std::string> predicted_lines(const check_output& output) {
  std::vector<std::string> lines;
  for (const json& ticket : output.tickets)
    for (const json& line : ticket.at("lines").get_ref<const json_array&>())
      lines.push_back(latin1_bytes(line.at("bytes").get<std::string>()));
  return lines;
}

// PCBDIR read back as listing lines: CR LF separated, the last one ended by
// CR and Ctrl-Z, TABs
// (only ever made by the compression) expanded to blanks, trailing blanks
// dropped.
inline std::vector<std::string> listing_lines(const std::string& pcbdir) {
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

inline std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

inline std::string fixture(const std::string& name) {
  std::string bytes;
  EXPECT_TRUE(read_fixture(name, bytes));
  return bytes;
}

// LF line ends made CR LF, as a ticket that kept its CRs.
inline std::string with_cr(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += bytes[i];
  }
  return out;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// CRC-32 (the zlib polynomial), bit by bit: the test's own reckoning.
inline std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string hex8(std::uint32_t value) {
  char piece[16];
  std::snprintf(piece, sizeof piece, "%08X", value);
  return piece;
}

// binkterm-sample.tic with its CRs, and an archive that matches its Size and a
// Crc line rewritten to that archive's CRC: a ticket without findings.
inline constexpr char sample_archive[] = "Sample archive, 22 b.\n";

inline std::string clean_sample_ticket() {
  std::string ticket = with_cr(fixture("binkterm-sample.tic"));
  return replaced(ticket, "Crc FAC32822", "Crc " + hex8(crc32_of(sample_archive)));
}

// A listing line as the listing file holds it: trailing blanks dropped; then,
// when the text holds no quote and is longer than 8 characters, each group of
// 8 at a tab stop that still leaves more text after it and whose last two
// characters are blanks is put up to its last non-blank, then a TAB; the rest
// as it stands.
inline std::string as_written(const std::string& line) {
  std::string text = trimmed(line);
  if (text.size() <= 8 || text.find_first_of("'\"") != std::string::npos) return text;
  std::string out;
  std::size_t at = 0;
  for (; text.size() - at > 8; at += 8) {
    std::string group = text.substr(at, 8);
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
inline std::string listing_file_of(const std::vector<std::string>& lines) {
  std::string bytes;
  for (std::size_t i = 0; i < lines.size(); ++i)
    bytes += (i == 0 ? "" : "\n") + as_written(lines[i]) + "\r";
  return bytes + "\x1a";
}

// kestrel-check agrees with kestrel: its predicted lines, written by the rule
// above, are PCBDIR's bytes as kestrel writes them.
inline void expect_prediction_matches_listing(const run_dir& dir) {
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
  for (const std::string& line : expected) EXPECT_EQ(line.size(), 79u);
  if (output.tickets.empty()) {
    EXPECT_TRUE(expected.empty());
    EXPECT_FALSE(dir.exists("PCBDIR")) << "a run without tickets wrote PCBDIR";
  } else {
    EXPECT_TRUE(same_bytes(listing_file_of(expected), dir.get("PCBDIR")));
  }
  EXPECT_EQ(output.summary.at("tickets").get<double>(), static_cast<double>(output.tickets.size()));
  EXPECT_EQ(output.summary.at("lines").get<double>(), static_cast<double>(expected.size()));
}

// A ticket of random make: keywords in either case, lines between File and
// Desc, CR LF or LF alone, long and short descriptions, trailing text.
inline std::string random_ticket(std::mt19937& random, const std::vector<std::string>& archives) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const char* const fillers[] = {"Area FILES", "From 1:2/3",   "Replaces OLD.ZIP", "Size 12",
                                        "LDesc more", "Crc 00000000", "desc lower case",  ""};
  static const char* const words[] = {
      "alpha",   "be",       "gamma-ray", "d",     "epsilon",   "zeta", "a-very-long-word-of-text",
      "\x1b[1m", "\xB0\xB1", "x",         "Bob's", "\"quoted\""};
  std::vector<std::string> lines;
  for (int i = pick(3); i > 0; --i) lines.push_back(fillers[pick(8)]);
  std::string name = archives[static_cast<std::size_t>(pick(static_cast<int>(archives.size())))];
  static const char* const file_forms[] = {"File ", "File ", "File ", "FILE ", " File ", "File\t"};
  std::string file_line = file_forms[pick(6)] + name;
  if (pick(4) == 0) file_line += " 12345";
  lines.push_back(file_line);
  if (pick(3) == 0) lines.push_back(fillers[pick(8)]);
  std::string desc = pick(5) == 0 ? "DESC " : "Desc ";
  for (int n = pick(18); n > 0; --n) desc += std::string(words[pick(12)]) + (pick(6) ? " " : "  ");
  if (pick(5) > 0) lines.push_back(desc);
  for (int i = pick(3); i > 0; --i) lines.push_back(fillers[pick(8)]);
  std::string end = pick(5) == 0 ? "\n" : "\r\n";
  std::string bytes;
  for (const std::string& line : lines) bytes += line + end;
  return bytes;
}

using file_list = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// COUNT tickets PREFIX<n>.TIC, each naming its archive PREFIX<n>.ZIP beside it.
inline void put_tickets(const run_dir& inbound, const std::string& prefix, int count,
                        const std::string& description) {
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    inbound.put(prefix + n + ".TIC",
                "Area X\nFile " + prefix + n + ".ZIP\nDesc " + description + " " + n + "\n");
    inbound.put(prefix + n + ".ZIP", "archive " + n);
  }
}

// Names, kinds, bytes and last-write times under path; links are not followed.
inline std::map<std::string, std::string> tree_of(const std::string& path) {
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
      ssize_t n = ::readlink(at.c_str(), target, sizeof target);
      content = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    files[name] = content + "|" + std::to_string(s.st_mtim.tv_sec) + "." +
                  std::to_string(s.st_mtim.tv_nsec) + "|" + std::to_string(s.st_mode);
  }
  ::closedir(d);
  return files;
}

inline bool exists_at(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0;
}

// Entries beside OUT whose names a copy in the making could have: there
// must be none once a run has ended.
inline std::vector<std::string> hidden_beside(const std::string& out) {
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
inline run_result run_prepare(const run_dir& inbound, const std::string& out, check_output* output,
                              std::vector<std::string> more = {}) {
  std::vector<std::string> arguments{"--json", "--prepare", out};
  arguments.insert(arguments.end(), more.begin(), more.end());
  run_result result = run_check(inbound, arguments);
  if (output != nullptr && result.exit_status != 2) {
    EXPECT_TRUE(parse_output(result.screen, *output)) << result.screen;
  }
  return result;
}

// kestrel run in dir without a keyboard; PCBDIR read back.
inline std::vector<std::string> listing_of(const run_dir& dir) {
  run_options quiet;
  quiet.stdin_dev_null = true;
  quiet.keyboard = "\n";
  run_kestrel(dir, quiet);
  return listing_lines(dir.get("PCBDIR"));
}

inline std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A small tmpfs mounted for one test; unmounted at the end.
class small_tmpfs {
 public:
  small_tmpfs(const std::string& path, const char* size) : path_(path) {
    ::mkdir(path.c_str(), 0777);
    mounted_ =
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~small_tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Starts kestrel-check --no-crc --prepare out in the inbound, its outputs
// to /dev/null; the caller waits for it.
inline pid_t start_preparation(const run_dir& inbound, const std::string& out) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(inbound.work().c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // A test started in the background of a shell has SIGINT ignored; the
    // run gets it with its default action, as from a terminal.
    ::signal(SIGINT, SIG_DFL);
    ::execl(KESTREL_CHECK_BINARY, KESTREL_CHECK_BINARY, "--no-crc", "--prepare", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// Running the built kestrel in a scratch directory and comparing bytes.
//
// Each run happens in <scratch>/work; the keyboard input and the captured
// standard output and error live beside work/, so the directory search never
// sees them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "child_state.h"
#include "kestrel_version.h"
#include "scratch_dir.h"

struct run_result {
  std::string screen, errors;
  int exit_status;         // 128 + N when killed by signal N
  long peak_rss_kib = 0;   // the run's largest resident set, from wait4
  bool timed_out = false;  // killed after run_options::time_limit_seconds
};

// The scratch directory of one end-to-end run; files are put into work/.
class run_dir {
 public:
  run_dir() { ::mkdir(root_.at("work").c_str(), 0777); }
  std::string work() const { return root_.at("work"); }
  std::string at(std::string_view name) const { return work() + "/" + std::string(name); }
  std::string beside(std::string_view name) const { return root_.at(name); }
  void put(std::string_view name, std::string_view bytes) const {
    root_.put("work/" + std::string(name), bytes);
  }
  std::string get(std::string_view name) const { return root_.get("work/" + std::string(name)); }
  bool exists(std::string_view name) const { return root_.exists("work/" + std::string(name)); }
  // The dot-names in work/: hidden listings a run left behind.
  std::vector<std::string> hidden_names() const {
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(work().c_str())) {
      while (struct dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name[0] == '.' && name != "." && name != "..") names.push_back(name);
      }
      ::closedir(directory);
    }
    return names;
  }
  void set_time(std::string_view name, int year, int month, int day, int hour = 12, int minute = 0,
                int second = 0) const {
    root_.set_time("work/" + std::string(name), year, month, day, hour, minute, second);
  }

 private:
  scratch_dir root_;
};

struct run_options {
  std::string_view keyboard{};             // bytes of redirected standard input
  bool stdin_dev_null = false;             // standard input from /dev/null instead
  std::vector<std::string> arguments{};    // after the program name
  std::vector<std::string> environment{};  // replaces the environment when not empty
  bool clear_environment = false;
  int time_limit_seconds = 0;                 // > 0: killed (SIGKILL) when it runs longer
  std::string program{};                      // empty: kestrel_under_test()
  std::vector<std::string> command_prefix{};  // run as prefix... KESTREL_BINARY (e.g. strace)
  uid_t run_as = 0;  // > 0: this user and group id, taken once in the work directory
};

inline std::string slurp(const std::string& path) {
  std::string bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
  std::fclose(in);
  return bytes;
}

// A real ticket or listing from tests/fixtures/real (KESTREL_FIXTURES), read
// inside a test body: a missing or empty file fails that test and names it.
inline testing::AssertionResult read_fixture(const std::string& name, std::string& bytes) {
  std::string path = std::string(KESTREL_FIXTURES) + "/" + name;
  bytes = slurp(path);
  if (bytes.empty()) return testing::AssertionFailure() << "missing fixture " << path;
  return testing::AssertionSuccess();
}

// The program run_kestrel starts: kestrel, or the one KESTREL_UNDER_TEST
// names (its plain twin).
inline std::string kestrel_under_test() {
  const char* named = std::getenv("KESTREL_UNDER_TEST");
  return named != nullptr && *named != '\0' ? named : KESTREL_BINARY;
}

inline run_result run_kestrel(const run_dir& dir, const run_options& options = {}) {
  std::string input_path = dir.beside("keyboard");
  {
    FILE* out = std::fopen(input_path.c_str(), "wb");
    if (out != nullptr) {
      // An empty keyboard has no data pointer, which fwrite must not get.
      if (!options.keyboard.empty())
        std::fwrite(options.keyboard.data(), 1, options.keyboard.size(), out);
      std::fclose(out);
    }
  }
  std::string out_path = dir.beside("stdout"), err_path = dir.beside("stderr");
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.work().c_str()) != 0) ::_exit(127);
    int in = ::open(options.stdin_dev_null ? "/dev/null" : input_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> args = options.command_prefix;
    args.push_back(options.program.empty() ? kestrel_under_test() : options.program);
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = options.environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** environment =
        options.clear_environment || !options.environment.empty() ? envp.data() : environ;
    if (options.run_as > 0) {
      // The program is opened before the user changes: the build tree may
      // sit where that user cannot go (under /root, say).
      int program = ::open(argv[0], O_RDONLY | O_CLOEXEC);
      if (program < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(options.run_as) != 0 ||
          ::setuid(options.run_as) != 0)
        ::_exit(126);
      ::fexecve(program, argv.data(), environment);
    } else {
      ::execve(argv[0], argv.data(), environment);
    }
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  bool timed_out = false;
  if (options.time_limit_seconds > 0) {
    if (!ended_within(child, std::chrono::seconds(options.time_limit_seconds), status, &usage)) {
      timed_out = true;
      ::kill(child, SIGKILL);
      while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
  } else {
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  run_result result;
  result.peak_rss_kib = usage.ru_maxrss;
  result.timed_out = timed_out;
  result.screen = slurp(out_path);
  result.errors = slurp(err_path);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

inline std::string hex_row(std::string_view bytes, std::size_t from) {
  std::string row;
  char piece[4];
  for (std::size_t i = from; i < bytes.size() && i < from + 16; ++i) {
    std::snprintf(piece, sizeof piece, "%02X ", static_cast<unsigned char>(bytes[i]));
    row += piece;
  }
  return row;
}

// Equal bytes, or the first differing offset with 16 bytes of hex from each side.
inline testing::AssertionResult same_bytes(std::string_view expected, std::string_view actual) {
  if (expected == actual) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return testing::AssertionFailure()
         << "first difference at byte " << at << " (expected " << expected.size() << " bytes, got "
         << actual.size() << ")\n  expected: " << hex_row(expected, at)
         << "\n  actual:   " << hex_row(actual, at);
}

// A listing record of 79 characters laid out by hand from its columns: name
// (13), a blank, size right-aligned (7), two blanks, date (8), two blanks,
// description, blanks to the end.
inline std::string listing_record(std::string_view name, std::string_view size,
                                  std::string_view date, std::string_view description) {
  std::string line(name);
  line.resize(13, ' ');
  line += ' ';
  line += std::string(7 - size.size(), ' ') + std::string(size);
  line += "  ";
  line += date;
  line += "  ";
  line += description;
  line.resize(79, ' ');
  return line;
}

// The closing banner as the console shows it.
constexpr std::string_view banner_lines =
    " \r\nKESTREL .TIC to PCBDIR listing converter\r\nVersion " KESTREL_VERSION "\r\n \r\n";

// What the console shows for a ticket without an archive name.
constexpr std::string_view not_found_message =
    " \r\nArchive file name not found in .TIC file.\r\n \r\n";

// The count line, its number of at least four digits, and the banner.
inline std::string count_and_banner(int count) {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", count);
  return " \r\n" + std::string(number) + " .TIC files processed.\r\n" + std::string(banner_lines);
}

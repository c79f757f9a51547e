// kestrel-check [--json | --json-lines] [--no-crc] [--prepare OUT [--code-page N]]
// [--files-bbs FORM] [DIRECTORY]: explains every entry that kestrel would list
// in DIRECTORY (default: the current one) and verifies the directory, without
// creating or changing any file. With --prepare it first makes OUT a prepared
// copy of DIRECTORY and explains the listing kestrel will write there. With
// --files-bbs alone it writes the entries as a FILES.BBS list instead.

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "code_page.h"
#include "crc_workers.h"
#include "diagnose.h"
#include "directory_cache.h"
#include "files_bbs.h"
#include "held_tickets.h"
#include "host_calls.h"
#include "kestrel_version.h"
#include "night_plan.h"
#include "report.h"
#include "start_run.h"
#include "text_quote.h"
#include "walk.h"

namespace {

constexpr int exit_clean = 0;
constexpr int exit_findings = 1;
constexpr int exit_trouble = 2;
constexpr int standard_output = 1;

constexpr char usage[] =
    "Usage: kestrel-check [--json | --json-lines | --quiet] [--no-crc]\n"
    "                     [--prepare OUT [--code-page N]] [--files-bbs FORM] [DIRECTORY]\n";
constexpr char help[] =
    "Explains, ticket by ticket, the PCBDIR listing that kestrel would write in\n"
    "DIRECTORY (default: the current directory), and verifies the directory.\n"
    "It only reads: no file is created or changed, PCBDIR included, except\n"
    "the copy that --prepare makes.\n"
    "\n"
    "  --json        one JSON document: the tickets and the summary\n"
    "  --json-lines  JSON Lines: one object per ticket, then the summary\n"
    "  --quiet       the text report without the tickets' entry lines: only the\n"
    "                findings, each under its ticket's name, and the summary\n"
    "  --no-crc      do not read the archives to check their CRC-32\n"
    "  --prepare OUT make OUT a copy of DIRECTORY whose tickets kestrel reads as\n"
    "                their senders meant (File, then Desc, CR LF), the archives\n"
    "                linked (renamed ones found by Size and Crc, one ticket per\n"
    "                archive); then explain the listing of OUT. OUT is new, empty,\n"
    "                or an earlier copy, which is replaced whole in one step with\n"
    "                its PCBDIR kept until kestrel writes the new one. DIRECTORY\n"
    "                itself is not changed.\n"
    "  --code-page N with --prepare: convert UTF-8 Desc texts into code page N\n"
    "                (437, 850, 866, ...); a character it lacks becomes ?\n"
    "  --files-bbs FORM\n"
    "                the entries kestrel lists, as a FILES.BBS for other BBS\n"
    "                software (FORM: pipe, indent or counter): alone to standard\n"
    "                output, or with --prepare as OUT/FILES.BBS\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 no findings, 1 findings, 2 usage or directory read error.\n"
    "With --prepare: 0 the copy is ready, 2 it failed (and OUT is as it was).\n"
    "With --files-bbs alone: 0 the list is written, 2 it is not.\n"
    "\n"
    "Nightly, from cron (then kestrel ends with status 18):\n"
    "  kestrel-check --quiet --prepare OUT INBOUND && cd OUT && kestrel </dev/null >>LOG 2>&1\n";

// A report that did not reach its reader says so, unless the reader went
// away on purpose (kestrel-check | head): then the end is quiet.
bool report_failed(int error) {
  if (error == 0 || error == EPIPE) return error != 0;
  std::fprintf(stderr, "kestrel-check: cannot write the report: %s\n", std::strerror(error));
  return true;
}

// The short texts of --help and --version, checked the same way.
int finish_standard_output() {
  if (std::fflush(stdout) == 0) return exit_clean;
  if (errno != EPIPE)
    std::fprintf(stderr, "kestrel-check: cannot write the report: %s\n", std::strerror(errno));
  return exit_trouble;
}

// The directory explained, as a message names it.
std::string directory_shown(const char* directory) {
  if (directory == nullptr) return "the current directory";
  return "the directory " + printable_bytes(directory);
}

int usage_error(const char* what, const char* argument) {
  std::fprintf(stderr, "kestrel-check: %s '%s'\n%s", what, argument, usage);
  return exit_trouble;
}

int enter(const char* directory) {
  if (directory == nullptr || change_directory(directory) == 0) return exit_clean;
  std::fprintf(stderr, "kestrel-check: cannot enter %s: %s\n", directory, std::strerror(errno));
  return exit_trouble;
}

// --files-bbs without --prepare: the list alone, to standard output.
int write_list(files_bbs_form form, const char* directory) {
  if (enter(directory) != exit_clean) return exit_trouble;
  files_bbs_outcome outcome = write_files_bbs(form, standard_output);
  if (outcome.read_error) {
    int error = outcome.search_errno != 0 ? outcome.search_errno : EIO;
    std::fprintf(stderr, "kestrel-check: cannot read %s: %s\n", directory_shown(directory).c_str(),
                 std::strerror(error));
    return exit_trouble;
  }
  if (outcome.write_error == 0) return exit_clean;
  if (outcome.write_error != EPIPE)
    std::fprintf(stderr, "kestrel-check: cannot write the list: %s\n",
                 std::strerror(outcome.write_error));
  return exit_trouble;
}

enum option_code {
  option_json = 256,
  option_json_lines,
  option_no_crc,
  option_quiet,
  option_prepare,
  option_code_page,
  option_files_bbs,
  option_help,
  option_version
};

// The long options; --help prints them and the completion reads them there.
constexpr option long_options[] = {{"json", no_argument, nullptr, option_json},
                                   {"json-lines", no_argument, nullptr, option_json_lines},
                                   {"no-crc", no_argument, nullptr, option_no_crc},
                                   {"quiet", no_argument, nullptr, option_quiet},
                                   {"prepare", required_argument, nullptr, option_prepare},
                                   {"code-page", required_argument, nullptr, option_code_page},
                                   {"files-bbs", required_argument, nullptr, option_files_bbs},
                                   {"help", no_argument, nullptr, option_help},
                                   {"version", no_argument, nullptr, option_version},
                                   {nullptr, 0, nullptr, 0}};

// A long option getopt_long refused: more than one option begins with what
// was typed, or none does.
const char* refusal(const char* word) {
  std::string_view typed = std::string_view(word).substr(2);
  typed = typed.substr(0, typed.find('='));
  int matches = 0;
  for (const option* known = long_options; known->name != nullptr; ++known)
    if (std::string_view(known->name).starts_with(typed)) ++matches;
  return matches > 1 ? "ambiguous option" : "unknown option";
}

// The arguments into options and the one directory; returns -1 to go on, or
// the exit status the run ends with (usage errors, --help, --version).
int read_arguments(int argc, char** argv, check_options& options, const char*& directory) {
  opterr = 0;
  auto operand = [&](const char* argument) {
    if (directory != nullptr) return usage_error("more than one directory:", argument);
    directory = argument;
    return -1;
  };
  // "-" first: operands come back in order, wherever they stand, as 1; ":"
  // reports a missing value apart from an unknown option.
  for (int code; (code = getopt_long(argc, argv, "-:", long_options, nullptr)) != -1;) {
    switch (code) {
      case 1:
        if (int status = operand(optarg); status >= 0) return status;
        break;
      case option_json:
        options.json = true;
        options.json_lines = false;
        break;
      case option_json_lines:
        options.json = true;
        options.json_lines = true;
        break;
      case option_no_crc:
        options.crc = false;
        break;
      case option_quiet:
        options.quiet = true;
        break;
      case option_prepare:
        if (options.prepare != nullptr) return usage_error("more than one", "--prepare");
        if (*optarg == '\0' && optarg != argv[optind - 1])
          return usage_error("missing directory after", argv[optind - 1]);
        options.prepare = optarg;
        break;
      case option_code_page:
        if (options.code_page != nullptr) return usage_error("more than one", "--code-page");
        options.code_page = optarg;
        break;
      case option_files_bbs:
        if (options.files_bbs != nullptr) return usage_error("more than one", "--files-bbs");
        options.files_bbs = optarg;
        break;
      case option_help:
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return finish_standard_output();
      case option_version:
        std::fputs("kestrel-check " KESTREL_VERSION "\n", stdout);
        return finish_standard_output();
      case ':':
        return usage_error(optopt == option_prepare     ? "missing directory after"
                           : optopt == option_files_bbs ? "missing form after"
                                                        : "missing code page after",
                           argv[optind - 1]);
      default:
        // A short option (there are none) is named alone, as typed in a group.
        if (optopt != 0 && optopt < option_json) {
          const char word[] = {'-', static_cast<char>(optopt), '\0'};
          return usage_error("unknown option", word);
        }
        // A known option given a value it does not take.
        if (optopt != 0) return usage_error("unknown option", argv[optind - 1]);
        return usage_error(refusal(argv[optind - 1]), argv[optind - 1]);
    }
  }
  // After "--" every word is an operand, one that begins with '-' too.
  for (int i = optind; i < argc; ++i)
    if (int status = operand(argv[i]); status >= 0) return status;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every large block is mapped on its own and given back when freed: the
  // preparation's lists of the inbound are freed before the report builds
  // its own, and the C library's sliding threshold would otherwise keep
  // their pages in the heap.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // No file of the run may take a closed standard descriptor's number: the
  // report would go into it. A write to a closed output still fails.
  open_standard_descriptors(O_RDONLY);
  // A reader that goes away makes a write of the report fail, which is
  // said (or, for a pipe, ends the report quietly): the exit status still
  // tells whether a prepared copy is ready.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)host().sigaction(SIGPIPE, &ignore, nullptr);
  // A file-size limit then refuses a write with EFBIG instead of ending the
  // run: the report's and the held tickets' unnamed files go on in memory,
  // and a file of the copy that cannot be written fails the night cleanly.
  (void)host().sigaction(SIGXFSZ, &ignore, nullptr);
  check_options options;
  const char* directory = nullptr;
  if (int status = read_arguments(argc, argv, options, directory); status >= 0) return status;
  code_page page;
  if (options.code_page != nullptr) {
    if (options.prepare == nullptr) return usage_error("--prepare is needed with", "--code-page");
    if (!page.load(options.code_page)) return usage_error("unknown code page", options.code_page);
  }
  std::optional<files_bbs_form> form;
  if (options.files_bbs != nullptr) {
    form = files_bbs_form_named(options.files_bbs);
    if (!form) return usage_error("unknown form", options.files_bbs);
    // Without --prepare the list is all that goes to standard output.
    if (options.prepare == nullptr && options.json)
      return usage_error("the list goes alone to standard output, not with",
                         options.json_lines ? "--json-lines" : "--json");
    if (options.prepare == nullptr) return write_list(*form, directory);
  }
  // The directory search works on the current directory, as in kestrel; a
  // preparation ends in OUT, whose listing is then explained.
  preparation prepared;
  if (options.crc) start_crc_workers();
  if (options.prepare != nullptr) {
    if (!prepare_directory(options.prepare, directory,
                           options.code_page != nullptr ? &page : nullptr, form ? &*form : nullptr,
                           prepared))
      return exit_trouble;
  } else if (enter(directory) != exit_clean) {
    return exit_trouble;
  }
  // The report over OUT takes the tickets as they were written.
  join_crc_reading_ahead();
  std::optional<reading_held_tickets> held;
  if (prepared.held) held.emplace(*prepared.held);
  options.read_ahead = !held;
  check_report report = walk_directory(options);
  crc_table crcs = finish_crc_workers();
  // A prepared copy is ready whatever became of its report.
  int unreadable = options.prepare != nullptr ? exit_clean : exit_trouble;
  std::string shown =
      options.prepare != nullptr ? printable_bytes(options.prepare) : directory_shown(directory);
  if (report.read_error) {
    int error = report.search_errno != 0 ? report.search_errno : EIO;
    std::fprintf(stderr, "kestrel-check: cannot read %s: %s\n", shown.c_str(),
                 std::strerror(error));
    return unreadable;
  }
  if (options.prepare != nullptr) report.prepared = &prepared;
  diagnose(report, std::move(crcs));
  held.reset();
  if (report.directory_errno != 0) {
    std::fprintf(stderr, "kestrel-check: cannot read %s: %s\n", shown.c_str(),
                 std::strerror(report.directory_errno));
    return unreadable;
  }
  int report_error = options.json ? print_json_report(report, options.json_lines)
                                  : print_text_report(report, options.quiet);
  // A report that did not reach its reader says so. A prepared copy is
  // ready for kestrel whatever the findings (and whatever became of the
  // report), so that "kestrel-check --prepare OUT && cd OUT && kestrel" goes
  // on to the listing.
  bool report_lost = report_failed(report_error);
  if (options.prepare != nullptr) return exit_clean;
  if (report_lost) return exit_trouble;
  return finding_count(report) == 0 ? exit_clean : exit_findings;
}

// kestrel-check [--json | --json-lines] [--no-crc] [--prepare OUT [--code-page N]]
// [--files-bbs FORM] [DIRECTORY]: explains every entry that kestrel would list
// in DIRECTORY (default: the current one) and verifies the directory, without
// creating or changing any file. With --prepare it first makes OUT a prepared
// copy of DIRECTORY and explains the listing kestrel will write there. With
// --files-bbs alone it writes the entries as a FILES.BBS list instead.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "check.h"
#include "files_bbs.h"
#include "host_calls.h"
#include "kestrel_version.h"

namespace {

constexpr int exit_clean = 0;
constexpr int exit_findings = 1;
constexpr int exit_trouble = 2;
constexpr int standard_output = 1;

constexpr char usage[] =
    "Usage: kestrel-check [--json | --json-lines] [--no-crc] [--prepare OUT [--code-page N]]\n"
    "                     [--files-bbs FORM] [DIRECTORY]\n";
constexpr char help[] =
    "Explains, ticket by ticket, the PCBDIR listing that kestrel would write in\n"
    "DIRECTORY (default: the current directory), and verifies the directory.\n"
    "It only reads: no file is created or changed, PCBDIR included, except\n"
    "the copy that --prepare makes.\n"
    "\n"
    "  --json        one JSON document: the tickets and the summary\n"
    "  --json-lines  JSON Lines: one object per ticket, then the summary\n"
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
    "\n"
    "Nightly, from cron (then kestrel ends with status 18):\n"
    "  kestrel-check --prepare OUT INBOUND && cd OUT && kestrel </dev/null >>LOG 2>&1\n";

// A report that did not reach its reader says so, unless the reader went
// away on purpose (kestrel-check | head): then the end is quiet.
bool report_failed() {
  int error = report_write_error();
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

int usage_error(const char* what, const char* argument) {
  std::fprintf(stderr, "kestrel-check: %s '%s'\n%s", what, argument, usage);
  return exit_trouble;
}

int enter(const char* directory) {
  if (directory == nullptr || host().chdir(directory) == 0) return exit_clean;
  std::fprintf(stderr, "kestrel-check: cannot enter %s: %s\n", directory, std::strerror(errno));
  return exit_trouble;
}

// --files-bbs without --prepare: the list alone, to standard output.
int write_list(files_bbs_form form, const char* directory) {
  if (enter(directory) != exit_clean) return exit_trouble;
  files_bbs_outcome outcome = write_files_bbs(form, standard_output);
  if (outcome.read_error) {
    std::fprintf(stderr, "kestrel-check: cannot read the directory (search code %d)\n",
                 outcome.search_code);
    return exit_trouble;
  }
  if (outcome.write_error == 0) return exit_clean;
  if (outcome.write_error != EPIPE)
    std::fprintf(stderr, "kestrel-check: cannot write the list: %s\n",
                 std::strerror(outcome.write_error));
  return exit_trouble;
}

}  // namespace

int main(int argc, char** argv) {
  check_options options;
  const char* directory = nullptr;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!options_end && argument[0] == '-' && argument[1] != '\0') {
      if (std::strcmp(argument, "--") == 0) {
        options_end = true;
      } else if (std::strcmp(argument, "--json") == 0) {
        options.json = true;
        options.json_lines = false;
      } else if (std::strcmp(argument, "--json-lines") == 0) {
        options.json = true;
        options.json_lines = true;
      } else if (std::strcmp(argument, "--no-crc") == 0) {
        options.crc = false;
      } else if (std::strncmp(argument, "--prepare=", 10) == 0) {
        if (options.prepare != nullptr) return usage_error("more than one", "--prepare");
        if (argument[10] == '\0') return usage_error("missing directory after", argument);
        options.prepare = argument + 10;
      } else if (std::strcmp(argument, "--prepare") == 0) {
        if (i + 1 == argc) return usage_error("missing directory after", argument);
        if (options.prepare != nullptr) return usage_error("more than one", argument);
        options.prepare = argv[++i];
      } else if (std::strncmp(argument, "--code-page=", 12) == 0) {
        if (options.code_page != nullptr) return usage_error("more than one", "--code-page");
        options.code_page = argument + 12;
      } else if (std::strcmp(argument, "--code-page") == 0) {
        if (i + 1 == argc) return usage_error("missing code page after", argument);
        if (options.code_page != nullptr) return usage_error("more than one", argument);
        options.code_page = argv[++i];
      } else if (std::strncmp(argument, "--files-bbs=", 12) == 0) {
        if (options.files_bbs != nullptr) return usage_error("more than one", "--files-bbs");
        options.files_bbs = argument + 12;
      } else if (std::strcmp(argument, "--files-bbs") == 0) {
        if (i + 1 == argc) return usage_error("missing form after", argument);
        if (options.files_bbs != nullptr) return usage_error("more than one", argument);
        options.files_bbs = argv[++i];
      } else if (std::strcmp(argument, "--help") == 0) {
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return finish_standard_output();
      } else if (std::strcmp(argument, "--version") == 0) {
        std::fputs("kestrel-check " KESTREL_VERSION "\n", stdout);
        return finish_standard_output();
      } else {
        return usage_error("unknown option", argument);
      }
    } else if (directory != nullptr) {
      return usage_error("more than one directory:", argument);
    } else {
      directory = argument;
    }
  }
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
  if (options.prepare != nullptr) {
    if (!prepare_directory(options.prepare, directory,
                           options.code_page != nullptr ? &page : nullptr, form ? &*form : nullptr,
                           prepared))
      return exit_trouble;
  } else if (enter(directory) != exit_clean) {
    return exit_trouble;
  }
  if (options.crc) start_crc_workers();
  check_report report = walk_directory(options.crc);
  const crc_table& crcs = finish_crc_workers();
  if (report.read_error) {
    std::fprintf(stderr, "kestrel-check: cannot read the directory (search code %d)\n",
                 report.search_code);
    return exit_trouble;
  }
  if (options.prepare != nullptr) report.prepared = &prepared;
  diagnose(report, options, crcs);
  if (report.directory_errno != 0) {
    std::fprintf(stderr, "kestrel-check: cannot read the directory: %s\n",
                 std::strerror(report.directory_errno));
    return exit_trouble;
  }
  if (options.json)
    print_json_report(report, options.json_lines);
  else
    print_text_report(report);
  // A report that did not reach its reader says so. A prepared copy is
  // ready for kestrel whatever the findings (and whatever became of the
  // report), so that "kestrel-check --prepare OUT && cd OUT && kestrel" goes
  // on to the listing.
  bool report_lost = report_failed();
  if (options.prepare != nullptr) return exit_clean;
  if (report_lost) return exit_trouble;
  return finding_count(report) == 0 ? exit_clean : exit_findings;
}

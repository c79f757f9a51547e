// kestrel-check --files-bbs end to end: the list holds the entries of the
// PCBDIR kestrel writes in the same directory, name for name and text for
// text, in each form; in a prepared copy it is the list of that copy, and
// kestrel there lists as it does without it.
#include "check_support.h"

namespace {

struct list_entry {
  std::string name, first, rest;
  bool operator==(const list_entry&) const = default;
};

void PrintTo(const list_entry& e, std::ostream* out) {
  *out << '"' << e.name << "\" \"" << e.first << "\" \"" << e.rest << '"';
}

// The entries of PCBDIR's lines (TABs expanded): a continuation line is
// blank up to its "|".
std::vector<list_entry> listing_entries(const std::vector<std::string>& lines) {
  std::vector<list_entry> entries;
  for (const std::string& line : lines) {
    std::string text = line.size() > 33 ? trimmed(line.substr(33)) : "";
    if (line.size() > 31 && line.compare(0, 31, std::string(31, ' ')) == 0 && line[31] == '|') {
      if (!entries.empty()) entries.back().rest = text;
      continue;
    }
    entries.push_back({trimmed(line.substr(0, 13)), text, ""});
  }
  return entries;
}

struct form_layout {
  const char* name;
  std::string continuation_lead;
};

const form_layout layouts[] = {{"pipe", std::string(11, ' ') + "| "},
                               {"indent", std::string(13, ' ')},
                               {"counter", std::string(31, ' ') + "| "}};

// A list read back by its form's own rules; every byte rule of the list is
// checked on the way.
std::vector<list_entry> list_entries(const std::string& bytes, const form_layout& form) {
  std::vector<list_entry> entries;
  EXPECT_EQ(bytes.find_first_of(std::string("\t\x1a\0", 3)), std::string::npos);
  EXPECT_TRUE(bytes.empty() || bytes.ends_with("\r\n"));
  std::size_t from = 0;
  for (std::size_t end; (end = bytes.find("\r\n", from)) != std::string::npos; from = end + 2) {
    std::string line = bytes.substr(from, end - from);
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(trimmed(line), line) << "a trailing blank";
    if (line.starts_with(form.continuation_lead)) {
      EXPECT_FALSE(entries.empty()) << line;
      if (!entries.empty()) entries.back().rest = line.substr(form.continuation_lead.size());
      continue;
    }
    EXPECT_NE(line[0], ' ') << line;
    std::string name = trimmed(line.substr(0, std::string(form.name) == "counter" ? 14 : 13));
    std::size_t text_column = std::max<std::size_t>(13, name.size() + 1);
    if (std::string(form.name) == "counter") {
      EXPECT_EQ(line.substr(14, 3), "[0]") << line;
      text_column = 19;
    }
    entries.push_back({name, line.size() > text_column ? line.substr(text_column) : "", ""});
  }
  EXPECT_EQ(from, bytes.size()) << "the last line has no CR LF";
  return entries;
}

// kestrel's entries in dir, without those a list leaves out (a name column
// that begins with a blank), against each form's list of dir.
void expect_list_matches_listing(const run_dir& dir) {
  std::vector<std::string> lists;
  for (const form_layout& form : layouts) {
    run_result list = run_check(dir, {"--files-bbs", form.name});
    ASSERT_EQ(list.exit_status, 0) << list.errors;
    EXPECT_EQ(list.errors, "");
    lists.push_back(list.screen);
  }
  ASSERT_FALSE(dir.exists("PCBDIR")) << "kestrel-check created PCBDIR";
  std::vector<list_entry> expected = listing_entries(listing_of(dir));
  std::erase_if(expected, [](const list_entry& e) { return e.name.empty() || e.name[0] == ' '; });
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(layouts[i].name);
    EXPECT_EQ(list_entries(lists[i], layouts[i]), expected);
  }
}

TEST(CheckFilesBbs, GeneratedDirectoriesListWhatPcbdirLists) {
  std::mt19937 random(28);
  const std::vector<std::string> archives = {
      "A.ZIP", "b.zip", "LONGNAME.ARJ", "MISSING.ZIP", "TOOLONGNAME12345.ZIP", "ABCDEFGHI.ZIP", ""};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_dir dir;
    dir.put("A.ZIP", "a");
    dir.put("LONGNAME.ARJ", std::string(1234, 'l'));
    int tickets = static_cast<int>(random() % 30);
    for (int i = 0; i < tickets; ++i)
      dir.put("T" + std::to_string(i) + ".TIC", random_ticket(random, archives));
    expect_list_matches_listing(dir);
  }
}

TEST(CheckFilesBbs, RealTicketsListWhatPcbdirLists) {
  run_dir dir;
  for (const char* name : {"binkterm-sample.tic", "binkterm-new_area.tic", "golden-AP200111.tic",
                           "kestrel-replaces.tic", "wwiv-HOBBYNET.tic"}) {
    std::string base = upper_case(std::string(name).substr(std::string(name).find('-') + 1));
    base = base.substr(0, std::min<std::size_t>(base.find('.'), 8));
    dir.put(base + ".TIC", with_cr(fixture(name)));
  }
  dir.put("sample.txt", sample_archive);
  expect_list_matches_listing(dir);
}

TEST(CheckFilesBbs, InboundWithoutTicketsGivesAnEmptyList) {
  run_dir dir;
  dir.put("FOO.ZIP", "no ticket names it");
  run_result list = run_check(dir, {"--files-bbs", "pipe"});
  EXPECT_EQ(list.exit_status, 0) << list.errors;
  EXPECT_EQ(list.screen, "");
  EXPECT_EQ(list.errors, "");
}

TEST(CheckFilesBbs, ListThatCannotBeWrittenExits2) {
  run_dir dir;
  dir.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  std::string root = dir.beside("");
  root.pop_back();
  run_result full = run_child(dir.work(), root, [&] {
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) ::_exit(77);
    ::dup2(fd, 1);
    exec_program(KESTREL_CHECK_BINARY, {"--files-bbs", "indent"});
  });
  if (full.exit_status == 77) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(full.exit_status, 2);
  EXPECT_NE(full.errors.find("No space left on device"), std::string::npos) << full.errors;
}

// The night's list is the list of the copy, its text converted with the
// code page; the inbound's own FILES.BBS is neither copied nor changed;
// findings and the JSON keep to what they were; and kestrel in the copy
// lists the same with the list there or not.
TEST(CheckFilesBbs, PreparedCopyHoldsTheListOfItsListing) {
  run_dir inbound;
  inbound.put("CAFE.TIC",
              "Area X\nFile CAFE.ZIP\nDesc Caf\xc3\xa9 au lait, a long description that "
              "runs onto a second line\n");
  inbound.put("CAFE.ZIP", "cafe");
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  inbound.put("FOO.ZIP", "foo");
  inbound.put("FILES.BBS", "the sysop's own list\r\n");
  std::string out = inbound.beside("listing.d"), plain = inbound.beside("plain.d");
  check_output with_list, without_list;
  run_result night =
      run_prepare(inbound, out, &with_list, {"--code-page", "437", "--files-bbs", "counter"});
  ASSERT_EQ(night.exit_status, 0) << night.errors;
  ASSERT_EQ(run_prepare(inbound, plain, &without_list, {"--code-page", "437"}).exit_status, 0);
  EXPECT_EQ(inbound.get("FILES.BBS"), "the sysop's own list\r\n");
  EXPECT_EQ(slurp(plain + "/FILES.BBS"), "the sysop's own list\r\n");

  std::string list = slurp(out + "/FILES.BBS");
  run_dir copy_view;
  run_result again = run_check(copy_view, {"--files-bbs", "counter", out});
  EXPECT_EQ(again.screen, list);
  EXPECT_NE(list.find("CAFE.ZIP      [0]  Caf\x82 au lait, a long description that runs\r\n"
                      "                               | onto a second line\r\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("FOO.ZIP       [0]  A file\r\n"), std::string::npos) << list;

  // Only the not-copied entry for the inbound's FILES.BBS tells the two
  // reports apart.
  const json& not_copied = with_list.summary["prepared"]["not_copied"];
  EXPECT_TRUE(std::any_of(not_copied.begin(), not_copied.end(), [](const json& e) {
    return e["code"] == "listing" && e["message"].get<std::string>().starts_with("FILES.BBS");
  })) << not_copied;
  // The inbound's FILES.BBS is not linked then; the JSON has no other key.
  const json &prepared = with_list.summary["prepared"],
             &plain_prepared = without_list.summary["prepared"];
  EXPECT_EQ(prepared["linked"].get<int>() + 1, plain_prepared["linked"].get<int>());
  auto keys = [](const json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  };
  EXPECT_EQ(keys(with_list.summary), keys(without_list.summary));
  EXPECT_EQ(keys(prepared), keys(plain_prepared));
  EXPECT_EQ(with_list.summary["by_code"], without_list.summary["by_code"]);
  auto by_name = [](std::vector<json> tickets) {
    std::sort(tickets.begin(), tickets.end(),
              [](const json& a, const json& b) { return a["name"] < b["name"]; });
    return tickets;
  };
  EXPECT_EQ(by_name(with_list.tickets), by_name(without_list.tickets));

  // kestrel in the copy, with the list and after it is removed.
  auto kestrel_in = [&](const std::string& dir) {
    run_result run = run_child(dir, inbound.beside(""), [&] { exec_program(KESTREL_BINARY, {}); });
    return std::make_pair(run.screen, slurp(dir + "/PCBDIR"));
  };
  auto listed = kestrel_in(out);
  EXPECT_NE(listed.first.find("0002 .TIC files processed."), std::string::npos) << listed.first;
  ASSERT_EQ(::unlink((out + "/FILES.BBS").c_str()), 0);
  EXPECT_EQ(kestrel_in(out), listed);
}

}  // namespace

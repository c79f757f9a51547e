// kestrel-check --prepare end to end: the copy that kestrel lists as the
// senders meant, its rules, what it refuses, and that a failed or killed
// preparation leaves nothing half-made.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "check_support.h"

namespace {

// The entries of a listing: name column and description, a continuation
// line's text joined on with a blank.
std::vector<std::pair<std::string, std::string>> entries_of(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& line : lines) {
    std::string text = line.size() > 33 ? line.substr(33) : "";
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
    if (from < bytes.size() && bytes[end] == '\r' && bytes[from] == '\n') ++from;
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    std::size_t word_end = line.find_first_of(" \t", at);
    std::string word =
        line.substr(at, word_end == std::string::npos ? std::string::npos : word_end - at);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t value_at =
        word_end == std::string::npos ? line.size() : line.find_first_not_of(" \t", word_end);
    std::string value = value_at == std::string::npos ? "" : line.substr(value_at);
    if (word == "file" && reading.name.empty()) {
      reading.has_file = true;  // the first File keyword that names a file, or any
      reading.name = value.substr(0, value.find_first_of(" \t"));
    } else if (word == "desc" && !has_desc) {
      has_desc = true, desc = value;
    } else if (word == "ldesc" && !has_ldesc) {
      has_ldesc = true, ldesc = value;
    }
  }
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
  std::sort(names.begin(), names.end());
  return names;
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
    inbound.set_time(ticket, 2001, 2, static_cast<int>(i) + 1);
    readings[i] = read_as_sender(bytes);
    if (!readings[i].has_file) continue;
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
  ASSERT_GT(left_out, 0u) << "the fixtures hold tickets that name one archive";
  std::map<std::string, std::string> before = tree_of(inbound.work());
  check_output output;
  run_result prepare = run_prepare(inbound, out.work(), &output);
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
    EXPECT_NE(original.st_ino, copy.st_ino);
    EXPECT_EQ(copy.st_nlink, 1u);
  }
  for (const sender_reading& reading : expected) {
    struct stat original {
    }, copy{};
    ASSERT_EQ(::stat(inbound.at(reading.name).c_str(), &original), 0);
    ASSERT_EQ(::lstat(out.at(reading.name).c_str(), &copy), 0);
    EXPECT_EQ(original.st_ino, copy.st_ino) << reading.name;
  }
  EXPECT_EQ(output.summary.at("prepared").at("tickets").get<double>(),
            static_cast<double>(names.size() - left_out));
  std::size_t duplicates = 0;
  for (const json& note :
       output.summary.at("prepared").at("not_copied").get_ref<const json_array&>())
    duplicates += note.at("code").get<std::string>() == "duplicate";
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
    for (const json& note :
         output.summary.at("prepared").at("not_copied").get_ref<const json_array&>())
      duplicates += note.at("code").get<std::string>() == "duplicate";
    EXPECT_EQ(output.summary.at("entries").get<double>(),
              static_cast<double>(with_file - duplicates));
    std::set<std::string> archives;
    for (const json& ticket : output.tickets) {
      if (!ticket.at("entry").get<bool>()) continue;
      const json& archive = ticket.at("archive");
      std::string key = archive.at("found").is_null() ? archive.at("lookup").get<std::string>()
                                                      : archive.at("found").get<std::string>();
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
  const std::string right = "File FOO.ZIP\r\nDesc A file\r\n";
  const std::string long_line(100, 'x');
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
  for (const json& change : output.tickets[0].at("prepared").get_ref<const json_array&>()) {
    codes.push_back(change.at("change").get<std::string>());
    EXPECT_FALSE(change.at("message").get<std::string>().empty());
  }
  EXPECT_EQ(codes, c.changes);
  EXPECT_EQ(output.summary.at("prepared").at("changes").get<double>(),
            static_cast<double>(c.changes.size()));
  EXPECT_EQ(output.summary.at("prepared").at("changed").get<double>(),
            c.prepared == c.ticket ? 0 : 1);
  std::vector<std::pair<std::string, std::string>> entries = entries_of(listing_of(out));
  if (c.description.empty()) {
    EXPECT_TRUE(entries.empty());
  } else {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, trimmed(c.prepared.substr(5, c.prepared.find('\r') - 5)));
    EXPECT_EQ(trimmed(entries[0].second), c.description);
  }
  // The readable report says the same, on one line.
  run_dir again;
  run_result text = run_check(inbound, {"--prepare", again.work()});
  std::string line;
  for (const json& change : output.tickets[0].at("prepared").get_ref<const json_array&>())
    line += (line.empty() ? "  prepared: " : "; ") + change.at("message").get<std::string>();
  if (!line.empty()) {
    EXPECT_NE(text.screen.find(line + "\n"), std::string::npos) << text.screen;
  }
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
  EXPECT_EQ(copied, (std::vector<std::string>{".kestrel-prepared", "LINK.ZIP", "T.TIC"}));
  struct stat target {
  }, linked{};
  ASSERT_EQ(::stat(outside.at("SECRET.ZIP").c_str(), &target), 0);
  ASSERT_EQ(::lstat(out.at("LINK.ZIP").c_str(), &linked), 0);
  EXPECT_TRUE(S_ISREG(linked.st_mode));
  EXPECT_EQ(linked.st_ino, target.st_ino);
  std::vector<std::string> codes;
  for (const json& note :
       output.summary.at("prepared").at("not_copied").get_ref<const json_array&>())
    codes.push_back(note.at("code").get<std::string>());
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes,
            (std::vector<std::string>{"listing", "not-a-file", "not-seen", "symbolic-link"}));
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
  EXPECT_EQ(tree_of(out.work()).size(), 1u);
  EXPECT_EQ(out.get("KEEP"), "mine");
  run_result file = run_prepare(inbound, out.at("KEEP"), nullptr);
  EXPECT_EQ(file.exit_status, 2);
  EXPECT_NE(file.errors.find("not a directory"), std::string::npos) << file.errors;
  run_result nowhere = run_prepare(inbound, out.at("no/such/dir"), nullptr);
  EXPECT_EQ(nowhere.exit_status, 2);
  EXPECT_NE(nowhere.errors, "");
  for (const char* argument : {"--prepare", "--prepare="}) {
    run_result missing = run_check(inbound, {argument});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.errors.find("Usage: kestrel-check"), std::string::npos);
  }
  EXPECT_EQ(
      run_check(inbound, {"--prepare=" + out.at("NEW"), "--prepare", out.at("NEW2")}).exit_status,
      2);
  EXPECT_FALSE(out.exists("NEW"));
  EXPECT_EQ(run_check(inbound, {"--prepare=" + out.at("NEW")}).exit_status, 0);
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

TEST(CheckPrepare, OtherFileSystemCopiesAndFullDiskLeavesNothing) {
  run_dir inbound;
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
  EXPECT_EQ(output.summary.at("prepared").at("copied").get<double>(), 2);
  EXPECT_EQ(output.summary.at("prepared").at("linked").get<double>(), 0);
  struct stat original {};
  ::stat(inbound.at("FOO.ZIP").c_str(), &original);
  for (const char* name : {"FOO.ZIP", "LINK.ZIP"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(slurp(fits + "/" + name), inbound.get("FOO.ZIP"));
    struct stat copy {};
    ::lstat((fits + "/" + name).c_str(), &copy);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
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
  EXPECT_EQ(run_prepare(inbound, empty, nullptr).exit_status, 2);
  EXPECT_TRUE(exists_at(empty));
  EXPECT_TRUE(tree_of(empty).empty());
  EXPECT_EQ(tree_of(inbound.work()), before);
}

// An unreadable archive: as root, the preparation runs as nobody, whom the
// kernel refuses a link to root's file, so the archive must be read and the
// night fails whole; the archive's owner links it without reading it.
TEST(CheckPrepare, UnreadableFileLeavesNothing) {
  run_dir inbound;
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
  inbound.put("FOO.ZIP", "foo");
  ::chmod(inbound.at("FOO.ZIP").c_str(), 0);
  ::chmod(inbound.beside("").c_str(), 0777);
  ::chmod(inbound.work().c_str(), 0755);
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
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "--prepare", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (::geteuid() != 0) {
    // The archive is the run's own: it is linked, which needs no read.
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err_path);
    struct stat linked {};
    struct stat original {};
    ASSERT_EQ(0, ::stat((out + "/FOO.ZIP").c_str(), &linked));
    ASSERT_EQ(0, ::stat(inbound.at("FOO.ZIP").c_str(), &original));
    EXPECT_EQ(linked.st_ino, original.st_ino);
    return;
  }
  EXPECT_EQ(WEXITSTATUS(status), 2) << slurp(err_path);
  EXPECT_NE(slurp(err_path).find("cannot read FOO.ZIP"), std::string::npos) << slurp(err_path);
  EXPECT_FALSE(exists_at(out));
}

// SIGTERM while the copy is made: the run ends by the signal, and OUT is
// either gone or complete, never half-made.
TEST(CheckPrepare, SignalDuringPreparationLeavesNoHalfCopy) {
  run_dir inbound;
  constexpr int tickets = 3000;
  put_tickets(inbound, "A", tickets, "d");
  std::string out = inbound.beside("OUT");
  pid_t child = start_preparation(inbound, out);
  // The copy is made under a hidden name beside OUT.
  EXPECT_TRUE(eventually([&] { return !hidden_beside(out).empty() || exists_at(out); }))
      << "the copy was never begun";
  ::kill(child, SIGTERM);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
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
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
}

TEST(CheckPrepare, CodePageMustBeKnownAndGoWithPrepare) {
  run_dir inbound, out;
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc d\r\n");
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

}  // namespace

namespace {

// An ending signal during a preparation while a mailer keeps changing the
// inbound: obeyed within a second, the copy taken back, OUT as it was, and
// the run ends by that signal, so a calling script stops too.
TEST(CheckPrepare, EndingSignalIsObeyedWithinASecondAndEndsTheRun) {
  run_dir inbound;
  constexpr int tickets = 10000;
  put_tickets(inbound, "A", tickets, "d");
  std::string out = inbound.beside("OUT");
  ASSERT_EQ(run_prepare(inbound, out, nullptr).exit_status, 0);
  std::atomic<bool> stop{false};
  // A file arrives under a temporary name and is renamed, every few
  // milliseconds.
  std::thread mailer([&] {
    for (int i = 0; !stop; ++i) {
      std::string name = "N" + std::to_string(i % 20);
      inbound.put(name + ".TMP", "new");
      ::rename(inbound.at(name + ".TMP").c_str(), inbound.at(name + ".ZIP").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    // On a busy machine a run may end before the signal is sent; then
    // another run is signalled.
    int status = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::map<std::string, std::string> before = tree_of(out);
      pid_t child = start_preparation(inbound, out);
      EXPECT_TRUE(eventually([&] { return !hidden_beside(out).empty(); }))
          << "the copy was never begun";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(child, signal_number);
      auto sent = std::chrono::steady_clock::now();
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      EXPECT_LT(seconds, 1.0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), signal_number);
      EXPECT_EQ(tree_of(out), before);
      EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
      break;
    }
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every run ended first";
  }
  stop = true;
  mailer.join();
}

// A preparation whose report cannot reach its reader: SIGPIPE does not end
// it, and the exit status says the copy is ready.
TEST(CheckPrepare, ReaderGoneStillSaysTheCopyIsReady) {
  run_dir inbound;
  for (int i = 0; i < 400; ++i)
    inbound.put("T" + std::to_string(i) + ".TIC", "File A" + std::to_string(i) + ".ZIP\nDesc d\n");
  std::string out = inbound.beside("OUT");
  std::string status_path = inbound.beside("status");
  std::string command = "cd '" + inbound.work() + "' && { '" + KESTREL_CHECK_BINARY +
                        "' --no-crc --prepare '" + out + "' 2>/dev/null; echo $? >'" + status_path +
                        "'; } | head -c 10 >/dev/null";
  ASSERT_NE(-1, std::system(command.c_str()));
  EXPECT_EQ("0\n", slurp(status_path));
  EXPECT_EQ(tree_of(out).size(), 401u);  // the tickets and the marker
}

// Every entry left out for not being an ordinary file is named in the
// report with what it is.
TEST(CheckPrepare, EntriesThatAreNoFilesAreNamed) {
  run_dir inbound;
  inbound.put("T.TIC", "File FOO.ZIP\r\nDesc d\r\n");
  inbound.put("FOO.ZIP", "foo");
  ASSERT_EQ(0, ::mkfifo(inbound.at("FIFO.ZIP").c_str(), 0666));
  ASSERT_EQ(0, ::symlink("/dev/zero", inbound.at("ZERO.ZIP").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/tty", inbound.at("TTY.ZIP").c_str()));
  ASSERT_EQ(0, ::symlink("NOWHERE.ZIP", inbound.at("GONE.ZIP").c_str()));
  ASSERT_EQ(0, ::mkdir(inbound.at("SUB.ZIP").c_str(), 0777));
  run_result run = run_check(inbound, {"--no-crc", "--prepare", inbound.beside("OUT")});
  ASSERT_EQ(run.exit_status, 0) << run.errors;
  for (const char* line : {"  not-a-file: FIFO.ZIP is not copied: it is a FIFO\n",
                           "  symbolic-link: ZERO.ZIP is not copied: it is a symbolic link to a "
                           "device\n",
                           "  symbolic-link: TTY.ZIP is not copied: it is a symbolic link to a "
                           "device\n",
                           "  symbolic-link: GONE.ZIP is not copied: it is a symbolic link to "
                           "nothing\n",
                           "  not-a-file: SUB.ZIP is not copied: it is a directory\n"})
    EXPECT_NE(run.screen.find(line), std::string::npos) << line << run.screen;
}

// Archives of another user cannot be hard-linked by a run that is not
// their owner (fs.protected_hardlinks): they are copied, and the summary
// says how many and why.
TEST(CheckPrepare, RefusedHardLinksAreSaidWithTheirReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  if (slurp("/proc/sys/fs/protected_hardlinks") != "1\n")
    GTEST_SKIP() << "fs.protected_hardlinks is off here";
  run_dir inbound;
  ::chmod(inbound.beside("").c_str(), 0777);
  ::chmod(inbound.work().c_str(), 0755);
  for (int i = 0; i < 3; ++i) {
    inbound.put("T" + std::to_string(i) + ".TIC",
                "File A" + std::to_string(i) + ".ZIP\r\nDesc d\r\n");
    inbound.put("A" + std::to_string(i) + ".ZIP", "root's archive");
  }
  std::string bbs = inbound.beside("bbs");
  ASSERT_EQ(0, ::mkdir(bbs.c_str(), 0755));
  ASSERT_EQ(0, ::chown(bbs.c_str(), 65534, 65534));
  std::string program = inbound.beside("kestrel-check");
  std::ofstream(program, std::ios::binary) << slurp(KESTREL_CHECK_BINARY);
  ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
  std::string root = inbound.beside("");
  root.pop_back();
  run_result run = run_child(inbound.work(), root, [&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    exec_program(program, {"--no-crc", "--prepare", bbs + "/OUT"});
  });
  ASSERT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_NE(run.screen.find("  archives linked             0\n"), std::string::npos) << run.screen;
  // Copied whole or, where the file system can, as a reflink.
  std::size_t copied = run.screen.find("  archives copied             3\n");
  std::size_t cloned = run.screen.find("  archives cloned             3\n");
  EXPECT_TRUE(copied != std::string::npos || cloned != std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("  hard links refused: the archives belong to another user "
                            "(fs.protected_hardlinks)\n"),
            std::string::npos)
      << run.screen;
}

}  // namespace

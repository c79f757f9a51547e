// The nightly line end to end, as cron runs it: OUT replaced whole night
// after night, a failed night leaving it as it was, a killed run's hidden copy
// removed by the next.
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "check_support.h"

namespace {

// Runs a shell line as cron does: no environment at all, in home; its
// outputs are kept in capture.
run_result run_cron_line(const std::string& home, const std::string& line,
                         const std::string& capture) {
  return run_child(home, capture, [&] {
    char* const envp[] = {nullptr};
    ::execle("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr), envp);
  });
}

// The nightly line of the manual page, with the programs named in full.
std::string nightly_line(const std::string& out, const std::string& inbound, const std::string& log,
                         const std::string& options = "") {
  return std::string(KESTREL_CHECK_BINARY) + " " + options + " --prepare " + out + " " + inbound +
         " && cd " + out + " && " + KESTREL_BINARY + " </dev/null >>" + log + " 2>&1";
}

// Both nights with the FILES.BBS list: it and PCBDIR are each seen whole,
// of one night or the other, at every look.
TEST(CheckNightly, TwoNightsIntoOneOutNeverLeaveItWithoutAWholeListing) {
  run_dir inbound;
  std::string home = inbound.beside("");
  home.pop_back();
  std::string out = inbound.beside("listing.d");
  put_tickets(inbound, "A", 1500, "first night");
  std::string log = home + "/kestrel.log";
  run_result first =
      run_cron_line(home, nightly_line(out, inbound.work(), log, "--files-bbs pipe"), home);
  ASSERT_EQ(first.exit_status, 18) << first.errors << first.screen;  // kestrel's normal end
  EXPECT_EQ(first.errors, "");
  std::string first_listing = slurp(out + "/PCBDIR");
  ASSERT_EQ(listing_lines(first_listing).size(), 1500u);
  std::string first_list = slurp(out + "/FILES.BBS");
  ASSERT_EQ(std::count(first_list.begin(), first_list.end(), '\n'), 1500);

  // A BBS reading the listing and the list all through the second night.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, absent{0}, partial{0}, list_absent{0};
  std::set<std::string> seen, seen_lists;
  auto read_whole = [](const std::string& path, std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return true;
  };
  std::thread reader([&] {
    while (!stop.load()) {
      std::string bytes, list;
      if (!read_whole(out + "/PCBDIR", bytes)) {
        ++absent;
      } else {
        if (bytes.empty() || bytes.back() != '\x1A') ++partial;
        seen.insert(bytes);
      }
      if (read_whole(out + "/FILES.BBS", list))
        seen_lists.insert(list);
      else
        ++list_absent;
      ++looks;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  put_tickets(inbound, "B", 40, "second night");
  run_result second =
      run_cron_line(home, nightly_line(out, inbound.work(), log, "--json --files-bbs pipe"), home);
  stop = true;
  reader.join();
  EXPECT_EQ(second.exit_status, 18) << second.errors;
  EXPECT_EQ(second.errors, "");
  std::string second_listing = slurp(out + "/PCBDIR");
  std::string second_list = slurp(out + "/FILES.BBS");
  EXPECT_EQ(absent.load(), 0) << "PCBDIR was absent";
  EXPECT_EQ(partial.load(), 0) << "PCBDIR was seen part-written";
  EXPECT_EQ(list_absent.load(), 0) << "FILES.BBS was absent";
  EXPECT_GT(looks.load(), 5);
  for (const std::string& bytes : seen)
    EXPECT_TRUE(bytes == first_listing || bytes == second_listing) << "a listing of neither night";
  for (const std::string& list : seen_lists)
    EXPECT_TRUE(list == first_list || list == second_list) << "a FILES.BBS of neither night";
  // The second night lists the new tickets, as kestrel-check predicted.
  std::vector<std::string> lines = listing_lines(second_listing);
  EXPECT_EQ(lines.size(), 1540u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("second night") != l.npos; }),
            40);
  check_output output;
  ASSERT_TRUE(parse_output(second.screen, output)) << second.screen;
  EXPECT_TRUE(output.summary.at("prepared").at("replaced").get<bool>());
  std::vector<std::string> predicted = predicted_lines(output);
  for (std::string& line : predicted) line = trimmed(line);
  EXPECT_EQ(predicted, lines);
  // The list holds PCBDIR's entries in PCBDIR's order: the name, then the
  // description from column 14.
  std::string expected_list;
  for (const std::string& line : lines) {
    std::string name = trimmed(line.substr(0, 13));
    expected_list += name + std::string(13 - name.size(), ' ') + line.substr(33) + "\r\n";
  }
  EXPECT_EQ(second_list, expected_list);
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
}

// Runs a copy of a program as nobody (65534) in cwd; the build tree may
// sit where nobody cannot go.
run_result run_as_nobody(const run_dir& dir, const std::string& program,
                         std::vector<std::string> arguments, const std::string& cwd) {
  std::string copy = dir.beside(program.substr(program.rfind('/') + 1));
  if (!exists_at(copy)) {
    std::ofstream(copy, std::ios::binary) << slurp(program);
    ::chmod(copy.c_str(), 0755);
  }
  std::string root = dir.beside("");
  root.pop_back();
  return run_child(cwd, root, [&] {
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
    small_tmpfs disk(inbound.beside("disk"), "512k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string out = inbound.beside("disk/listing.d");
    inbound.put("T.TIC", "File FOO.ZIP\r\nDesc A file\r\n");
    inbound.put("FOO.ZIP", std::string(20000, 'f'));
    ASSERT_EQ(run_prepare(inbound, out, nullptr, {"--files-bbs", "pipe"}).exit_status, 0);
    ASSERT_EQ(run_cron_line(out, std::string(KESTREL_BINARY) + " </dev/null >/dev/null",
                            inbound.beside("disk"))
                  .exit_status,
              18);
    std::map<std::string, std::string> before = tree_of(out);
    ASSERT_EQ(before.count("PCBDIR"), 1u);
    ASSERT_EQ(before.count("FILES.BBS"), 1u);
    inbound.put("BIG.TIC", "File BIG.ZIP\r\nDesc big\r\n");
    inbound.put("BIG.ZIP", std::string(600000, 'b'));
    run_result full = run_prepare(inbound, out, nullptr, {"--files-bbs", "pipe"});
    EXPECT_EQ(full.exit_status, 2);
    EXPECT_NE(full.errors.find("No space left"), std::string::npos) << full.errors;
    EXPECT_NE(full.errors.find("listing.d left as it was"), std::string::npos) << full.errors;
    EXPECT_EQ(tree_of(out), before);
    EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("an archive the run cannot read");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    run_dir inbound;
    ::chmod(inbound.beside("").c_str(), 0777);
    ::chmod(inbound.work().c_str(), 0755);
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
  put_tickets(inbound, "K", 4000, "killed night");
  pid_t child = start_preparation(inbound, out);
  // Stopped as soon as its copy is marked, then killed.
  bool marked = false, ended = false;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (!marked && !ended && std::chrono::steady_clock::now() < give_up) {
    marked = exists_at(hidden + "/.kestrel-prepared");
    ended = !marked && ::waitpid(child, &status, WNOHANG) == child;
  }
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
  ASSERT_TRUE(exists_at(hidden + "/.kestrel-prepared"));
  run_result next = run_prepare(inbound, out, nullptr, {"--no-crc"});
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_NE(next.errors.find("removed " + hidden + ", left by a run that was stopped ("),
            std::string::npos)
      << next.errors;
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
  EXPECT_TRUE(exists_at(out + "/K3999.TIC"));
  // Known by its hidden name alone: a copy whose marker went before the
  // rest (a removal cut short) is removed too, and said so.
  ::mkdir(hidden.c_str(), 0777);
  std::ofstream(hidden + "/PCBDIR") << "listing";
  std::ofstream(hidden + "/.PCBDIR.AbC123") << "listing";
  run_result unmarked = run_prepare(inbound, out, nullptr, {"--no-crc"});
  EXPECT_EQ(unmarked.exit_status, 0) << unmarked.errors;
  EXPECT_NE(unmarked.errors.find("removed " + hidden +
                                 ", a copy left unfinished by an earlier run (2 files)"),
            std::string::npos)
      << unmarked.errors;
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
  // A directory there that no copy can be (it holds a directory) is in the
  // way: said with its path and what to do, and left alone.
  ::mkdir(hidden.c_str(), 0777);
  ::mkdir((hidden + "/mine").c_str(), 0777);
  std::ofstream(hidden + "/mine/file") << "mine";
  run_result blocked = run_prepare(inbound, out, nullptr, {"--no-crc"});
  EXPECT_EQ(blocked.exit_status, 2);
  EXPECT_NE(blocked.errors.find(hidden + " is in the way: it is not a copy made by "
                                         "kestrel-check; move it elsewhere or remove it"),
            std::string::npos)
      << blocked.errors;
  EXPECT_EQ(slurp(hidden + "/mine/file"), "mine");
}

// kestrel run over and over in OUT while night after night replaces it: a
// run caught in the copy that was exchanged away says so and exits 99; every
// night succeeds, removes the earlier copy whole (the listings that arrived
// in it after the exchange included) and leaves nothing beside OUT.
TEST(CheckNightly, KestrelInOutDuringFiftyNights) {
  run_dir inbound;
  std::string out = inbound.beside("listing.d");
  put_tickets(inbound, "N", 200, "night");
  ASSERT_EQ(run_prepare(inbound, out, nullptr).exit_status, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0}, caught{0}, before_start{0}, removed_first{0}, other{0};
  std::string last_other;
  std::thread reader([&] {
    std::string errors = inbound.beside("kestrel-stderr");
    while (!stop) {
      pid_t child = ::fork();
      if (child == 0) {
        if (::chdir(out.c_str()) != 0) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execl(KESTREL_BINARY, KESTREL_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::string said = slurp(errors);
      ++runs;
      if (code == 99 && said ==
                            "kestrel: the current directory was moved away during the run; the "
                            "listing did not reach the directory now at its path\r\n") {
        ++caught;
      } else if (code == 99 &&
                 said.find("KSQ0030: PCBDIR not written completely, file status 9") == 0 &&
                 said.find("\r\nkestrel: PCBDIR is left as it was\r\n") != std::string::npos) {
        // Exchanged between the shell's cd and the run's start: the run
        // never knew another path, and its listing's file went with the
        // copy it was in.
        ++before_start;
      } else if (code == 3 &&
                 said ==
                     "kestrel: cannot read the current directory: No such file or directory\r\n") {
        // Its copy was removed before the run read it: no listing begun.
        ++removed_first;
      } else if (code != 18 && code != 127) {  // 127: OUT was between two names
        ++other;
        last_other = std::to_string(code) + " " + said;
      }
    }
  });
  int nights = 0, failed = 0;
  std::string failures;
  for (; nights < 50; ++nights) {
    run_result night = run_prepare(inbound, out, nullptr, {"--no-crc"});
    if (night.exit_status != 0 || !night.errors.empty()) {
      ++failed;
      failures += night.errors;
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0) << failures;
  EXPECT_EQ(hidden_beside(out), std::vector<std::string>{});
  EXPECT_EQ(other, 0) << last_other;
  EXPECT_GT(runs, 0);
  std::printf(
      "%d nights, %d kestrel runs in OUT, %d caught in a copy exchanged away, %d exchanged "
      "before they started, %d in a copy removed before they read it\n",
      nights, runs.load(), caught.load(), before_start.load(), removed_first.load());
  // OUT is whole after the last night: every ticket, the marker, and the
  // listing of a run at most.
  std::map<std::string, std::string> tree = tree_of(out);
  EXPECT_GE(tree.size(), 401u);
  EXPECT_LE(tree.size(), 402u);
}

}  // namespace

// kestrel-check agrees with kestrel: the lines it predicts, written as the
// listing file holds them, are the bytes of the PCBDIR that kestrel writes in
// the same directory, in generated directories and in the real tickets.
#include "check_support.h"

namespace {

TEST(KestrelCheckAgreesWithKestrel, GeneratedDirectories) {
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
    dir.put("KTEST01.ZIP", "z");
    dir.put("recipe.txt", "cake");
    dir.put("sample.txt", sample_archive);
    expect_prediction_matches_listing(dir);
  }
}

}  // namespace

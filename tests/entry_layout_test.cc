// The conversion's column results as functions of their inputs: the split of
// a Desc text into the first part and the continuation, the size column and
// the date column.
#include "entry_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conversion.h"
#include "run_data.h"

namespace {

// A longer text would be cut without notice here. The longest text in the table, "a " with 73
// letters, fills the 75 exactly.
std::string text_of(std::string text) {
  text.resize(description_text_length, ' ');
  return text;
}

std::string padded(std::string text) {
  text.resize(description_width, ' ');
  return text;
}

// Both parts are expected at full column width, blanks included, so a short one goes through
// padded().
struct split_case {
  const char* name;
  std::string text;  // the 75 characters after "Desc ", blank-padded
  std::string first;
  bool continued;
  std::string rest;
  int dropped;
};

const std::string words45 = "abcd efgh ijkl mnop qrst uvwx yzab cdef ghijk";  // 45, no cut
const std::string x75(75, 'x');

TEST(SplitDescription, Table) {
  // The cut falls after the last blank within the first 45 characters. In OneMore that blank is
  // character 40, so "ghijk" moves down to join the "l". A blank in column 46 comes too late: the
  // text breaks at 45 and the blank leads the rest. dropped counts what the rest cannot hold,
  // without the padding: RestTooLong leaves 73 characters after "a ", and 73 - 45 = 28.
  const split_case cases[] = {
      {"Empty", text_of(""), padded(""), false, padded(""), 0},
      {"Short", text_of("A short one"), padded("A short one"), false, padded(""), 0},
      {"JustFits", text_of(words45), words45, false, padded(""), 0},
      {"FitsWithTrailingBlanks", text_of(words45 + "   "), words45, false, padded(""), 0},
      {"OneMore", text_of(words45 + "l"), padded("abcd efgh ijkl mnop qrst uvwx yzab cdef "), true,
       padded("ghijkl"), 0},
      {"BlankAtColumn45", text_of(std::string(44, 'a') + " bb"), padded(std::string(44, 'a') + " "),
       true, padded("bb"), 0},
      {"BlankAtColumn46", text_of(std::string(45, 'a') + " bb"), std::string(45, 'a'), true,
       padded(" bb"), 0},
      {"NoBlankAtAll", x75, std::string(45, 'x'), true, padded(std::string(30, 'x')), 0},
      {"RestTooLong", text_of("a " + std::string(73, 'y')), padded("a "), true,
       std::string(45, 'y'), 28},
      {"RestJustFits", text_of("a " + std::string(45, 'y')), padded("a "), true,
       std::string(45, 'y'), 0},
      {"RestOneMore", text_of("a " + std::string(46, 'y')), padded("a "), true,
       std::string(45, 'y'), 1},
      {"CutAfterTheLastBlank", text_of("a  b" + std::string(50, 'c')), padded("a  "), true,
       "b" + std::string(44, 'c'), 6},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    // split_description gets a bare pointer and no length, so a text of the wrong size has to end
    // the test before the call.
    ASSERT_EQ(description_text_length, c.text.size());
    description_parts parts = split_description(c.text.data());
    EXPECT_EQ(c.first, std::string(parts.first, description_width));
    EXPECT_EQ(c.continued, parts.continued);
    EXPECT_EQ(c.rest, std::string(parts.rest, description_width));
    EXPECT_EQ(c.dropped, parts.dropped);
  }
}

// Only the last seven digits are kept, and zeros that then lead become blanks: 5ull << 30 is
// 5368709120 and shows 8709120, while 10000001 shows a lone 1.
TEST(SizeColumn, Table) {
  const struct {
    std::uint64_t size;
    const char* column;
  } cases[] = {
      {0, "      0"},          {7, "      7"},        {10, "     10"},       {1234, "   1234"},
      {9999999, "9999999"},    {10000000, "      0"}, {10000001, "      1"}, {12345678, "2345678"},
      {5ull << 30, "8709120"}, {1000000, "1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(c.column, std::string(size_column_text(c.size).digits, size_width));
  }
}

// The year is reduced to its last two digits, so 2107 gives 07. An all-zero date is written out as
// zeros.
TEST(DateColumn, Table) {
  const struct {
    std::uint16_t year, month, day;
    const char* column;
  } cases[] = {
      {1994, 3, 3, "03-03-94"}, {2000, 2, 29, "02-29-00"}, {2107, 12, 31, "12-31-07"},
      {1980, 1, 1, "01-01-80"}, {0, 0, 0, "00-00-00"},     {2005, 10, 1, "10-01-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(c.column, std::string(date_column_text(c.year, c.month, c.day).text, date_width));
  }
}

}  // namespace

// Every byte that ends or breaks a line is handed over as a blank, in the
// name column and the description alike; other control bytes and escape
// sequences stay as they are.
TEST(ListingLine, LineBreaksHandedOverAsBlanks) {
  struct collected : listing_sink {
    std::string line;
    void listing_line(const char* record, std::size_t length) override {
      line.assign(record, length);
    }
    void no_file_line() override {}
  } sink;
  // Seven name characters and 26 blanks put the description at column 34. The literal is split
  // after \x0B and \x0C because a hex escape would take in the F or C that follows as another
  // digit.
  std::string record = "A\nB.ZIP" + std::string(26, ' ') +
                       "L\nV\x0B"
                       "F\x0C"
                       "C\r"
                       "Z\x1A"
                       "\b\a\x1B[1m";
  record.resize(listing_record_length, ' ');
  // hand_over_listing_line is given only the sink; the record reaches it through the shared run
  // data.
  std::memcpy(run.listing_record, record.data(), listing_record_length);
  hand_over_listing_line(sink);
  std::string expected = "A B.ZIP" + std::string(26, ' ') + "L V F C Z \b\a\x1B[1m";
  expected.resize(listing_record_length, ' ');
  EXPECT_EQ(expected, sink.line);
  // The blanks are also put into the shared record itself, not just into the line the sink
  // received.
  EXPECT_EQ(expected, std::string(run.listing_record, listing_record_length));
}

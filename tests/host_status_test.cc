// The one table from host errors to file statuses and search return codes.
#include "host_status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "directory_search.h"

namespace {

// A row pairs one errno value with the status expected at each step and a single search code,
// since the search code does not depend on the step.
struct error_case {
  int error;
  // open_input, open_output, create, first_read, read, write, close
  const char* statuses[7];
  std::int16_t search_code;
};

TEST(HostStatus, EachErrorForEachFailedStep) {
  const error_case cases[] = {
      {ENOENT, {"35", "92", "92", "97", "97", "97", "97"}, 3},
      {ENOTDIR, {"35", "92", "92", "97", "97", "97", "97"}, 3},
      {EMFILE, {"91", "91", "91", "91", "91", "91", "91"}, 4},
      {ENFILE, {"91", "91", "91", "91", "91", "91", "91"}, 4},
      {EACCES, {"91", "37", "91", "9L", "91", "91", "91"}, 5},
      {EPERM, {"91", "37", "91", "9L", "91", "91", "91"}, 5},
      {EAGAIN, {"97", "97", "97", "9L", "97", "97", "97"}, 31},
      {EDEADLK, {"97", "97", "97", "9L", "97", "97", "97"}, 31},
      {EROFS, {"91", "37", "91", "97", "97", "97", "97"}, 31},
      {EISDIR, {"91", "37", "91", "97", "97", "97", "97"}, 31},
      {ENXIO, {"91", "37", "91", "97", "97", "97", "97"}, 31},
      {ENOSPC, {"97", "97", "91", "97", "97", "34", "34"}, 31},
      {EDQUOT, {"97", "97", "91", "97", "97", "34", "34"}, 31},
      {ENOMEM, {"97", "97", "97", "97", "97", "97", "97"}, 8},
      {EIO, {"97", "97", "97", "97", "97", "97", "97"}, 31},
  };
  // Keep this in the column order of statuses, because the loop pairs the two by index: for
  // EACCES, i = 1 is open_output and expects "37", i = 3 is first_read and expects "9L".
  const failed_step steps[] = {failed_step::open_input, failed_step::open_output,
                               failed_step::create,     failed_step::first_read,
                               failed_step::read,       failed_step::write,
                               failed_step::close};
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.error);
    for (int i = 0; i < 7; ++i) {
      // Both traces print bare numbers, the errno and then the index into steps.
      SCOPED_TRACE(i);
      file_status status = status_from_errno(c.error, steps[i]);
      // Exactly two characters are taken from code, so the comparison needs no terminating null
      // there, and the strings compare by content rather than by pointer.
      EXPECT_EQ(std::string(c.statuses[i]), std::string(status.code, 2));
    }
    EXPECT_EQ(c.search_code, search_code_from_errno(c.error));
  }
}

}  // namespace

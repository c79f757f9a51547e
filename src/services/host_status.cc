// Which host error gives which file status, for the step that failed, and
// which search return code. Every failed open, read, write and close of the
// text-file service and every failed directory read comes here; EINTR never
// does, it is retried where it happens.
#include "host_status.h"

#include <cerrno>
#include <cstddef>

#include "return_code.h"

namespace {

constexpr std::size_t step_count = 7;  // the kinds of failed_step

// One kind of host error: the errnos that are that kind, the file status for
// each failed_step in its order, and the search's return code.
struct error_kind {
  int errors[4];  // 0 ends the list
  file_status status[step_count];
  std::int16_t search_code;
};

constexpr file_status s35 = status_not_found, s37 = status_not_writable, s91 = status_refused,
                      s92 = status_no_path, s97 = status_host_error, s9l = status_locked,
                      s34 = status_disk_full;

//                                       open_input open_output create first_read read write close
constexpr error_kind error_table[] = {
    // The file or its path does not exist.
    {{ENOENT, ENOTDIR}, {s35, s92, s92, s97, s97, s97, s97}, search_path_not_found},
    // Too many open files.
    {{EMFILE, ENFILE}, {s91, s91, s91, s91, s91, s91, s91}, search_too_many_open_files},
    // Access denied. An existing file that may not be written is read-only
    // for this program; a first buffer load that is refused is a lock.
    {{EACCES, EPERM}, {s91, s37, s91, s9l, s91, s91, s91}, search_access_denied},
    // Lock and sharing conflicts on the first bytes of an input file.
    {{EAGAIN, EWOULDBLOCK, EDEADLK}, {s97, s97, s97, s9l, s97, s97, s97}, search_general_failure},
    // The existing file cannot take writes: a read-only file system, a
    // program being run, a directory, a FIFO without a reader, a socket.
    {{EROFS, ETXTBSY, EISDIR, ENXIO}, {s91, s37, s91, s97, s97, s97, s97}, search_general_failure},
    // No room. A write that finds the disk full is "34"; a directory that
    // cannot take a new entry refuses the create.
    {{ENOSPC, EDQUOT, EFBIG}, {s97, s97, s91, s97, s97, s34, s34}, search_general_failure},
    // The host is out of memory.
    {{ENOMEM}, {s97, s97, s97, s97, s97, s97, s97}, search_insufficient_memory},
};

// Any other error.
constexpr error_kind other_error = {
    {}, {s97, s97, s97, s97, s97, s97, s97}, search_general_failure};

const error_kind& kind_of(int error) {
  for (const error_kind& kind : error_table)
    for (int listed : kind.errors)
      if (listed != 0 && listed == error) return kind;
  return other_error;
}

}  // namespace

file_status status_from_errno(int error, failed_step step) {
  return kind_of(error).status[static_cast<std::size_t>(step)];
}

std::int16_t search_code_from_errno(int error) { return kind_of(error).search_code; }

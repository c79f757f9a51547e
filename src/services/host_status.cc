// Which host error gives which file status, for the call that failed. Every
// failed open, read, write and close of the text-file service comes here;
// EINTR never does, it is retried where it happens.
#include "host_status.h"

#include <cerrno>

file_status status_from_errno(int error, host_call call) {
  switch (error) {
    // The file or its path does not exist.
    case ENOENT:
    case ENOTDIR:
      if (call == host_call::open_input) return status_not_found;  // "35"
      if (call == host_call::open_output || call == host_call::create)
        return status_no_path;  // "92"
      return status_host_error;

    // Too many open files.
    case EMFILE:
    case ENFILE:
      return status_refused;  // "91"

    // Access denied. An existing file that may not be written is read-only
    // for this program; a first buffer load that is refused is a lock.
    case EACCES:
    case EPERM:
      if (call == host_call::open_output) return status_not_writable;  // "37"
      if (call == host_call::first_read) return status_locked;         // "9L"
      return status_refused;                                           // "91"

    // Lock and sharing conflicts on the first bytes of an input file.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EDEADLK:
      if (call == host_call::first_read) return status_locked;  // "9L"
      return status_host_error;

    // The existing file cannot take writes: a read-only file system, a
    // program being run, a directory, a FIFO without a reader, a socket.
    case EROFS:
    case ETXTBSY:
    case EISDIR:
    case ENXIO:
      if (call == host_call::open_output) return status_not_writable;  // "37"
      if (call == host_call::create || call == host_call::open_input)
        return status_refused;  // "91"
      return status_host_error;

    // No room. A write that finds the disk full is "34"; a directory that
    // cannot take a new entry refuses the create.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      if (call == host_call::write || call == host_call::close) return status_disk_full;  // "34"
      if (call == host_call::create) return status_refused;                               // "91"
      return status_host_error;

    default:
      return status_host_error;  // "97"
  }
}

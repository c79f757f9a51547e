// The host file behind an output text file, in the manner of a temporary
// file that is kept or discarded: the new contents go to a hidden file next
// to the named one, which takes the named file's place in one rename when
// the writing is complete, and is removed otherwise. So a reader of the
// named file sees the old file or the new one, whole.
//
// Some files are written in place instead, cut to length 0 at the open: a
// symbolic link, a file with more than one name, a FIFO or device (a rename
// would break what they were set up for), a second output file while a
// hidden one exists, a file whose directory refuses the hidden file for lack
// of permission, and a file whose owner, group, mode or extended attributes
// a new file could not keep: another user's file for a run that is not
// root (in a sticky directory too, where only its owner may rename over
// it), a file with extended attributes other than an ACL, and one whose
// ACL the run cannot copy. A replacement keeps owner, group, mode and ACL.
#pragma once

#include <cstddef>

#include "file_status.h"

// The longest host name, with its zero byte, that an output file can have.
constexpr std::size_t output_name_size = 80;

struct output_file {
  int fd = -1;
  bool replaces = false;  // fd is a hidden file that is to take the name's place
};

// Opens host_name for output. "00" with file set; otherwise nothing is open,
// no hidden file is left, and an existing file is as it was: "37" for a
// directory, a file without a write bit or one that cannot be opened for
// writing, "9I" for a file that begins with an upper-case letter and Ctrl-Z,
// the host-error statuses of creating and opening otherwise.
file_status open_output_file(const char* host_name, output_file& file);

// Closes file. With keep, a hidden file is synced, closed and renamed over
// the named file; without, or when one of those steps fails, it is removed
// and the named file stays as it was. A file written in place is only
// closed. The status of the first step that failed, "00" when none did.
file_status close_output_file(output_file& file, bool keep);

// Removes the hidden file of an output file still being written, so the
// named file stays as it was. Only unlink: safe in a signal handler.
void discard_unfinished_output();

// What became of the named file of the output file opened last, for the
// report of a listing that did not take every byte: as it was (nothing
// written to it, its hidden file removed), replaced whole, or written in
// place and so cut to length 0 and filled as far as the run came, with the
// reason it was written in place.
enum class output_fate : unsigned char {
  as_it_was,
  replaced,
  in_place_link,     // a symbolic link
  in_place_links,    // a file with more than one hard link
  in_place_device,   // a FIFO or device
  in_place_refused,  // the directory refused the hidden file
  in_place_kept,     // a new file could not keep its owner, mode or attributes
  in_place,          // a second output file while a hidden one exists
};
output_fate last_output_fate();

// Notes the current directory, where the run's output files are made, by
// its path and identity; at the start of a run.
void note_current_directory();

// Whether the current directory noted no longer stands at the path it had
// then (another directory was exchanged into its place, or it was moved or
// removed): an output file kept there did not reach the directory now at
// that path.
bool output_directory_moved();

// Starts the unit afresh, for another run in the same process: a hidden file
// still being written is removed, as discard_unfinished_output does, and the
// fate and the directory noted are forgotten. Called by reset_services.
void reset_output_replacement();

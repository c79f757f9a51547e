// The life of OUT across a preparation: where the new copy is made (OUT
// itself when it is new or empty, else a hidden directory beside it), the
// marker that knows a copy again and the lock on it while a run lasts, the
// files created in the copy, and the end of the night: the copy put in OUT's
// place in one step, or everything it made taken back.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_steps.h"
#include "preparation.h"

// The file that --prepare leaves in OUT to know it again. Its name is not of
// the 8.3 form, so kestrel never lists it.
constexpr char prepared_marker[] = ".kestrel-prepared";

// The names of the files a run created in its copy, end to end in one block
// of text: a copy holds as many files as the inbound.
class created_files {
 public:
  void push_back(std::string_view name) {
    text_ += name;
    text_ += '\0';
  }
  // Forgets the name pushed last.
  void pop_back() {
    text_.pop_back();
    text_.resize(text_.rfind('\0') + 1);  // npos + 1: none left
  }
  void clear() { std::string().swap(text_); }
  // Room for names of this many bytes more, asked once.
  void make_room(std::size_t bytes) { text_.reserve(text_.size() + bytes); }
  bool empty() const { return text_.empty(); }
  // Every name, the one pushed last first.
  std::vector<std::string> newest_first() const;
  // Forgets the names given.
  void drop_names(const std::set<std::string>& names);

 private:
  std::string text_;
};

// OUT as the preparation holds it, and the directory the copy is made in:
// OUT itself when it is new or empty, else a hidden directory beside it that
// takes OUT's place in one step at the end.
struct prepared_copy {
  std::string shown;  // OUT as the user gave it
  int parent = no_descriptor;
  std::string base;              // OUT's name in parent
  std::string hidden;            // the name of a copy made beside OUT
  int existing = no_descriptor;  // OUT, when it holds an earlier copy
  int existing_lock = no_descriptor;
  bool beside = false;            // the copy is made under the hidden name
  int directory = no_descriptor;  // where the copy is made
  int lock = no_descriptor;       // its marker, locked while the run lasts
  bool made = false;              // that directory was created by this run
  bool links_refused = false;     // a link into the copy failed: each file is opened first
  created_files created;
};

// Finds what OUT (path, relative to the current directory) is and where the
// copy is made: a new OUT is made beside it and renamed into place, an empty
// one is filled where it is, an earlier copy is replaced whole. Anything
// else is refused with a message.
bool open_copy(const char* path, prepared_copy& out);

// Where the bytes of a new file in out come from: a string or an open file.
// With cloned, the file's data is first shared with fd's where the file
// system can (a reflink), and cloned says whether it was.
struct file_source {
  const std::string* bytes = nullptr;
  int fd = no_descriptor;
  bool* cloned = nullptr;
};

// Creates name in out for writing, noted so that a failed night removes it:
// its descriptor, or no_descriptor with the message said.
int create_in_copy(prepared_copy& out, const std::string& name);

// Removes names, files this run created in out, from it again; false
// (message said) when one cannot be removed.
bool take_back(prepared_copy& out, const std::set<std::string>& names);

// Says that name in out could not be written, and why.
void say_not_written(const prepared_copy& out, const std::string& name, int error);

// Creates name in out from source, with the last-write time of original. On
// failure the message names the file; the caller abandons out.
bool write_new(prepared_copy& out, const std::string& name, const file_source& source,
               const struct stat& original);

// An archive: a hard link where the kernel allows one, else a copy that
// shares its data (a reflink) where the file system can, else a copy; the
// reason of the first refused link goes to result.
// The link is made by name (from, in the inbound, following a symbolic link
// with follow), so it is checked to be the file that was opened.
bool link_or_copy(prepared_copy& out, int inbound, const std::string& from, const std::string& to,
                  int fd, const struct stat& original, bool follow, preparation& result);

// Whether the inbound's entry of that name is still the regular file the
// caller found there, asked right after the link; false when that is not
// known without a look at the link.
using still_regular = bool (*)(const std::string& name);

// The inbound's entry name linked into out under the same name, as it
// stands (a symbolic link not followed), when it is a regular file: true
// when it is in out now; false, with nothing left in out, for any other
// entry or when no link can be made, and the caller takes the longer way.
// The link is looked at only when vouched does not answer for it.
bool link_regular(prepared_copy& out, int inbound, const std::string& name, still_regular vouched,
                  preparation& result);

// Puts the copy made beside OUT in OUT's place: renamed there when OUT is
// new, exchanged with OUT in one step when OUT holds an earlier copy (its
// listing carried over first), which is then removed.
bool put_in_place(prepared_copy& out);

// Takes back what the preparation made, so that OUT is as it was and
// nothing is left beside it.
void abandon_copy(prepared_copy& out);

// True when the copy took the place of an earlier one.
bool replaced_earlier(const prepared_copy& out);

// Closes every descriptor the copy holds, its lock with them.
void close_copy(prepared_copy& out);

// FILES.BBS: the entries kestrel lists, with their names and description
// text, in a form that other BBS software's importers read whole. The size
// and date are left out (the importers take them from the file itself); the
// text is PCBDIR's own, split where PCBDIR splits it, in its code page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The name of the list in a prepared copy.
constexpr char files_bbs_name[] = "FILES.BBS";

// How a continued description is marked: "|" after 11 blanks, 13 blanks
// alone, or "|" after 31 blanks with "[0]" after the name.
enum class files_bbs_form { pipe, indent, counter };

// The form a command-line word names; nullopt for another word.
std::optional<files_bbs_form> files_bbs_form_named(std::string_view word);

// The lines of one entry, each ended by CR LF, from the listing line kestrel
// writes for it and its continuation line (empty when there is none), each
// a whole listing record; a byte that breaks a line (LF, VT, FF, CR, Ctrl-Z)
// is a blank there. Empty for an entry whose name column starts with a
// blank: an importer would take that line for a continuation of the entry
// before it.
std::string files_bbs_entry(files_bbs_form form, std::string_view main_line,
                            std::string_view continuation);

// How writing the list went: written whole, or the directory search failed
// (its return code), or a write failed (its errno), or an ending signal was
// noted (see ending_signals_noted) before the walk was done.
struct files_bbs_outcome {
  bool interrupted = false;
  bool read_error = false;
  std::int16_t search_code = 0;
  int search_errno = 0;  // the host error behind it, 0 when none was given
  int write_error = 0;
};

// Walks the current directory with kestrel's own per-ticket sequence and
// writes the list of what it lists to fd, in the order kestrel lists it.
files_bbs_outcome write_files_bbs(files_bbs_form form, int fd);

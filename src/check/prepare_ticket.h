// One ticket rewritten for kestrel: the File line first, its Desc right
// after it, CR LF line ends; with a code page, a UTF-8 Desc converted into
// it. What changed is said line by line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "code_page.h"

// One thing the preparation changed in a ticket, or one entry it did not
// copy. code is stable for scripts; line is the original ticket's line it is
// about (0: none), counted as an editor shows the lines.
struct prepare_change {
  std::string code;
  std::string message;
  int line = 0;
};

struct prepared_ticket {
  std::string bytes;                    // what is written to OUT
  std::vector<prepare_change> changes;  // empty when the bytes are the original ones
  bool has_file = false;                // a File keyword was found
  std::string archive;                  // the name on it, as written
  // The ticket's Size and Crc, when it gives them as numbers.
  bool has_size = false, has_crc = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// The ticket of the given bytes, written so that kestrel reads what the
// sender meant; with a code page, a UTF-8 Desc converted into it. A ticket
// without a File keyword comes back unchanged.
prepared_ticket prepare_ticket(const std::string& bytes, const code_page* page = nullptr);

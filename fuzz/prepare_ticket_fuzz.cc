// kestrel-check --prepare's ticket rewrite on any bytes: a ticket with a File
// keyword comes out with "File " first and, when it has a Desc or LDesc, a
// "Desc " line right after it, every line ended by CR LF; a second rewrite
// changes nothing; and a ticket without a File keyword comes out as it was.
// With a code page, only a Desc that it converts makes a difference.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "prepare_ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  prepared_ticket once = prepare_ticket(bytes);
  if (!once.changes.empty() && once.changes.front().code == "no-file-keyword") {
    FUZZ_CHECK(once.bytes == bytes, "a ticket without File must be copied unchanged");
    return 0;
  }
  FUZZ_CHECK(once.bytes.compare(0, 5, "File ") == 0, "the File line comes first");
  static code_page page;
  static const bool page_open = page.load("437");
  FUZZ_CHECK(page_open, "iconv knows CP437");
  prepared_ticket paged = prepare_ticket(bytes, &page);
  bool converted = false;
  for (const prepare_change& change : paged.changes) converted |= change.code == "code-page";
  FUZZ_CHECK(converted || paged.bytes == once.bytes, "a code page changes only what it converts");
  FUZZ_CHECK(paged.bytes.compare(0, 5, "File ") == 0, "the File line comes first in a code page");
  std::size_t text_end = once.bytes.find('\x1A');
  if (text_end == std::string::npos) text_end = once.bytes.size();
  for (std::size_t at = 0; at < text_end; ++at) {
    if (once.bytes[at] == '\r')
      FUZZ_CHECK(at + 1 < text_end && once.bytes[at + 1] == '\n', "CR without LF");
    if (once.bytes[at] == '\n') FUZZ_CHECK(at > 0 && once.bytes[at - 1] == '\r', "LF without CR");
  }
  for (const prepare_change& change : once.changes) {
    if (change.code != "desc-moved" && change.code != "ldesc-as-desc") continue;
    std::size_t second = once.bytes.find("\r\n") + 2;
    FUZZ_CHECK(once.bytes.compare(second, 5, "Desc ") == 0, "the Desc line comes second");
  }
  prepared_ticket twice = prepare_ticket(once.bytes);
  FUZZ_CHECK(twice.bytes == once.bytes, "a prepared ticket is prepared already");
  FUZZ_CHECK(twice.changes.empty(), "a second rewrite reports no change");
  return 0;
}

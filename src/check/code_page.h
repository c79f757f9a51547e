// A DOS code page for the descriptions --prepare writes: UTF-8 text
// converted into it through the C library's iconv.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

// The output of a conversion into a code page: its bytes, and how many
// characters the code page lacks (each written as '?').
struct code_page_text {
  std::string bytes;
  std::size_t missing = 0;
};

// A DOS code page (437, 850, 866, or any the C library's iconv knows as
// CPnnn), for converting UTF-8 descriptions into it.
class code_page {
 public:
  code_page() = default;
  ~code_page();
  code_page(const code_page&) = delete;
  code_page& operator=(const code_page&) = delete;
  // False when number is not a number or iconv does not know CPnumber.
  bool load(const std::string& number);
  const std::string& number() const { return number_; }
  code_page_text convert(const std::string& utf8) const;

 private:
  iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
  std::string number_;
};

// True when text is valid UTF-8 and not plain ASCII: the only text a code
// page converts. Other bytes are taken as already in the code page.
bool needs_code_page(const std::string& text);

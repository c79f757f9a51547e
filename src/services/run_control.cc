// Termination and fatal messages: end_run, report_fatal and the message table.
#include "run_control.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host_calls.h"
#include "return_code.h"

std::int16_t return_code = 0;

namespace {

constexpr int fatal_exit_status = 99;
constexpr std::size_t message_buffer_size = 128;
constexpr std::size_t prefix_length = 9;

struct message_entry {
  std::uint16_t number;
  char severity;
  const char* text;  // ends with CR LF, written with it
};

constexpr message_entry message_table[] = {
    {message_location, 'E', "Error detected at offset %1 in segment %2 of program %3\r\n"},
    {message_insufficient_memory, 'E', "Insufficient memory\r\n"},
    {message_host_too_old, 'E', "DOS 2.0 or above required\r\n"},
};

constexpr std::size_t max_end_hooks = 8;

// Everything the unit keeps for the run besides the return code, in one
// place, so that one reset starts it afresh.
struct run_control_parts {
  std::uint16_t fatal_location = 0;  // set by set_fatal_location
  end_hook end_hooks[max_end_hooks] = {};
  std::size_t end_hook_count = 0;
  end_hook message_hook = nullptr;
  bool fatal_report_in_progress = false;
};

run_control_parts control;

// The program name as exactly 8 characters, and its code-unit number.
constexpr char program_name[] = "KESTREL ";
constexpr char program_code_unit[] = "00";

[[noreturn]] void exit_at_once() {
  host().exit_process(fatal_exit_status);
  std::_Exit(fatal_exit_status);
}

const message_entry* find_message(std::uint16_t number) {
  for (const message_entry& entry : message_table)
    if (entry.number == number) return &entry;
  return nullptr;
}

// Composes prefix and text into buffer, "%n" replaced by the n-th text;
// returns the length. Any other "%" is copied with the character after it.
std::size_t compose_text(char (&buffer)[message_buffer_size], std::uint16_t number,
                         const char* text, const char* const* texts, int text_count) {
  std::size_t length = 0;
  auto put = [&](char c) {
    if (length < message_buffer_size) buffer[length++] = c;
  };
  char prefix[prefix_length + 1];
  std::snprintf(prefix, sizeof prefix, "KSQ%04u: ", static_cast<unsigned>(number % 10000));
  for (std::size_t i = 0; i < prefix_length; ++i) put(prefix[i]);
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && p[1] - '0' <= text_count) {
      for (const char* t = texts[p[1] - '1']; *t != '\0'; ++t) put(*t);
      ++p;
    } else if (p[0] == '%' && p[1] != '\0') {
      put(p[0]);
      put(p[1]);
      ++p;
    } else {
      put(*p);
    }
  }
  return length;
}

// The same for a message of the table.
std::size_t compose_message(char (&buffer)[message_buffer_size], std::uint16_t number,
                            const char* const* texts, int text_count) {
  const message_entry* entry = find_message(number);
  return compose_text(buffer, number, entry != nullptr ? entry->text : "\r\n", texts, text_count);
}

// One write to standard error; a failed or short write is ignored.
void write_to_standard_error(const char* bytes, std::size_t length) {
  if (control.message_hook != nullptr) control.message_hook();
  ssize_t result = retry_on_interrupt([&] { return host().write(2, bytes, length); });
  (void)result;  // nothing is left to report it to
}

void write_location_line() {
  char offset[5];
  const char* texts[3];
  if (control.fatal_location != 0) {
    std::snprintf(offset, sizeof offset, "%04X", static_cast<unsigned>(control.fatal_location));
    texts[0] = offset;
    texts[1] = program_code_unit;
    texts[2] = program_name;
  } else {
    texts[0] = "****";
    texts[1] = "**";
    texts[2] = "********";
  }
  char buffer[message_buffer_size];
  std::size_t length = compose_message(buffer, message_location, texts, 3);
  std::memset(buffer, ' ', prefix_length);
  write_to_standard_error(buffer, length);
}

}  // namespace

void register_end_hook(end_hook hook) {
  for (std::size_t i = 0; i < control.end_hook_count; ++i)
    if (control.end_hooks[i] == hook) return;
  if (control.end_hook_count < max_end_hooks) control.end_hooks[control.end_hook_count++] = hook;
}

void register_message_hook(end_hook hook) { control.message_hook = hook; }

void end_run() {
  // Hooks are taken off the list before they run, so a failure inside one
  // cannot run it a second time.
  while (control.end_hook_count > 0) {
    end_hook hook = control.end_hooks[0];
    for (std::size_t i = 1; i < control.end_hook_count; ++i)
      control.end_hooks[i - 1] = control.end_hooks[i];
    --control.end_hook_count;
    hook();
  }
  int status = static_cast<std::uint16_t>(return_code) & 0xFF;
  host().exit_process(status);
  std::_Exit(status);  // a host whose exit returned: end the process all the same
}

// The location line of a failure in start_run names the place in start_run
// and its code unit, with asterisks for the program name.
void report_start_failure(std::uint16_t number, std::uint16_t place) {
  if (control.fatal_report_in_progress) exit_at_once();
  control.fatal_report_in_progress = true;
  return_code = fatal_exit_status;
  char buffer[message_buffer_size];
  write_to_standard_error(buffer, compose_message(buffer, number, nullptr, 0));
  char offset[5], unit[5];
  std::snprintf(offset, sizeof offset, "%04X", static_cast<unsigned>(place));
  std::snprintf(unit, sizeof unit, "%04X", 1u);
  const char* texts[3] = {offset, unit, "******"};
  std::size_t length = compose_message(buffer, message_location, texts, 3);
  std::memset(buffer, ' ', prefix_length);
  write_to_standard_error(buffer, length);
  end_run();
}

void report_fatal(std::uint16_t number, const char* const* texts, int text_count) {
  if (control.fatal_report_in_progress) exit_at_once();
  control.fatal_report_in_progress = true;
  return_code = fatal_exit_status;
  char buffer[message_buffer_size];
  write_to_standard_error(buffer, compose_message(buffer, number, texts, text_count));
  write_location_line();
  end_run();
}

void write_numbered_message(std::uint16_t number, const char* text, const char* const* texts,
                            int text_count) {
  char buffer[message_buffer_size];
  write_to_standard_error(buffer, compose_text(buffer, number, text, texts, text_count));
}

// Cut to the message buffer.
void write_program_line(std::initializer_list<const char*> parts) {
  char buffer[message_buffer_size];
  std::size_t length = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0' && length < message_buffer_size - 2; ++text) buffer[length++] = *text;
  };
  put("kestrel: ");
  for (const char* part : parts) put(part);
  buffer[length++] = '\r';
  buffer[length++] = '\n';
  write_to_standard_error(buffer, length);
}

void set_fatal_location(std::uint16_t place) { control.fatal_location = place; }

void reset_run_control() {
  control = run_control_parts{};
  return_code = 0;
}

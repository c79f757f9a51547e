// The end of a run and its messages on standard error: end_run with its
// hooks, the fatal reports and the numbered and program lines.
#pragma once

#include <cstdint>
#include <initializer_list>

// Closes every file still open and ends the process with the low 8 bits of
// the return code as exit status.
[[noreturn]] void end_run();

// Writes message number's line and the location line to standard error and
// ends the run with exit status 99. texts are the substitutions for %1..%9.
[[noreturn]] void report_fatal(std::uint16_t number, const char* const* texts = nullptr,
                               int text_count = 0);

// A fatal report from start_run itself, before the conversion is entered: the
// location line names place (a point in start_run) and start_run's code unit.
[[noreturn]] void report_start_failure(std::uint16_t number, std::uint16_t place);

// The services' own messages, by number.
constexpr std::uint16_t message_location = 1;
constexpr std::uint16_t message_insufficient_memory = 10;
constexpr std::uint16_t message_host_too_old = 27;

// Writes "KSQnnnn: " and text (which ends in CR LF), each %1..%9 replaced by
// texts[n - 1], to standard error in one write.
void write_numbered_message(std::uint16_t number, const char* text,
                            const char* const* texts = nullptr, int text_count = 0);

// Writes one line of the program's own to standard error in one write:
// "kestrel: ", the parts in order, CR LF; none changes the return code.
void write_program_line(std::initializer_list<const char*> parts);

// The point of the program that the location line of a later fatal report
// names; 0, before any is set, gives a line of asterisks.
void set_fatal_location(std::uint16_t place);

// Work that end_run does before the process ends: the text-file service
// registers the closing of its open files, the console the restoring of the
// terminal. Hooks run in the order they were registered, each once.
using end_hook = void (*)();
void register_end_hook(end_hook hook);

// Work done before every message the run writes to standard error: the
// console writes out the screen copy it holds, so that where both streams
// go to one place the lines keep the order they were made in. One hook.
void register_message_hook(end_hook hook);

// Starts the unit afresh, for another run in the same process: no end hooks,
// no message hook, no fatal location, and the return code 0. Called by
// reset_services.
void reset_run_control();

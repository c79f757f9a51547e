// Console display and accept: texts and numbers to the screen (standard
// output when it is a terminal) or to standard output as a byte stream, and
// one line of input from the keyboard or redirected standard input.
#pragma once

#include <cstddef>
#include <cstdint>

// Shows length bytes of text (trailing blanks included); when ends_line, the
// line is ended with CR LF, on the screen after resetting what the text left
// set. On the screen the text's BS and BEL show as glyphs. The first write to standard output that
// fails is said on standard error, and from then on nothing more is shown.
void display_text(const char* text, std::size_t length, bool ends_line);

template <std::size_t literal_size>
inline void display_literal(const char (&literal)[literal_size], bool ends_line) {
  display_text(literal, literal_size - 1, ends_line);
}

// Shows value as decimal of at least min_digits digits; a negative value has
// its last digit replaced by "}" (0) or "J".."R" (1..9).
void display_counter(std::int32_t value, int min_digits, bool ends_line);

// On standard output as a byte stream the displays of a page are held and
// written in one write: before the pause, at the end of the run (end_run),
// before a message on standard error, or when they fill 4 KiB. This writes
// out what is held now; a caller that reads its own standard output calls
// it first.
void write_held_display();

// Who says on standard error that the first write of the screen copy failed
// with error: the program sets it before its first display; until then the
// copy is given up without a word.
using output_failure_report = void (*)(int error);
void set_output_failure_report(output_failure_report report);

// For a signal that ends the run: writes out what is held, unless a write of
// it is under way. Safe to call from a signal handler.
void write_held_display_at_signal();

// Reads one line of input into the first positions of field (length bytes):
// Enter ends it; TAB, ESC and function keys end it without a new line;
// positions after what was typed keep what they held. Ends at once, field
// unchanged, once nothing more is shown or when redirected input has ended
// with no terminal behind standard error; ends too when standard output
// goes away while it waits. From a terminal the keys are taken one at a time
// in a mode of the pause's own, except while standard output is a pipe or a
// socket: the terminal's mode is then left alone and its line is read.
void accept_text(char* field, std::size_t length);

// On the screen route, when ticket text shown during the run set display
// attributes or turned line wrap off: writes ESC "[0m" (and ESC "[?7h" when
// wrap was off), for the end of the run, a signal that ends it, and a stop.
// Does nothing otherwise; safe to call from a signal handler.
void reset_screen();

// Puts the terminal back as it was before the first pause, if a pause changed
// it and no other program has set a mode of its own since. Safe to call at
// any time, also from a signal handler.
void restore_terminal();

// For the stop and continue signals: while the run is stopped the terminal is
// as it was before the first pause; when it continues, the keyboard mode of
// the pauses is put back. Both do nothing unless a pause changed the terminal,
// and both are safe to call from a signal handler.
void suspend_keyboard_mode();
void resume_keyboard_mode();

// Starts the console afresh, for another run in the same process: the
// terminal is put back as restore_terminal does, the console state is given
// back, and what is held is dropped. Called by reset_services.
void reset_console();

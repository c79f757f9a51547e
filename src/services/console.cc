// Console display and accept over Linux: the output route is fixed at the
// first write (the screen when standard output is a terminal, otherwise
// standard output as a byte stream); input comes from the keyboard when
// standard input is a terminal, otherwise one byte at a time from standard
// input. Both routes write through one place, which gives up the screen
// copy at its first failed write: with nobody to see it, no pause waits.
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "control_bytes.h"
#include "host_calls.h"
#include "run_control.h"
#include "screen_filter.h"

namespace {

constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

constexpr char delete_key = 0x7F;  // what the Backspace key sends on a terminal

constexpr char line_end[] = {carriage_return, line_feed};
constexpr char rub_out[] = {backspace, ' ', backspace};

// The longest line accept_text takes; a longer field gets at most this many
// characters, the rest is treated as full.
constexpr std::size_t accept_buffer_size = 1024;

// How long a further byte of an escape sequence may take before the ESC is
// taken as the Esc key alone.
constexpr int escape_sequence_timeout_ms = 50;

enum class output_route { screen, standard_output };

// The console state, requested from the host at the first write and kept to
// the end of the run.
struct console_state {
  output_route route;
  screen_encoding encoding;  // how the screen route shows each byte
};

enum : int { keyboard_mode_off = 0, keyboard_mode_on = 1, keyboard_mode_suspended = 2 };

// The standard-output route holds the screen copy of a page, at most this
// many bytes (see hold_screen_copy).
constexpr std::size_t held_room = 4096;

// Everything the console keeps for the run, in one place, so that one reset
// starts it afresh. Plain static storage: the signal handlers read parts of
// it, which are sig_atomic_t for that.
struct console_parts {
  console_state* setup = nullptr;  // requested at the first write

  // Who says that the screen copy failed, set by the program.
  output_failure_report failure_report = nullptr;

  // Set at the first write of the screen copy that failed; from then on
  // nothing more is written to standard output and no pause waits. Read by
  // reset_screen, which a signal handler calls.
  volatile std::sig_atomic_t screen_copy_lost = 0;

  // Redirected standard input has ended and standard error is no terminal to
  // take the keyboard from: every later pause ends at once. Standard input
  // is then the null device this run put there (ended_input tells which file
  // that is), or, where none could be put there, the input has ended for
  // good.
  bool input_ended = false;
  bool input_ended_for_good = false;
  struct stat ended_input {};

  // What the ticket text shown on the screen left set: on the current line,
  // and whether any line of the run needed the reset (for the end of the run
  // and the signals).
  volatile std::sig_atomic_t line_attributes = 0;
  volatile std::sig_atomic_t line_wrap_off = 0;
  volatile std::sig_atomic_t run_attributes = 0;
  volatile std::sig_atomic_t run_wrap_off = 0;

  // The keyboard mode of the terminal behind standard input. The saved mode
  // is taken when a pause first changes the terminal; the signal handlers
  // read it.
  volatile std::sig_atomic_t keyboard_mode_state = keyboard_mode_off;
  struct termios saved_terminal_mode {};
  struct termios keyboard_terminal_mode {};

  // The screen copy held on the standard-output route. held_being_written is
  // set while the held bytes are being written, so that a signal that ends
  // the run then does not write them a second time.
  char held[held_room] = {};
  std::size_t held_size = 0;
  volatile std::sig_atomic_t held_being_written = 0;

  // Set while a pause takes its input: what it echoes is written at once.
  bool pausing = false;

  // Where a pause reads its keys: standard input, or while a pause reads the
  // keyboard, a descriptor of its own on that terminal that does not block
  // (see keyboard_reader). Another program reading the same terminal (a
  // pager in the pipeline) may take a key that woke both; a read that would
  // then block returns, and the pause goes back to waiting instead of
  // sitting in a read that nothing ends.
  int key_source = standard_input;
  // The key byte read last, for a line-mode pause to tell whether the line
  // it was handed has ended.
  char last_key = 0;
};

console_parts console;

// True when the terminal took the mode.
bool set_terminal_mode(const struct termios& mode) {
  return retry_on_interrupt([&] { return host().tcsetattr(standard_input, TCSANOW, &mode); }) == 0;
}

void set_up_console() {
  void* memory = host().allocate(sizeof(console_state));
  if (memory == nullptr) report_fatal(message_insufficient_memory);
  console.setup = static_cast<console_state*>(memory);
  console.setup->route =
      host().isatty(standard_output) ? output_route::screen : output_route::standard_output;
  console.setup->encoding = detect_screen_encoding();
}

// True when standard output is a pipe or a socket: another program (a
// pager) may read the terminal too, so a pause leaves its mode alone. An
// output that cannot be looked at counts as one.
bool output_may_share_the_terminal() {
  struct stat output;
  if (robust_fstat(standard_output, &output) != 0) return true;
  return S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode);
}

// The longest piece of one write that the screen route filters at a time;
// every display of the program is shorter, so no sequence is split.
constexpr std::size_t screen_piece = 1024;

// Waits until standard output, which refused a write for now, can take
// bytes again; false when the wait itself fails.
bool wait_until_writable() {
  struct pollfd waiting {};
  waiting.fd = standard_output;
  waiting.events = POLLOUT;
  return retry_on_interrupt([&] { return host().poll(&waiting, 1, -1); }) >= 0;
}

// The first failed write of the screen copy: said once on standard error,
// and the copy is given up, so no later write or pause waits on it.
void lose_screen_copy(int error) {
  console.screen_copy_lost = 1;
  if (console.failure_report != nullptr) console.failure_report(error);
}

// The one place that writes the screen copy, on either route: every byte is
// handed over, an interrupted or refused-for-now write is made again, and a
// write that fails gives the copy up.
void put_screen_copy(const char* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length && console.screen_copy_lost == 0) {
    ssize_t written = retry_on_interrupt(
        [&] { return host().write(standard_output, bytes + done, length - done); });
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    int error = written < 0 ? errno : ENOSPC;  // a write that takes nothing: no room
    if ((error == EAGAIN || error == EWOULDBLOCK) && wait_until_writable()) continue;
    lose_screen_copy(error);
  }
}

// The standard-output route holds the screen copy of a page and writes it in
// one write before the page's pause, at the end of the run, before a message
// on standard error, or when the page fills the room: one system call a page
// in place of one a line. The bytes and their order are those the lines
// would have written one by one, and a failed write gives the screen copy
// up just as a failed line would.
void hold_screen_copy(const char* bytes, std::size_t length) {
  if (console.pausing) {
    put_screen_copy(bytes, length);
    return;
  }
  if (console.held_size == 0) {
    register_end_hook(write_held_display);
    register_message_hook(write_held_display);
  }
  if (length > held_room - console.held_size) write_held_display();
  if (length > held_room) {
    put_screen_copy(bytes, length);
    return;
  }
  std::memcpy(console.held + console.held_size, bytes, length);
  console.held_size += length;
}

// The screen route: every byte shows as its PC glyph and only the few
// cursor and colour sequences of the PC screen are acted on, so that text
// from a ticket cannot drive the user's terminal; BS and BEL only in what a
// pause echoes.
void show_on_screen(const char* bytes, std::size_t length, screen_controls controls) {
  char shown[screen_filter_bound(screen_piece)];
  while (length > 0) {
    std::size_t piece = length < screen_piece ? length : screen_piece;
    std::size_t count =
        filter_for_screen(bytes, piece, console.setup->encoding, controls, shown, sizeof shown);
    screen_effects effects{console.line_attributes != 0, console.line_wrap_off != 0};
    note_screen_effects(shown, count, effects);
    console.line_attributes = effects.attributes;
    console.line_wrap_off = effects.wrap_off;
    if (effects.any()) register_end_hook(reset_screen);
    put_screen_copy(shown, count);
    bytes += piece;
    length -= piece;
  }
}

// Every write of the service: a text or a line end (controls text), or what
// a pause echoes (controls echo).
void write_console(const char* bytes, std::size_t length, screen_controls controls) {
  if (length == 0 || console.screen_copy_lost != 0) return;
  if (console.setup == nullptr) set_up_console();
  if (console.setup->route == output_route::screen)
    show_on_screen(bytes, length, controls);
  else
    hold_screen_copy(bytes, length);  // the standard-output route: the bytes unchanged
}

// Waits until the key source has a byte (or its end) to read; false when
// standard output reports that nobody takes the screen copy any more (a
// pipe whose reader has gone, a terminal hung up) before that: the pause
// then ends, and the next write of the copy finds out why.
bool input_or_end_arrives() {
  struct pollfd waiting[2]{};
  waiting[0].fd = console.key_source;
  waiting[0].events = POLLIN;
  waiting[1].fd = standard_output;
  waiting[1].events = 0;  // only its error and hang-up are asked for
  if (retry_on_interrupt([&] { return host().poll(waiting, 2, -1); }) < 0) return true;
  if (waiting[0].revents != 0) return true;
  return (waiting[1].revents & (POLLERR | POLLHUP)) == 0;
}

// What a read of one byte of input came to.
enum class read_outcome { byte_read, input_ended, output_gone };

// One byte from the key source: at its end or a failed read, input_ended;
// output_gone when the screen copy went while it waited.
read_outcome read_next(char& byte) {
  for (;;) {
    if (!input_or_end_arrives()) return read_outcome::output_gone;
    ssize_t got = retry_on_interrupt([&] { return host().read(console.key_source, &byte, 1); });
    if (got == 1) return read_outcome::byte_read;
    bool taken_by_another = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!taken_by_another || console.key_source == standard_input) return read_outcome::input_ended;
  }
}

// While it lives, the key source is a descriptor of its own on the terminal
// behind standard input, opened without blocking; standard input itself
// when the terminal cannot be opened again.
class keyboard_reader {
 public:
  keyboard_reader() {
    int fd = retry_on_interrupt([] {
      return host().open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    });
    if (fd >= 0 && host().isatty(fd)) {
      console.key_source = fd;
    } else if (fd >= 0) {
      (void)host().close(fd);
    }
  }
  ~keyboard_reader() {
    if (console.key_source != standard_input) (void)host().close(console.key_source);
    console.key_source = standard_input;
  }
  keyboard_reader(const keyboard_reader&) = delete;
  keyboard_reader& operator=(const keyboard_reader&) = delete;
};

bool read_byte(char& byte) { return read_next(byte) == read_outcome::byte_read; }

bool keep_keyboard_mode();

// One key byte from the keyboard, the keyboard mode checked after it. A LF
// read while the terminal turned CR into LF is the Enter key.
bool read_key(char& byte) {
  if (!read_byte(byte)) return false;
  console.last_key = byte;
  if (keep_keyboard_mode() && byte == line_feed) byte = carriage_return;
  return true;
}

// True when a byte arrives from the key source within the escape timeout.
bool byte_follows() {
  struct pollfd waiting {};
  waiting.fd = console.key_source;
  waiting.events = POLLIN;
  return retry_on_interrupt([&] { return host().poll(&waiting, 1, escape_sequence_timeout_ms); }) >
         0;
}

bool same_mode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Another program sharing the terminal (a pager the output goes to) may set
// its own mode while the run goes on and put back, on quitting, the mode it
// found: the user's. The pause sets the keyboard mode again whenever the
// terminal is no longer in it. True when the mode found turned CR into LF,
// so that a LF just read was the Enter key.
bool keep_keyboard_mode() {
  if (console.keyboard_mode_state != keyboard_mode_on) return false;
  struct termios mode;
  if (host().tcgetattr(standard_input, &mode) != 0) return false;
  if (same_mode(mode, console.keyboard_terminal_mode)) return false;
  bool cr_became_lf = (mode.c_iflag & ICRNL) != 0 && (mode.c_iflag & IGNCR) == 0;
  set_terminal_mode(console.keyboard_terminal_mode);
  return cr_became_lf;
}

// Puts the terminal into the keyboard mode of a pause: keys one at a time,
// unechoed, Enter as CR, Ctrl-C and the other signal keys still working.
// Taken once; the mode stays until the run ends so that keys typed while the
// listing scrolls wait unechoed for the next pause. Keys already typed are
// kept. A later pause only makes sure the terminal is still in it. Not while
// standard output is a pipe or a socket: the terminal's mode is then left
// alone, so that the run and a pager never save and put back each other's
// mode.
void enter_keyboard_mode() {
  if (console.keyboard_mode_state == keyboard_mode_on) {
    keep_keyboard_mode();
    return;
  }
  if (console.keyboard_mode_state != keyboard_mode_off) return;
  struct termios mode;
  if (host().tcgetattr(standard_input, &mode) != 0) return;
  console.saved_terminal_mode = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  console.keyboard_terminal_mode = mode;
  // On before the change, so that a signal arriving in between puts the
  // saved mode back rather than leaving the new one.
  console.keyboard_mode_state = keyboard_mode_on;
  if (!set_terminal_mode(console.keyboard_terminal_mode)) {
    console.keyboard_mode_state = keyboard_mode_off;
    return;
  }
  register_end_hook(restore_terminal);
}

// The input line being typed: position p, the field length n, and how far
// characters have been typed (for the right arrow).
struct input_line {
  char buffer[accept_buffer_size];
  std::size_t position;
  std::size_t length;
  std::size_t typed;
};

enum class key_outcome { goes_on, ends };

// A character key: stored at the position when there is room.
void take_character(input_line& line, char key, bool echoes) {
  if (line.position < line.length) {
    line.buffer[line.position++] = key;
    if (line.position > line.typed) line.typed = line.position;
    if (echoes) write_console(&key, 1, screen_controls::echo);
  } else if (echoes) {
    write_console(&bell, 1, screen_controls::echo);
  }
}

void take_backspace(input_line& line, bool echoes) {
  if (line.position == 0) return;
  if (echoes) write_console(rub_out, sizeof rub_out, screen_controls::echo);
  --line.position;
}

void take_right_arrow(input_line& line) {
  if (line.position >= line.typed) return;
  write_console(&line.buffer[line.position], 1, screen_controls::echo);
  ++line.position;
}

// What follows an ESC from the keyboard: the arrows move, everything else
// ends the input with nothing echoed. A sequence is read to its end so that
// none of it is left for the next pause.
key_outcome take_escape(input_line& line) {
  char introducer;
  if (!byte_follows() || !read_key(introducer)) return key_outcome::ends;  // Esc alone
  if (introducer != '[' && introducer != 'O') return key_outcome::ends;    // Alt and a key
  char final_byte;
  if (!byte_follows() || !read_key(final_byte)) return key_outcome::ends;
  if (introducer == '[' && final_byte == '[') {
    // A function key of the Linux console: one letter follows.
    if (byte_follows()) (void)read_key(final_byte);
    return key_outcome::ends;
  }
  // Parameter and intermediate bytes up to the final byte: a control
  // sequence, or a modified key in the older form after O.
  bool plain = true;
  while (final_byte >= 0x20 && final_byte <= 0x3F) {
    plain = false;
    if (!byte_follows() || !read_key(final_byte)) return key_outcome::ends;
  }
  if (!plain) return key_outcome::ends;
  if (final_byte == 'C') {
    take_right_arrow(line);
    return key_outcome::goes_on;
  }
  if (final_byte == 'D') {
    take_backspace(line, true);
    return key_outcome::goes_on;
  }
  return key_outcome::ends;
}

// What follows a key that ended a pause in line mode, up to the end of the
// line the terminal handed over, belongs to that pause: it is dropped, so
// that the next pause does not take it.
void drop_rest_of_line() {
  char byte = console.last_key;
  while (byte != line_feed && byte != carriage_return && byte_follows() && read_byte(byte)) {
  }
}

// One line from the keyboard, echoed through the output route. The terminal
// is in the keyboard mode; or (line_mode) it is in whatever mode it has, the
// user's or a pager's, so the line end it gives
// for Enter, CR or LF, ends the input and what the terminal edited away
// never arrives. In a UTF-8 locale a typed character is one key, its PC
// code; one without a PC code is ignored.
void accept_from_keyboard(input_line& line, bool line_mode) {
  if (!line_mode) enter_keyboard_mode();
  keyboard_reader reader;
  bool utf8 = detect_screen_encoding() == screen_encoding::utf8;
  typed_key_decoder decoder;
  char key;
  while (read_key(key)) {
    if (utf8 && (static_cast<unsigned char>(key) >= 0x80 || decoder.remaining > 0)) {
      int code = decode_typed_byte(decoder, static_cast<unsigned char>(key));
      if (code == key_pending || code == key_ignored) continue;
      key = static_cast<char>(code);
      if (static_cast<unsigned char>(key) >= 0x80) {
        take_character(line, key, true);
        continue;
      }
    }
    if (line_mode && key == line_feed) key = carriage_return;
    switch (key) {
      case carriage_return:
        write_console(line_end, sizeof line_end, screen_controls::echo);
        return;
      case tab:
        if (line_mode) drop_rest_of_line();
        return;
      case escape:
        if (take_escape(line) == key_outcome::goes_on) break;
        if (line_mode) drop_rest_of_line();
        return;
      case backspace:
      case delete_key:
        take_backspace(line, true);
        break;
      default:
        if (static_cast<unsigned char>(key) >= 0x20) take_character(line, key, true);
        break;  // other control keys are ignored
    }
  }
  // A terminal that gives no more keys ends the input.
}

// The end of redirected standard input: standard input becomes standard
// error, normally the console, for the later pauses. When standard error is
// no terminal (a log file, a service manager's socket), there is no keyboard
// behind it to wait for: standard input becomes the null device, and while
// it still is, every later pause ends at once as at the end of input: one
// fstat a pause instead of the calls of asking the null device again.
// Standard input given anew is read.
void take_end_of_input() {
  if (host().isatty(standard_error)) {
    (void)host().dup2(standard_error, standard_input);
    return;
  }
  console.input_ended = true;
  int null_device = robust_open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  bool moved = null_device >= 0 &&
               (null_device == standard_input || host().dup2(null_device, standard_input) >= 0);
  if (null_device >= 0 && null_device != standard_input) (void)host().close(null_device);
  console.input_ended_for_good = !moved || robust_fstat(standard_input, &console.ended_input) != 0;
}

// True while redirected input has ended and standard input is still the
// file it ended into.
bool input_still_ended() {
  if (!console.input_ended || console.input_ended_for_good) return console.input_ended;
  struct stat now;
  if (robust_fstat(standard_input, &now) != 0) return true;
  console.input_ended = now.st_dev == console.ended_input.st_dev &&
                        now.st_ino == console.ended_input.st_ino &&
                        now.st_rdev == console.ended_input.st_rdev;
  return console.input_ended;
}

// One line from redirected standard input, nothing echoed, up to its end (or
// a Ctrl-Z, or a failed read).
void accept_from_standard_input(input_line& line) {
  char byte;
  for (;;) {
    read_outcome outcome = read_next(byte);
    if (outcome == read_outcome::output_gone) return;
    if (outcome == read_outcome::input_ended || byte == end_of_text) {
      take_end_of_input();
      return;
    }
    switch (byte) {
      case carriage_return:
      case tab:
      case escape:
        return;
      case backspace:
        take_backspace(line, false);
        break;
      default:
        if (static_cast<unsigned char>(byte) >= 0x20) take_character(line, byte, false);
        break;  // other control bytes, LF among them, are ignored
    }
  }
}

// Before a line end on the screen: the reset of what the line's text left
// set, so that the next lines show as they would without it.
void reset_line_effects() {
  if (console.setup == nullptr || console.setup->route != output_route::screen) return;
  if (console.line_attributes == 0 && console.line_wrap_off == 0) return;
  screen_effects effects{console.line_attributes != 0, console.line_wrap_off != 0};
  if (effects.attributes) console.run_attributes = 1;
  if (effects.wrap_off) console.run_wrap_off = 1;
  screen_reset reset = reset_for(effects);
  put_screen_copy(reset.bytes, reset.size);
  console.line_attributes = 0;
  console.line_wrap_off = 0;
}

}  // namespace

void display_text(const char* text, std::size_t length, bool ends_line) {
  write_console(text, length, screen_controls::text);
  if (!ends_line) return;
  reset_line_effects();
  write_console(line_end, sizeof line_end, screen_controls::text);
}

void display_counter(std::int32_t value, int min_digits, bool ends_line) {
  constexpr int max_digits = 20;
  char digits[max_digits];
  long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
  if (min_digits < 1) min_digits = 1;
  if (min_digits > max_digits) min_digits = max_digits;
  int count = 0;
  while (count < max_digits && (magnitude > 0 || count < min_digits)) {
    digits[max_digits - 1 - count] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    ++count;
  }
  // A negative value shows no sign: its last digit becomes "}" for 0 and
  // "J".."R" for 1..9.
  char& last = digits[max_digits - 1];
  if (value < 0) last = last == '0' ? '}' : static_cast<char>('J' + (last - '1'));
  display_text(digits + max_digits - count, static_cast<std::size_t>(count), ends_line);
}

void accept_text(char* field, std::size_t length) {
  // The page and its prompt are shown before the pause waits.
  write_held_display();
  // A pause nobody can see (the screen copy has gone), or one with no input
  // left to end it, ends at once.
  if (console.screen_copy_lost != 0 || input_still_ended()) return;
  input_line line;
  line.position = 0;
  line.typed = 0;
  line.length = length < accept_buffer_size ? length : accept_buffer_size;
  console.pausing = true;
  if (host().isatty(standard_input))
    accept_from_keyboard(line, output_may_share_the_terminal());
  else
    accept_from_standard_input(line);
  console.pausing = false;
  std::memcpy(field, line.buffer, line.position);
}

void set_output_failure_report(output_failure_report report) { console.failure_report = report; }

void write_held_display() {
  std::size_t size = console.held_size;
  if (size == 0) return;
  console.held_size = 0;  // taken first: the message of a failure finds nothing held
  console.held_being_written = 1;
  put_screen_copy(console.held, size);
  console.held_being_written = 0;
}

void write_held_display_at_signal() {
  if (console.held_being_written == 0 && console.held_size > 0 && console.screen_copy_lost == 0)
    (void)write_all(standard_output, console.held, console.held_size);
}

void reset_screen() {
  screen_effects effects{console.line_attributes != 0 || console.run_attributes != 0,
                         console.line_wrap_off != 0 || console.run_wrap_off != 0};
  if (!effects.any() || console.screen_copy_lost != 0) return;
  screen_reset reset = reset_for(effects);
  (void)write_all(standard_output, reset.bytes, reset.size);
}

void restore_terminal() {
  int state = console.keyboard_mode_state;
  console.keyboard_mode_state = keyboard_mode_off;
  if (state != keyboard_mode_on) return;
  // A terminal that another program has set to its own mode since is that
  // program's to put back; only the keyboard mode of this run is undone.
  struct termios now;
  if (host().tcgetattr(standard_input, &now) == 0 &&
      !same_mode(now, console.keyboard_terminal_mode))
    return;
  (void)set_terminal_mode(console.saved_terminal_mode);
}

void suspend_keyboard_mode() {
  if (console.keyboard_mode_state != keyboard_mode_on) return;
  console.keyboard_mode_state = keyboard_mode_suspended;
  (void)set_terminal_mode(console.saved_terminal_mode);
}

void resume_keyboard_mode() {
  if (console.keyboard_mode_state != keyboard_mode_suspended) return;
  console.keyboard_mode_state = keyboard_mode_on;
  (void)set_terminal_mode(console.keyboard_terminal_mode);
}

void reset_console() {
  restore_terminal();
  if (console.setup != nullptr) host().release(console.setup);
  console = console_parts{};
}

/* The floor for the benchmark: the work no ticket lister can avoid, done in
 * one process.  Reads the current directory; opens, reads and closes every
 * *.TIC file; takes the name from the ticket's first "File " line and stats
 * that archive.  Prints the counts, so the work cannot be left out.
 *
 * Usage: floor [--listing].  With --listing it also writes what a listing
 * costs: 81 bytes a ticket (a 79-character line and CR LF), in 4096-byte
 * blocks, to a new file that is made durable with fdatasync and renamed over
 * the one the run before left, as a lister that replaces its listing whole
 * must.  The names begin with a dot, so no ticket search sees them. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_ticket_name(const char* name) {
  size_t length = strlen(name);
  return length > 4 && strcasecmp(name + length - 4, ".TIC") == 0;
}

/* Stats the archive named on the first line that begins with "File ". */
static int stat_named_archive(const char* text, size_t length, unsigned long long* bytes) {
  size_t at = 0;
  while (at < length) {
    if (length - at >= 5 && memcmp(text + at, "File ", 5) == 0) {
      char name[16];
      size_t n = 0;
      at += 5;
      while (at < length && n < 13 && text[at] != ' ' && text[at] != '\r' && text[at] != '\n')
        name[n++] = text[at++];
      name[n] = '\0';
      struct stat info;
      if (n == 0 || stat(name, &info) != 0) return 0;
      *bytes += (unsigned long long)info.st_size;
      return 1;
    }
    const char* newline = (const char*)memchr(text + at, '\n', length - at);
    if (newline == NULL) break;
    at = (size_t)(newline - text) + 1;
  }
  return 0;
}

#define LISTING_NAME ".floor-listing"
#define LISTING_NEW ".floor-listing.new"
#define LINE_LENGTH 81

static char block[4096];
static size_t block_fill = 0;
static int listing_fd = -1;

static int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

/* One listing line: the ticket's name in a line of blanks, and CR LF. */
static int put_line(const char* name) {
  char line[LINE_LENGTH];
  memset(line, ' ', sizeof line);
  size_t length = strlen(name);
  memcpy(line, name, length < 13 ? length : 13);
  line[LINE_LENGTH - 2] = '\r';
  line[LINE_LENGTH - 1] = '\n';
  for (size_t at = 0; at < sizeof line;) {
    size_t room = sizeof block - block_fill, taken = sizeof line - at;
    if (taken > room) taken = room;
    memcpy(block + block_fill, line + at, taken);
    block_fill += taken;
    at += taken;
    if (block_fill == sizeof block) {
      if (write_all(listing_fd, block, block_fill) != 0) return -1;
      block_fill = 0;
    }
  }
  return 0;
}

static int finish_listing(void) {
  if (write_all(listing_fd, block, block_fill) != 0 || fdatasync(listing_fd) != 0 ||
      close(listing_fd) != 0 || rename(LISTING_NEW, LISTING_NAME) != 0) {
    perror("floor: " LISTING_NEW);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  int listing = argc == 2 && strcmp(argv[1], "--listing") == 0;
  if (argc > 1 && !listing) {
    fprintf(stderr, "usage: floor [--listing]\n");
    return 2;
  }
  if (listing) {
    listing_fd = open(LISTING_NEW, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (listing_fd < 0) {
      perror("floor: " LISTING_NEW);
      return 1;
    }
  }
  DIR* dir = opendir(".");
  if (dir == NULL) {
    perror("floor: .");
    return 1;
  }
  static char buffer[4096];
  unsigned long tickets = 0, archives = 0;
  unsigned long long archive_bytes = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (!is_ticket_name(entry->d_name)) continue;
    int fd = open(entry->d_name, O_RDONLY);
    if (fd < 0) continue;
    /* One read: a ticket is a few hundred bytes and its File line sits near the
       top, so the first 4096 bytes hold it, as they do for a buffered reader. */
    ssize_t n;
    do n = read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    size_t length = n > 0 ? (size_t)n : 0;
    close(fd);
    tickets++;
    archives += (unsigned long)stat_named_archive(buffer, length, &archive_bytes);
    if (listing && put_line(entry->d_name) != 0) {
      perror("floor: " LISTING_NEW);
      return 1;
    }
  }
  closedir(dir);
  if (listing && finish_listing() != 0) return 1;
  printf("%lu tickets, %lu archives, %llu archive bytes\n", tickets, archives, archive_bytes);
  return 0;
}

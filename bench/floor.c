/* The floor for the benchmark: the work no ticket lister can avoid, done in
 * one process.  Reads the current directory; opens, reads and closes every
 * *.TIC file; takes the name from the ticket's first "File " line and stats
 * that archive.  Prints the counts, so the work cannot be left out. */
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

int main(void) {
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
  }
  closedir(dir);
  printf("%lu tickets, %lu archives, %llu archive bytes\n", tickets, archives, archive_bytes);
  return 0;
}

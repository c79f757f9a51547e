/* The floor for kestrel-check --prepare: the file work a preparation that
 * replaces its copy whole cannot avoid, done in one process.
 *
 * Usage: prepare_floor [--crc] [--remove-later] OUT INBOUND
 *
 * Reads INBOUND's directory; for every *.TIC entry opens, stats, reads and
 * closes it once and writes it anew into a new directory beside OUT (create,
 * write, its last-write time, close); every other regular entry is linked
 * there. Then the new directory is exchanged with OUT in one step
 * (renameat2 RENAME_EXCHANGE; a rename when OUT is new) and the old copy's
 * entries and the old copy itself are removed. With --crc every linked file
 * is also read once, whole, as a CRC check must.
 *
 * --remove-later measures another way of ending the night: the old copy is
 * removed by a child process after the exchange, so the run ends as soon as
 * OUT is in place (the promises hold: OUT is whole at every moment, and a
 * night that fails before the exchange leaves it as it was).
 *
 * Prints the counts, so the work cannot be left out. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_ticket_name(const char* name) {
  size_t length = strlen(name);
  return length > 4 && strcasecmp(name + length - 4, ".TIC") == 0;
}

static char buffer[1 << 16];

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

/* One ticket into the new copy: read once, written anew with its time. */
static int copy_ticket(int inbound, int copy, const char* name) {
  int fd = openat(inbound, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  ssize_t n = -1;
  if (fstat(fd, &status) == 0) n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0) return -1;
  int out = openat(copy, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return -1;
  const struct timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
  int ok = write_all(out, buffer, (size_t)n) == 0 && futimens(out, times) == 0;
  return close(out) == 0 && ok ? 0 : -1;
}

static int read_whole(int inbound, const char* name, unsigned long long* bytes) {
  int fd = openat(inbound, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) *bytes += (unsigned long long)n;
  close(fd);
  return n < 0 ? -1 : 0;
}

/* Removes every entry of the directory name in parent, then it. */
static int remove_copy(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) return -1;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL)
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      (void)unlinkat(fd, entry->d_name, 0);
  closedir(dir);
  return unlinkat(parent, name, AT_REMOVEDIR);
}

static int fail(const char* what) {
  fprintf(stderr, "prepare_floor: %s: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  int crc = 0, later = 0, at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    if (strcmp(argv[at], "--crc") == 0)
      crc = 1;
    else if (strcmp(argv[at], "--remove-later") == 0)
      later = 1;
    else
      break;
  }
  if (argc - at != 2) {
    fprintf(stderr, "usage: prepare_floor [--crc] [--remove-later] OUT INBOUND\n");
    return 2;
  }
  const char* out = argv[at];
  if (strchr(out, '/') != NULL) {
    fprintf(stderr, "prepare_floor: OUT is a name in the current directory\n");
    return 2;
  }
  char hidden[4096];
  snprintf(hidden, sizeof hidden, ".%s.floor-new", out);
  int inbound = open(argv[at + 1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (inbound < 0) return fail(argv[at + 1]);
  if (mkdir(hidden, 0777) != 0) return fail(hidden);
  int copy = open(hidden, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail(hidden);
  DIR* dir = fdopendir(dup(inbound));
  if (dir == NULL) return fail(argv[at + 1]);
  unsigned long tickets = 0, linked = 0;
  unsigned long long archive_bytes = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    if (is_ticket_name(entry->d_name)) {
      if (copy_ticket(inbound, copy, entry->d_name) != 0) return fail(entry->d_name);
      ++tickets;
    } else if (entry->d_type == DT_REG) {
      if (linkat(inbound, entry->d_name, copy, entry->d_name, 0) != 0) return fail(entry->d_name);
      if (crc && read_whole(inbound, entry->d_name, &archive_bytes) != 0)
        return fail(entry->d_name);
      ++linked;
    }
  }
  closedir(dir);
  close(copy);
  int replacing = renameat2(AT_FDCWD, hidden, AT_FDCWD, out, RENAME_EXCHANGE) == 0;
  if (!replacing && (errno != ENOENT || rename(hidden, out) != 0)) return fail(out);
  printf("%lu tickets, %lu linked, %llu archive bytes read\n", tickets, linked, archive_bytes);
  if (replacing) {
    if (later) {
      fflush(stdout);
      pid_t child = fork();
      if (child < 0) return fail("fork");
      if (child > 0) return 0;
      setsid();
      return remove_copy(AT_FDCWD, hidden) == 0 ? 0 : fail(hidden);
    }
    if (remove_copy(AT_FDCWD, hidden) != 0) return fail(hidden);
  }
  return 0;
}

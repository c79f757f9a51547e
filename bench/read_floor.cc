// The floor for kestrel-check's CRC run: one process that reads every file of
// a directory once, whole, and does nothing else with the bytes.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[1 << 16];

int main(int argc, char** argv) {
  if (argc != 2 || chdir(argv[1]) != 0) {
    fprintf(stderr, "usage: read_floor DIRECTORY\n");
    return 2;
  }
  DIR* directory = opendir(".");
  if (directory == NULL) return 2;
  unsigned long long total = 0;
  struct dirent* entry;
  while ((entry = readdir(directory)) != NULL) {
    struct stat status;
    if (stat(entry->d_name, &status) != 0 || !S_ISREG(status.st_mode)) continue;
    int fd = open(entry->d_name, O_RDONLY);
    if (fd < 0) continue;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) total += (unsigned long long)got;
    close(fd);
  }
  closedir(directory);
  printf("%llu\n", total);
  return 0;
}

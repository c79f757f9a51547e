/* Builds an inbound directory for the benchmark: N ticket files T0000001.TIC ...
 * and N small archives A0000001.ZIP ..., in the form an FDN feed leaves them:
 * CR LF lines, Area/Origin/From/To/File/Desc/Size/Crc/Created by/Path/Seenby,
 * descriptions of 20 to 75 characters, archives of 64 to 2047 bytes dated
 * between 1994 and 2005.
 *
 * Usage: gen DIR N [WORKERS].  File creation is the whole cost, so the range
 * is split over a few worker processes; every file is drawn from its own
 * seed, so the contents do not depend on the number of workers. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static unsigned long long rng_state;

/* splitmix64 of the file number: an independent seed per file. */
static void seed_random(unsigned long long n) {
  unsigned long long z = n * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  rng_state = (z ^ (z >> 31)) | 1;
}

/* xorshift64: fast and good enough to vary lengths and words. */
static unsigned next_random(unsigned bound) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return (unsigned)(rng_state % bound);
}

static const char* const words[] = {
    "ANSI",    "viewer",  "NASA",     "Astronomy", "Picture",  "of",       "the",
    "Day",     "utility", "for",      "BBS",       "sysops",   "nodelist", "update",
    "weekly",  "door",    "game",     "archive",   "tosser",   "mailer",   "FidoNet",
    "release", "beta",    "fix",      "DOS",       "OS/2",     "Windows",  "Linux",
    "source",  "with",    "docs",     "and",       "new",      "version",  "list",
    "echomail","netmail", "areafix",  "packer",    "editor",   "shareware","freeware",
    "v1.04",   "(C)",     "1994",     "graphics",  "sound",    "driver",   "menu",
    "BinkleyTerm", "front-end", "statistics", "report", "daily", "text", "files"};
#define WORD_COUNT (sizeof words / sizeof words[0])

static const char* const areas[] = {"BBS_UTIL", "NASA", "NODEDIFF", "FDN_DOS",
                                    "WIN_UTIL", "GAMES", "TEXTFILE", "OS2_UTIL"};
#define AREA_COUNT (sizeof areas / sizeof areas[0])

#define ARCHIVE_MAX 2048
static char archive[ARCHIVE_MAX];

/* A description of 20 to 75 characters made of words, cut to the chosen
 * length; longer than 45 characters it wraps onto a continuation line. */
static size_t make_description(char* out) {
  size_t target = 20 + next_random(56);
  size_t length = 0;
  while (length < target) {
    const char* word = words[next_random(WORD_COUNT)];
    if (length > 0) out[length++] = ' ';
    size_t w = strlen(word);
    memcpy(out + length, word, w);
    length += w;
  }
  length = target;
  while (out[length - 1] == ' ') length--; /* no trailing blank after the cut */
  return length;
}

static int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

static void fail(const char* what, const char* name) {
  fprintf(stderr, "gen: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static void write_file(const char* name, const char* data, size_t length, time_t mtime) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create", name);
  if (write_all(fd, data, length) != 0) fail("cannot write", name);
  if (mtime != 0) {
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (futimens(fd, times) != 0) fail("cannot date", name);
  }
  if (close(fd) != 0) fail("cannot close", name);
}

/* Ticket i and the archive it names. */
static void make_pair(long i) {
  char archive_name[32], ticket_name[32], desc[96], ticket[1024];
  snprintf(archive_name, sizeof archive_name, "A%07ld.ZIP", i);
  snprintf(ticket_name, sizeof ticket_name, "T%07ld.TIC", i);
  seed_random((unsigned long long)i);

  size_t archive_size = 64 + next_random(ARCHIVE_MAX - 64);
  /* 1994-01-01 plus up to about twelve years, on an even second. */
  time_t mtime = (time_t)757382400 + (time_t)next_random(378000000) / 2 * 2;
  write_file(archive_name, archive, archive_size, mtime);

  size_t desc_length = make_description(desc);
  desc[desc_length] = '\0';
  unsigned zone = 1 + next_random(4), net = 100 + next_random(900), node = 1 + next_random(999);
  unsigned long crc = (unsigned long)next_random(0x7fffffff) * 2 + next_random(2);
  unsigned long stamp = 757382400UL + next_random(378000000);
  int length = snprintf(ticket, sizeof ticket,
                        "Area %s\r\n"
                        "Origin %u:%u/%u\r\n"
                        "From %u:%u/%u\r\n"
                        "To Sysop, 2:280/5555\r\n"
                        "File %s\r\n"
                        "Desc %s\r\n"
                        "Size %lu\r\n"
                        "Crc %08lX\r\n"
                        "Created by HatchIt 1.4\r\n"
                        "Path %u:%u/%u %lu\r\n"
                        "Path 2:280/5555 %lu\r\n"
                        "Seenby %u:%u/%u\r\n"
                        "Seenby 2:280/5555\r\n",
                        areas[next_random(AREA_COUNT)], zone, net, node, zone, net, node,
                        archive_name, desc, (unsigned long)archive_size, crc, zone, net, node,
                        stamp, stamp + 60, zone, net, node);
  write_file(ticket_name, ticket, (size_t)length, 0);
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: gen DIR N [WORKERS]\n");
    return 2;
  }
  long count = strtol(argv[2], NULL, 10);
  long workers = argc == 4 ? strtol(argv[3], NULL, 10) : 4;
  if (count < 1 || count > 9999999 || workers < 1 || workers > 64) {
    fprintf(stderr, "gen: N must be 1 to 9999999, WORKERS 1 to 64\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) fail("cannot enter", argv[1]);

  seed_random(0);
  for (size_t i = 0; i < sizeof archive; i++) archive[i] = (char)next_random(256);
  memcpy(archive, "PK\003\004", 4);

  if (workers > count) workers = count;
  for (long w = 0; w < workers; w++) {
    pid_t pid = fork();
    if (pid < 0) fail("cannot fork for", argv[1]);
    if (pid == 0) {
      /* Interleaved ranges keep the creation order close to the numbering. */
      for (long i = 1 + w; i <= count; i += workers) make_pair(i);
      _exit(0);
    }
  }
  int failed = 0, status;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  return failed;
}

/* A mailer at work in an inbound directory while a run goes on: RATE times a
 * second it renames a temp file to a new archive and writes its ticket, and
 * removes the pair it made the time before, so the directory's names change
 * all the time while its size stays the same. Runs until killed (SIGTERM);
 * prints the number of changes made on standard output at the end.
 *
 * Usage: churn DIR RATE */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop = 0;
static void on_term(int signal_number) {
  (void)signal_number;
  stop = 1;
}

static int put(const char* path, const char* bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  size_t length = strlen(bytes);
  int ok = write(fd, bytes, length) == (ssize_t)length;
  return close(fd) == 0 && ok ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: churn DIR RATE\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    perror(argv[1]);
    return 2;
  }
  long rate = atol(argv[2]);
  if (rate <= 0) return 2;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  long made = 0;
  char ticket[32], archive[32], old_ticket[32] = "", old_archive[32] = "", text[128];
  while (!stop) {
    snprintf(archive, sizeof archive, "M%07ld.ZIP", made % 10000000);
    snprintf(ticket, sizeof ticket, "M%07ld.TIC", made % 10000000);
    if (put(".churn.tmp", "an archive that arrives and goes") != 0 ||
        rename(".churn.tmp", archive) != 0)
      return 1;
    snprintf(text, sizeof text, "File %s\r\nDesc arrives and goes\r\n", archive);
    if (put(ticket, text) != 0) return 1;
    if (old_ticket[0] != '\0') {
      unlink(old_ticket);
      unlink(old_archive);
    }
    strcpy(old_ticket, ticket);
    strcpy(old_archive, archive);
    ++made;
    next.tv_nsec += 1000000000L / rate;
    while (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
    while (!stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {
    }
  }
  if (old_ticket[0] != '\0') {
    unlink(old_ticket);
    unlink(old_archive);
  }
  printf("%ld\n", made);
  return 0;
}

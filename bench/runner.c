/* Times one run of a command for the benchmark.
 * Usage: runner TIMEOUT_SECONDS DIR PROGRAM [ARG...]
 * Runs PROGRAM in DIR with standard input, output and error on /dev/null (so
 * that nothing waits for a terminal), and prints one line:
 *   WALL_NANOSECONDS MAX_RSS_KIB STATUS USER_NANOSECONDS SYSTEM_NANOSECONDS
 * STATUS is the exit status, 128 + the signal number when the command was
 * killed, or "timeout" when it ran longer than TIMEOUT_SECONDS and was killed.
 * Wall time is CLOCK_MONOTONIC from before fork to after wait4; the peak
 * resident set and the user and system times are the child's, from wait4. */
#define _DEFAULT_SOURCE /* wait4 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t timed_out = 0;
static volatile pid_t child = 0;

static void on_alarm(int signal_number) {
  (void)signal_number;
  timed_out = 1;
  if (child > 0) kill(child, SIGKILL);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: runner TIMEOUT_SECONDS DIR PROGRAM [ARG...]\n");
    return 2;
  }
  long timeout = strtol(argv[1], NULL, 10);
  if (timeout < 1) {
    fprintf(stderr, "runner: TIMEOUT_SECONDS must be positive\n");
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, NULL); /* no SA_RESTART: wait4 returns EINTR */

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("runner: fork");
    return 2;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || chdir(argv[2]) != 0) _exit(126);
    if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
    if (null_fd > 2) close(null_fd);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  child = pid;
  alarm((unsigned)timeout);

  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("runner: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  alarm(0);

  long long nanoseconds =
      (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  long long user = (long long)usage.ru_utime.tv_sec * 1000000000LL +
                   (long long)usage.ru_utime.tv_usec * 1000LL;
  long long system = (long long)usage.ru_stime.tv_sec * 1000000000LL +
                     (long long)usage.ru_stime.tv_usec * 1000LL;
  char status_text[24];
  if (timed_out)
    snprintf(status_text, sizeof status_text, "timeout");
  else if (WIFSIGNALED(status))
    snprintf(status_text, sizeof status_text, "%d", 128 + WTERMSIG(status));
  else
    snprintf(status_text, sizeof status_text, "%d", WEXITSTATUS(status));
  printf("%lld %ld %s %lld %lld\n", nanoseconds, usage.ru_maxrss, status_text, user, system);
  return 0;
}

/* One application of the fleet simulation (bench/fleet.py): writes numbered,
 * time-stamped lines to its standard output, the agent's standard input, at
 * a steady rate for a given time, then closes it.
 *
 *   fleet_writer AGENT_ID LINES_PER_SECOND SECONDS LINE_BYTES RESULT_FILE
 *
 * Each line is "F<agent, 5 digits> <sequence, 10 digits> <CLOCK_REALTIME
 * microseconds, 16 digits> " padded with 'x' to LINE_BYTES, the line feed
 * included. The lines due so far are written every 10 ms (a step's lines
 * share its write time), so a writer that a full pipe held back catches up
 * and the count is always floor(rate * seconds). At the end it appends
 * "<agent> <lines written> <status>" to RESULT_FILE (status 0, or 1 when the
 * agent stopped reading). Exits 0, or 1 on a usage error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kStepNs = 10 * 1000 * 1000, kMinLine = 40, kMaxLine = 4096 };

static int64_t ns_of(const struct timespec* t) {
  return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec;
}

static int write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s AGENT_ID LINES_PER_SECOND SECONDS LINE_BYTES RESULT_FILE\n",
            argv[0]);
    return 1;
  }
  const unsigned agent = (unsigned)strtoul(argv[1], NULL, 10);
  const double rate = strtod(argv[2], NULL);
  const double seconds = strtod(argv[3], NULL);
  const int line_bytes = atoi(argv[4]);
  if (agent > 99999 || rate < 0 || seconds <= 0 || line_bytes < kMinLine || line_bytes > kMaxLine) {
    fprintf(stderr, "fleet_writer: bad arguments\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const uint64_t total = (uint64_t)(rate * seconds);
  /* A step's lines in one buffer: at most rate * 10 ms lines, or all of a
   * backlog; grown when a catch-up needs more. */
  size_t cap = 64 * (size_t)line_bytes;
  char* buf = malloc(cap);
  if (!buf) return 1;

  struct timespec start, next, now, wall;
  clock_gettime(CLOCK_MONOTONIC, &start);
  next = start;
  uint64_t sent = 0;
  int status = 0;
  while (sent < total) {
    next.tv_nsec += kStepNs;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec += 1;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = (double)(ns_of(&now) - ns_of(&start)) / 1e9;
    uint64_t due = elapsed >= seconds ? total : (uint64_t)(rate * elapsed);
    if (due > total) due = total;
    if (due <= sent) continue;
    size_t need = (size_t)(due - sent) * (size_t)line_bytes;
    if (need > cap) {
      cap = need;
      char* grown = realloc(buf, cap);
      if (!grown) return 1;
      buf = grown;
    }
    clock_gettime(CLOCK_REALTIME, &wall);
    const long long wall_us = (long long)wall.tv_sec * 1000000 + wall.tv_nsec / 1000;
    char* p = buf;
    for (uint64_t seq = sent; seq < due; ++seq) {
      int n = snprintf(p, (size_t)line_bytes + 1, "F%05u %010llu %016lld ", agent,
                       (unsigned long long)seq, wall_us);
      memset(p + n, 'x', (size_t)(line_bytes - 1 - n));
      p[line_bytes - 1] = '\n';
      p += line_bytes;
    }
    if (write_all(buf, need) != 0) {
      status = 1;
      break;
    }
    sent = due;
  }
  close(STDOUT_FILENO);
  int fd = open(argv[5], O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    char line[96];
    int n = snprintf(line, sizeof line, "%u %llu %d\n", agent, (unsigned long long)sent, status);
    if (write(fd, line, (size_t)n) != n) status = 1;
    close(fd);
  }
  free(buf);
  return 0;
}

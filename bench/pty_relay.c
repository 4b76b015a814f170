/* The floor of any terminal bridge on this machine: one process holds a
 * pseudo-terminal running /bin/sh and copies bytes both ways between its
 * master and one loopback TCP connection, with no framing and no event loop
 * beyond poll(); a separate client process drives the shell over that
 * connection exactly as terminal_bench drives the agent's WebSocket.
 *
 *   pty_relay echo [COUNT]     single keys to cat in raw mode: p50/p99 in us
 *   pty_relay throughput FILE  the shell cats FILE, then prints an end mark
 *
 * Prints one key=value line, as terminal_bench does. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char *what) {
  fprintf(stderr, "pty_relay: %s: %s\n", what, strerror(errno));
  exit(1);
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* The shell on a new pseudo-terminal; returns the master. */
static int spawn_shell(pid_t *pid) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) die("openpt");
  const char *name = ptsname(master);
  if (name == NULL) die("ptsname");
  *pid = fork();
  if (*pid < 0) die("fork");
  if (*pid == 0) {
    setsid();
    int slave = open(name, O_RDWR);
    if (slave < 0) _exit(127);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    execl("/bin/sh", "sh", (char *)NULL);
    _exit(127);
  }
  return master;
}

/* Copies both ways until either side ends. */
static void relay(int sock) {
  pid_t shell;
  int master = spawn_shell(&shell);
  static char buf[65536];
  struct pollfd fds[2] = {{sock, POLLIN, 0}, {master, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      ssize_t n = read(sock, buf, sizeof buf);
      if (n <= 0 || write_all(master, buf, (size_t)n) != 0) break;
    }
    if (fds[1].revents) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0 || write_all(sock, buf, (size_t)n) != 0) break;
    }
  }
  kill(shell, SIGKILL);
  waitpid(shell, NULL, 0);
}

/* Reads until mark has arrived; returns the bytes received. */
static size_t read_until(int sock, const char *mark) {
  static char buf[65536];
  char tail[512] = "";
  size_t kept = 0, total = 0, len = strlen(mark);
  for (;;) {
    ssize_t n = read(sock, buf, sizeof buf);
    if (n <= 0) die("read");
    total += (size_t)n;
    /* The last bytes of the previous read and this one's first: a mark cut
     * between two reads is still found. */
    size_t head = (size_t)n < sizeof tail / 2 ? (size_t)n : sizeof tail / 2;
    memcpy(tail + kept, buf, head);
    tail[kept + head] = '\0';
    if (memmem(tail, kept + head, mark, len) || memmem(buf, (size_t)n, mark, len)) return total;
    size_t keep = (size_t)n < len ? (size_t)n : len;
    memcpy(tail, buf + n - keep, keep);
    kept = keep;
  }
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static void echo_keys(int sock, int count) {
  const char *setup = "stty raw -echo; echo RE\"\"ADY; exec cat\n";
  if (write_all(sock, setup, strlen(setup)) != 0) die("write");
  read_until(sock, "READY");
  double *us = calloc((size_t)count, sizeof *us);
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    char key = (char)('a' + i % 26);
    double start = now_us();
    if (write_all(sock, &key, 1) != 0) die("write");
    for (;;) {
      ssize_t n = read(sock, buf, sizeof buf);
      if (n <= 0) die("read");
      if (memchr(buf, key, (size_t)n)) break;
    }
    us[i] = now_us() - start;
  }
  qsort(us, (size_t)count, sizeof *us, cmp);
  size_t p99 = (size_t)(0.99 * count);
  if (p99 >= (size_t)count) p99 = (size_t)count - 1;
  printf("relay_echo count=%d p50_us=%.1f p99_us=%.1f\n", count, us[count / 2], us[p99]);
  free(us);
}

static void throughput(int sock, const char *file) {
  char cmd[4096];
  snprintf(cmd, sizeof cmd, "stty -echo; cat '%s'; echo END-OF-\"\"OUTPUT\n", file);
  double start = now_us();
  if (write_all(sock, cmd, strlen(cmd)) != 0) die("write");
  size_t total = read_until(sock, "END-OF-OUTPUT");
  double s = (now_us() - start) / 1e6;
  printf("relay bytes=%zu seconds=%.3f bytes_per_s=%.0f\n", total, s, (double)total / s);
}

int main(int argc, char **argv) {
  if (argc < 2 || (strcmp(argv[1], "echo") != 0 && strcmp(argv[1], "throughput") != 0) ||
      (strcmp(argv[1], "throughput") == 0 && argc < 3)) {
    fprintf(stderr, "usage: pty_relay echo [COUNT] | throughput FILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int one = 1;
  int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t alen = sizeof addr;
  if (lsock < 0 || bind(lsock, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(lsock, 1) != 0 || getsockname(lsock, (struct sockaddr *)&addr, &alen) != 0)
    die("listen");
  pid_t relay_pid = fork();
  if (relay_pid < 0) die("fork");
  if (relay_pid == 0) {
    int sock = accept(lsock, NULL, NULL);
    if (sock < 0) die("accept");
    close(lsock);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    relay(sock);
    _exit(0);
  }
  close(lsock);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) die("connect");
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (strcmp(argv[1], "echo") == 0)
    echo_keys(sock, argc > 2 ? atoi(argv[2]) : 2000);
  else
    throughput(sock, argv[2]);
  close(sock);
  waitpid(relay_pid, NULL, 0);
  return 0;
}

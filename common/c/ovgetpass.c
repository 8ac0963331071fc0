/* Secrets typed on the terminal, read without echo. */
#include "ovgetpass.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

/* Asks for a secret on the controlling terminal, or on standard input and standard error when
   there is none: getpass_obuf turns echo off, prompts through put, reads up to the line end and
   then restores the terminal. */
static void put(int fd, const char *s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

int getpass_obuf(const char *prompt, char *buf, size_t size) {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  int in = tty >= 0 ? tty : STDIN_FILENO;
  int out = tty >= 0 ? tty : STDERR_FILENO;
  struct termios old;
  int echo_off = tcgetattr(in, &old) == 0;
  if (echo_off) {
    struct termios quiet = old;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    /* TCSAFLUSH drops input typed before echo went off. echo_off stays true only if the change
       succeeded, since only then is there a state to restore. */
    echo_off = tcsetattr(in, TCSAFLUSH, &quiet) == 0;
  }
  put(out, prompt);

  size_t n = 0, typed = 0;
  int rc = -1;
  for (;;) {
    char c;
    ssize_t r = read(in, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (typed > 0) rc = 0; /* a last line without its line end */
      break;
    }
    if (c == '\n') {
      rc = 0;
      break;
    }
    if (n + 1 < size) buf[n++] = c;
    ++typed;
  }
  if (size > 0) buf[n] = '\0';
  /* typed counts what was entered, n what was stored: with a size of 8, 7 characters return 7,
     while 8 give -2 and the cut secret is wiped. */
  if (rc == 0) rc = typed >= size ? -2 : (int)n;
  if (rc < 0 && size > 0) explicit_bzero(buf, size);

  if (echo_off) tcsetattr(in, TCSAFLUSH, &old);
  put(out, "\n");
  if (tty >= 0) close(tty);
  return rc;
}

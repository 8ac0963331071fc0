/* A FastCGI application on libfcgi for the FastCGI client's end-to-end tests: each request is
 * answered with the process id, the number of requests this process has served and the number
 * of body bytes it read. */
#include <fcgi_stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  int count = 0;
  while (FCGI_Accept() >= 0) {
    const char *cl = getenv("CONTENT_LENGTH");
    const long want = cl != NULL ? atol(cl) : 0;
    long got = 0;
    char buf[8192];
    size_t n;
    while (got < want && (n = fread(buf, 1, sizeof buf, stdin)) > 0) got += (long)n;
    ++count;
    printf("Content-Type: text/plain\r\n\r\npid=%d count=%d body=%ld\n", (int)getpid(), count, got);
  }
  return 0;
}

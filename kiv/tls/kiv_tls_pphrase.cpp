// Pass phrases of encrypted private keys, asked for while the contexts are built at start-up:
// typed on the terminal, printed by a configured program, or read from a pass-phrase file.
// A phrase obtained once is offered to the other keys of the same start-up, so one phrase shared
// by several keys is asked for once. Phrases live only in this process and only during the
// start-up: never in shared memory, a log line or a file, and every buffer that held one is
// overwritten before it is given back.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kiv_tls.h"
#include "ovcodec.h"
#include "ovlog.h"

namespace {

constexpr int PHRASE_MIN = 4;
constexpr int PHRASE_BUF = 8192;
constexpr int STORED_FORM = 256;   // a stored phrase (scrambled, Base64) with its NUL
constexpr int EXEC_TIMEOUT_MS = 20000;

struct StoredPhrase {
  char form[STORED_FORM];
};

// The run of one start-up.
struct Run {
  std::vector<StoredPhrase> phrases;  // phrases that dialogs gave during this run, stored form
  int dialogs = 0;                    // callback calls that had to find a phrase
};
Run run;

// The key being read.
struct Current {
  const pphrase_key_t *key = nullptr;
  int offered = 0;       // stored phrases of the run already tried for this key
  int dialog_calls = 0;  // callback calls for this key
  int retries = 0;       // wrong typed phrases
  bool header_due = true;
  bool from_dialog = false;
  char phrase[PHRASE_BUF];  // the last phrase handed to the library
};
Current cur;

void wipe(void *p, size_t n) { OPENSSL_cleanse(p, n); }

// Copies phrase into buf (num bytes) and remembers it as the last phrase handed over.
int hand_over(const char *phrase, char *buf, int num) {
  const int len = static_cast<int>(std::strlen(phrase));
  if (len >= num) return -1;
  std::memcpy(buf, phrase, static_cast<size_t>(len) + 1);
  if (phrase != cur.phrase) std::snprintf(cur.phrase, sizeof cur.phrase, "%s", phrase);
  return len;
}

int offer_stored(const StoredPhrase &s, char *buf, int num) {
  char plain[PHRASE_BUF];
  int r = decrypt_password(plain, sizeof plain, s.form) < 0 ? -1 : hand_over(plain, buf, num);
  wipe(plain, sizeof plain);
  return r;
}

// Standard error goes to standard output while the terminal dialog runs, where the boot tool
// shows it; it is given back on every path.
struct StderrToStdout {
  int saved = -1;
  StderrToStdout() {
    std::fflush(stderr);
    saved = dup(STDERR_FILENO);
    if (saved >= 0) dup2(STDOUT_FILENO, STDERR_FILENO);
  }
  ~StderrToStdout() {
    std::fflush(stderr);
    if (saved >= 0) {
      dup2(saved, STDERR_FILENO);
      close(saved);
    }
  }
};

int builtin_dialog(const pphrase_key_t &k, char *buf, int num, int verify) {
  StderrToStdout redirect;
  if (run.dialogs == 1)
    std::printf("Some of your private key files are encrypted for security reasons.\n"
                "In order to read them you have to enter the pass phrases.\n");
  if (cur.header_due) {
    if (k.proxy_name != nullptr)
      std::printf("\nReverseProxy:%s Client PrivateKey (%s)\n", k.proxy_name, k.key_type);
    else
      std::printf("\nServer %s:%d (%s)\n", k.host, k.port, k.key_type);
    cur.header_due = false;
  }
  std::fflush(stdout);
  for (;;) {
    if (EVP_read_pw_string(cur.phrase, static_cast<int>(sizeof cur.phrase), "Enter pass phrase:", verify) != 0) return -1;
    if (static_cast<int>(std::strlen(cur.phrase)) >= PHRASE_MIN) break;
    std::printf("Phrase is too short. It needs to be at least %d characters.\n", PHRASE_MIN);
    std::fflush(stdout);
  }
  cur.from_dialog = true;
  return hand_over(cur.phrase, buf, num);
}

int exec_dialog(const pphrase_key_t &k, char *buf, int num) {
  char where[512];
  if (k.proxy_name != nullptr)
    std::snprintf(where, sizeof where, "ReverseProxy:%s", k.proxy_name);
  else
    std::snprintf(where, sizeof where, "%s:%d", k.host, k.port);
  const char *argv[] = {k.dialog, where, k.key_type, nullptr};
  const int n = exec_cmd(argv, cur.phrase, static_cast<int>(sizeof cur.phrase));
  ovlog_trace("pass phrase program %s answered %d characters", k.dialog, n);
  if (n < 0) return -1;
  cur.from_dialog = true;
  return hand_over(cur.phrase, buf, num);
}

int file_dialog(const pphrase_key_t &k, char *buf, int num) {
  char encoded[OV_PPD_LINE_MAX + 1];
  if (find_ppd_from_file(k.dialog, k.sslname, encoded, sizeof encoded) < 0) {
    std::printf(k.proxy_name != nullptr ? "proxysslname (%s) is not found in the file (%s)\n"
                                        : "sslname (%s) is not found in the file (%s)\n",
                k.sslname, k.dialog);
    std::fflush(stdout);
    return -1;
  }
  char plain[PHRASE_BUF];
  const int d = decrypt_password(plain, sizeof plain, encoded);
  wipe(encoded, sizeof encoded);
  int r = -1;
  if (d < 0) {
    r = -1;
  } else if (static_cast<int>(std::strlen(plain)) < PHRASE_MIN) {
    std::printf("Phrase is too short. It needs to be at least %d characters\n", PHRASE_MIN);
    std::fflush(stdout);
  } else if (static_cast<int>(std::strlen(plain)) < num) {
    cur.from_dialog = true;
    r = hand_over(plain, buf, num);
  }
  wipe(plain, sizeof plain);
  return r;
}

int pphrase_handle_cb(char *buf, int num, int w, void *) {
  if (buf == nullptr || num < 1 || cur.key == nullptr) return -1;
  const pphrase_key_t &k = *cur.key;
  run.dialogs++;
  cur.dialog_calls++;
  int r;
  if (cur.dialog_calls <= static_cast<int>(run.phrases.size())) {
    r = offer_stored(run.phrases[static_cast<size_t>(cur.dialog_calls - 1)], buf, num);
  } else {
    switch (k.dialog_type) {
      case PPD_BUILTIN: r = builtin_dialog(k, buf, num, w); break;
      case PPD_EXEC: r = exec_dialog(k, buf, num); break;
      case PPD_FILE: r = file_dialog(k, buf, num); break;
      default:
        cur.from_dialog = true;
        r = -1;
        break;
    }
  }
  if (r >= 0) return r;
  ERR_raise(ERR_LIB_PEM, PEM_R_PROBLEMS_GETTING_PASSWORD);
  wipe(buf, static_cast<size_t>(num));
  return -1;
}

void remember(const char *phrase) {
  StoredPhrase s;
  // A phrase whose stored form does not fit is asked for again by the next key that needs it.
  if (encrypt_password(s.form, sizeof s.form, phrase) >= 0) run.phrases.push_back(s);
  wipe(&s, sizeof s);
}

}  // namespace

int exec_cmd(const char *const argv[], char *buf, int num) {
  if (num < 1) return -1;
  buf[0] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(1);
    // No shell: the path and its arguments are taken as they are.
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(1);
  }
  close(fds[1]);
  int n = 0;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timed_out = false;
  while (n < num - 1) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= EXEC_TIMEOUT_MS) {
      timed_out = true;
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(EXEC_TIMEOUT_MS - spent));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char ch;
    const ssize_t got = read(fds[0], &ch, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || ch == '\r' || ch == '\n') break;
    buf[n++] = ch;
  }
  buf[n] = '\0';
  close(fds[0]);
  // A program still running after the time limit is ended, so start-up never waits on it.
  if (timed_out) kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return n;
}

int find_ppd_from_file(const char *filename, const char *sslname, char *buf, size_t size) {
  FILE *f = std::fopen(filename, "r");
  if (f == nullptr) return -1;
  char line[OV_PPD_LINE_MAX + 1];
  int found = -1;
  while (found < 0 && std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '\0' || line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    line[std::strcspn(line, "\r\n")] = '\0';
    char *save = nullptr;
    const char *name = strtok_r(line, ":", &save);
    if (name == nullptr || std::strcmp(name, sslname) != 0) continue;
    const char *value = strtok_r(nullptr, ":", &save);
    if (value == nullptr) continue;
    std::snprintf(buf, size, "%s", value);
    found = 0;
  }
  wipe(line, sizeof line);
  std::fclose(f);
  return found;
}

EVP_PKEY *ssl_read_key_with_phrase(const pphrase_key_t &k, ssl_key_reader read) {
  cur.key = &k;
  cur.offered = 0;
  cur.dialog_calls = 0;
  cur.retries = 0;
  cur.header_due = true;
  EVP_PKEY *key = nullptr;
  for (;;) {
    cur.from_dialog = false;
    cur.phrase[0] = '\0';
    ERR_clear_error();
    key = read(k.path, pphrase_handle_cb, nullptr);
    if (key != nullptr) break;
    if (cur.offered < static_cast<int>(run.phrases.size())) {
      cur.offered++;
      continue;
    }
    const bool typed = k.dialog_type == PPD_BUILTIN;
    if (typed && cur.from_dialog && cur.retries <= 4) {
      const int left = 5 - cur.retries;
      std::printf("Bad passphrase - try again (%d more retr%s permitted).\n", left, left == 1 ? "y" : "ies");
      std::fflush(stdout);
      cur.retries++;
      if (cur.retries > 2) sleep(static_cast<unsigned>((cur.retries - 2) * 5));
      continue;
    }
    SSLLogError("%s", cur.from_dialog ? "Init: Pass phrase incorrect" : "Init: Private key not found");
    if (typed) {
      std::printf("%s**Stopped\n",
                  cur.from_dialog ? "Error: Pass phrase is incorrect.\n" : "Error: Private key is not found.\n");
      std::fflush(stdout);
    }
    break;
  }
  if (key != nullptr && cur.phrase[0] != '\0' && cur.from_dialog) remember(cur.phrase);
  wipe(cur.phrase, sizeof cur.phrase);
  cur.key = nullptr;
  return key;
}

void ssl_pphrase_run_end() {
  for (StoredPhrase &s : run.phrases) wipe(&s, sizeof s);
  run.phrases.clear();
  run.phrases.shrink_to_fit();
  run.dialogs = 0;
}

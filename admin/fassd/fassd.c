/* fassd: the pass-phrase file tool. It links only the C library: the encoding, the file rewrite
   and the prompt come from the C-only helpers that the handler's TLS layer shares. */
#include "fassd.h"

#include <stdio.h>
#include <string.h>

#include "ovcodec.h"
#include "ovgetpass.h"
#include "ovkeyfile.h"
#include "ovversion_build.h"

void usage(void) {
  printf("Usage: fassd [-p passwd] ppd_filename sslname\n"
         " \t -p passwd: password of private key. \n"
         " \t ppd_filename: output file for PassPhraseDialog. \n"
         " \t sslname: name of SSL(PROXY_SSL) section. \n"
         " \t -v: show version (also -V). \n");
}

/* Longest phrase whose entry "name:encoded:" still fits one line the handler reads: the encoded
   value of n data bytes (phrase, NUL, salt) takes (n + 2) / 3 * 4 characters. */
static int phrase_fits(const char *sslname, size_t len) {
  size_t n = len + 1 + OV_PPD_SALT;
  if (n > OV_PPD_DATA_MAX) n = OV_PPD_DATA_MAX;
  return strlen(sslname) + 2 + (n + 2) / 3 * 4 <= OV_PPD_LINE_MAX;
}

int parse_arg(int argc, char **argv, struct fassd_args *args, char *phrase) {
  int i = 1;
  args->have_phrase = 0;
  while (i < argc && argv[i][0] == '-') {
    const char *opt = argv[i];
    if (opt[1] == 'v' || opt[1] == 'V') {
      printf("%s\n", ORVANE_VERSION_TEXT_BUILD);
      return 0;
    }
    if (opt[1] != 'p') {
      fprintf(stderr, "unknown paramater: %s\n", opt);
      usage();
      return -1;
    }
    if (i + 1 >= argc) {
      usage();
      return -1;
    }
    char *arg = argv[i + 1];
    size_t len = strlen(arg);
    if (len > FASSD_BUF - 1) {
      explicit_bzero(arg, len);
      fprintf(stderr, "password is too long\n");
      return -1;
    }
    memcpy(phrase, arg, len + 1);
    explicit_bzero(arg, len);
    args->have_phrase = 1;
    i += 2;
  }
  if (argc - i != 2) {
    usage();
    return -1;
  }
  args->file = argv[i];
  args->sslname = argv[i + 1];
  /* A colon would end the name early for the reader; a line end would split the entry and could
     forge another section's line. */
  if (strpbrk(args->sslname, ":\r\n") != NULL) {
    fprintf(stderr, "sslname (%s) contains illegal character\n", args->sslname);
    return -1;
  }
  return 1;
}

int getpass_from_user(char *phrase) {
  char confirm[FASSD_BUF];
  int rc = -1;
  int n = getpass_obuf("New password: ", phrase, FASSD_BUF);
  if (n == -2) {
    fprintf(stderr, "password too long\n");
  } else if (n >= 0) {
    int m = getpass_obuf("Confirm: ", confirm, sizeof confirm);
    if (m == -2)
      fprintf(stderr, "password too long\n");
    else if (m >= 0 && strcmp(phrase, confirm) != 0)
      fprintf(stderr, "password not match\n");
    else if (m >= 0)
      rc = 1;
  }
  explicit_bzero(confirm, sizeof confirm);
  if (rc < 0) explicit_bzero(phrase, FASSD_BUF);
  return rc;
}

/* Comments: empty lines and lines beginning with CR or '#'. An entry's name is the text before
   its first colon, leading colons skipped, as the handler reads it. */
static int same_name(const char *line, size_t len, const void *arg) {
  const char *name = arg;
  if (len == 0 || line[0] == '\r' || line[0] == '#') return 0;
  size_t i = 0;
  while (i < len && line[i] == ':') ++i;
  size_t end = i;
  while (end < len && line[end] != ':') ++end;
  return end - i == strlen(name) && memcmp(line + i, name, end - i) == 0;
}

int update_password_file(const char *file, const char *sslname, const char *encoded) {
  char entry[OV_PPD_LINE_MAX + 1];
  int n = snprintf(entry, sizeof entry, "%s:%s:", sslname, encoded);
  if (n < 0 || (size_t)n >= sizeof entry) {
    explicit_bzero(entry, sizeof entry);
    fprintf(stderr, "password is too long\n");
    return -1;
  }
  struct ov_keyfile kf = {
      .path = file,
      .entry = entry,
      .same_key = same_name,
      .arg = sslname,
      .split_pieces = 0,
      .create_mode = 0600,
      .force_mode = 1,
  };
  int rc = ov_keyfile_update(&kf, NULL, 0);
  explicit_bzero(entry, sizeof entry);
  if (rc == OV_KEYFILE_ERR_TEMP) {
    fprintf(stderr, "unable to create temporary file\n");
    return -1;
  }
  if (rc < 0) {
    fprintf(stderr, "file(%s) open error!!!\n", file);
    return -1;
  }
  printf("%sPassword for %s\n", rc == OV_KEYFILE_UPDATED ? "Updating " : "Adding ", sslname);
  return 1;
}

int main_fassd(int argc, char **argv) {
  char phrase[FASSD_BUF], encoded[FASSD_BUF];
  struct fassd_args args;
  int rc = parse_arg(argc, argv, &args, phrase);
  if (rc == 0) return 0;
  if (rc > 0 && !args.have_phrase) rc = getpass_from_user(phrase);
  if (rc > 0 && !phrase_fits(args.sslname, strlen(phrase))) {
    fprintf(stderr, "password is too long\n");
    rc = -1;
  }
  if (rc > 0 && encrypt_password(encoded, sizeof encoded, phrase) < 0) {
    fprintf(stderr, "unable to read random bytes for the salt\n");
    rc = -1;
  }
  explicit_bzero(phrase, sizeof phrase);
  if (rc > 0) rc = update_password_file(args.file, args.sslname, encoded);
  explicit_bzero(encoded, sizeof encoded);
  return rc > 0 ? 0 : 255;
}

#pragma once
/* fassd: stores the pass phrase of an encrypted private key, scrambled, in a pass-phrase file
   under the name of the TLS section that uses the key. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FASSD_BUF = 8192 }; /* phrase, confirmation and encoded value */

struct fassd_args {
  const char *file;
  const char *sslname;
  int have_phrase; /* 1 when -p gave the phrase */
};

/* Reads the command line; a -p phrase is copied into phrase (FASSD_BUF bytes) and its argument
   text overwritten with zeros. 1 to go on, 0 after -v (version printed), -1 after a message. */
int parse_arg(int argc, char **argv, struct fassd_args *args, char *phrase);
/* Asks twice without echo; 1 with the phrase in phrase, or -1 after a message (phrase zeroed). */
int getpass_from_user(char *phrase);
/* Writes the entry "name:encoded:" into the file, replacing the first entry of that name; prints
   "Adding " or "Updating " and "Password for <name>". 1, or -1 after a message. */
int update_password_file(const char *file, const char *sslname, const char *encoded);
/* The whole tool; returns the exit status. */
int main_fassd(int argc, char **argv);
void usage(void);

#ifdef __cplusplus
}
#endif

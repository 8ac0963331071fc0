#pragma once
// tralp: creates a password file for Basic and Digest authentication, or adds or replaces one
// user's entry in it.

#include <cstddef>
#include <string>

#include "ovlog.h"

#define MKPW_MSG(...) ovlog(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)
#define MKPW_ERRNO(...) ovlog_errno(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)

// Longest user name, realm, password, file name and whole entry.
constexpr int TRALP_MAX = 8191;
// A plain-text password is cut to this many characters.
constexpr size_t TRALP_PLAIN_MAX = 119;

struct tralp_args {
  bool digest = false;
  char form = 0;             // 'm' (MD5-crypt, the default), 's' (SHA-1) or 't' (plain)
  bool have_password = false;
  char password[TRALP_MAX + 1] = {};  // the -p value, its argument text wiped
  const char *realm = nullptr;
  const char *file = nullptr;
  const char *user = nullptr;
  ~tralp_args();
};

void tralp_usage();
// 1 to go on, 0 after the version line, -1 after a message (and the usage where it belongs).
int check_args(int argc, char **argv, tralp_args *a);

// The Basic password form of pw for form 'm', 's' or 't'; salt8 gives the 8 MD5-crypt salt
// characters (from the system's random source when null). Empty on failure.
std::string tralp_basic_form(char form, const char *pw, const char *salt8 = nullptr);
// 32 lower-case hex characters of MD5(user ":" realm ":" pw).
std::string tralp_digest_ha1(const char *user, const char *realm, const char *pw);
// The entry (without line feed) and its key; 1, or -1 after a message. The password is wiped.
int mkrecord(tralp_args *a, std::string *entry, std::string *key);
// 1 when an entry line has this key (the text before the first colon of a Basic entry, before the
// second of a Digest entry, or the whole line without it); comments and empty lines never do.
bool tralp_same_key(const char *line, size_t len, const std::string &key, bool digest);

int main_tralp(int argc, char **argv);

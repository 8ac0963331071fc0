// Password-file entries and the update of the file.
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "ovdigest.h"
#include "ovgetpass.h"
#include "ovhash.h"
#include "ovkeyfile.h"
#include "tralp.h"

namespace {

// Builds one user's password-file entry and has it added to the file or put in place of the old
// one. main_tralp runs check_args, mkrecord and ov_keyfile_update in that order; mkrecord prompts
// for a missing password or realm and returns both the entry and its key. The key travels through
// key_match to same_key_cb, which tells the update whether a line belongs to the same user.
// Buffers that held the password or its hash are wiped along the way, so a new exit path must keep
// those wipes.
constexpr size_t PROMPT_BUF = TRALP_MAX + 1;

// Eight salt characters from 48 bits of the system's random source; the format is the one the
// time-seeded generator used to fill, but two runs in one second no longer share a salt.
bool random_salt(char salt[9]) {
  unsigned char raw[6];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
  unsigned long v = 0;
  for (unsigned char b : raw) v = v << 8 | b;
  // Each character stands for 6 bits, so eight of them use up the 6 random bytes: 8 x 6 = 48.
  to64(salt, v, 8);
  salt[8] = '\0';
  return true;
}

// The password typed twice without echo; 1, or -1 after a message.
int prompt_password(char *pw) {
  char again[PROMPT_BUF];
  int rc = -1;
  int n = getpass_obuf("New password: ", pw, PROMPT_BUF);
  if (n >= 0) {
    int m = getpass_obuf("Re-type new password: ", again, sizeof again);
    if (m == -2 || n == -2)
      MKPW_MSG("[MKPW-00005] password is too long. The maximum number of characters is %d.", TRALP_MAX);
    else if (m >= 0 && std::strcmp(pw, again) != 0)
      MKPW_MSG("[MKPW-00009] Re-typed password is different from the original password. ");
    else if (m >= 0)
      rc = 1;
    explicit_bzero(again, sizeof again);
  } else if (n == -2) {
    MKPW_MSG("[MKPW-00005] password is too long. The maximum number of characters is %d.", TRALP_MAX);
  }
  // Clears the caller's buffer on failure, which lets mkrecord return at once without a wipe of
  // its own. pw must have room for PROMPT_BUF bytes.
  if (rc < 0) explicit_bzero(pw, PROMPT_BUF);
  return rc;
}

// "Enter realm: " until a non-empty word is typed; false at the end of input.
bool prompt_realm(std::string *realm) {
  std::string line;
  for (;;) {
    std::fputs("Enter realm: ", stdout);
    // The prompt has no line feed, so it could otherwise stay in the buffer while the program
    // waits for input.
    std::fflush(stdout);
    if (!std::getline(std::cin, line)) return false;
    const size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    // Only the first word is kept: for two blanks and "my realm", b is 2 and e is 4, which gives
    // "my".
    const size_t e = line.find_first_of(" \t\r", b);
    *realm = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return true;
  }
}

// Key of an entry line: up to the colon that ends it, or the whole line.
std::string_view line_key(std::string_view line, bool digest) {
  size_t colon = line.find(':');
  // A Basic line "ann:hash:" has the key "ann"; a Digest line "ann:home:hash:" has "ann:home". A
  // Digest line with a single colon is its own key as a whole.
  if (digest && colon != std::string_view::npos) colon = line.find(':', colon + 1);
  return colon == std::string_view::npos ? line : line.substr(0, colon);
}

// Carries the wanted key through the untyped callback argument. It only borrows the string, which
// must live until the update returns.
struct key_match {
  const std::string *key;
  bool digest;
};

extern "C" int same_key_cb(const char *line, size_t len, const void *arg) {
  const auto *m = static_cast<const key_match *>(arg);
  return tralp_same_key(line, len, *m->key, m->digest) ? 1 : 0;
}

}  // namespace

std::string tralp_basic_form(char form, const char *pw, const char *salt8) {
  if (form == 't') return std::string(pw, strnlen(pw, TRALP_PLAIN_MAX));
  if (form == 's') {
    char out[64];
    sha1_base64(pw, static_cast<int>(std::strlen(pw)), out);
    return out;
  }
  // The prefix takes 6 characters, the salt 8 and the zero byte one, so 15 of the 16 bytes are
  // used. A longer salt8 is cut to 8 by the size of 9 below.
  char salt[16] = "$apr1$";
  if (salt8 != nullptr)
    std::snprintf(salt + 6, 9, "%s", salt8);
  else if (!random_salt(salt + 6))
    return {};
  char out[64];
  MD5Encode(pw, salt, out, sizeof out);
  std::string form_text(out);
  explicit_bzero(out, sizeof out);
  return form_text;
}

std::string tralp_digest_ha1(const char *user, const char *realm, const char *pw) {
  std::string text = std::string(user) + ":" + realm + ":" + pw;
  unsigned char digest[16];
  _MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  MD5Final(digest, &ctx);
  // This text contains the plain password, so it is cleared before the string releases its memory.
  explicit_bzero(text.data(), text.size());
  char hex[33];
  CvtHex(digest, hex);
  return hex;
}

bool tralp_same_key(const char *line, size_t len, const std::string &key, bool digest) {
  // The length is tested first, so line[0] is not read for an empty line.
  if (len == 0 || line[0] == '#') return false;
  return line_key(std::string_view(line, len), digest) == key;
}

int mkrecord(tralp_args *a, std::string *entry, std::string *key) {
  if (!a->have_password && prompt_password(a->password) < 0) return -1;
  // From here on failures are recorded in rc instead of returning, so that the wipe of the
  // password at the end is reached.
  int rc = 1;
  if (a->digest) {
    std::string realm = a->realm != nullptr ? a->realm : "";
    if (a->realm == nullptr && !prompt_realm(&realm)) rc = -1;
    // check_args has already limited a realm given with -r; this catches one typed at the prompt.
    if (rc > 0 && realm.size() > static_cast<size_t>(TRALP_MAX)) {
      MKPW_MSG("[MKPW-00003] realm is too long (%s). The maximum number of characters is %d.", realm.c_str(),
               TRALP_MAX);
      rc = -1;
    }
    if (rc > 0) {
      *key = std::string(a->user) + ":" + realm;
      *entry = *key + ":" + tralp_digest_ha1(a->user, realm.c_str(), a->password) + ":";
      if (entry->size() > static_cast<size_t>(TRALP_MAX)) {
        MKPW_MSG("[MKPW-00010] The combination of user and realm is too long. ");
        rc = -1;
      }
    }
  } else {
    std::string form = tralp_basic_form(a->form, a->password, nullptr);
    // An empty result means failure except in plain form, where an empty password gives an empty
    // text.
    if (form.empty() && a->form != 't') {
      MKPW_ERRNO("[MKPW-00013] Failed to read random bytes for the salt.");
      rc = -1;
    }
    *key = a->user;
    *entry = std::string(a->user) + ":" + form + ":";
    explicit_bzero(form.data(), form.size());
    if (rc > 0 && entry->size() > static_cast<size_t>(TRALP_MAX)) {
      MKPW_MSG("[MKPW-00011] The combination of user and password is too long. ");
      rc = -1;
    }
  }
  explicit_bzero(a->password, sizeof a->password);
  return rc;
}

int main_tralp(int argc, char **argv) {
  tralp_args a;
  int rc = check_args(argc, argv, &a);
  if (rc <= 0) return rc == 0 ? 0 : 255;
  std::string entry, key;
  if (mkrecord(&a, &entry, &key) < 0) return 255;

  // match points to key, and kf to match and to the text of entry, so none of them may change or
  // go away before ov_keyfile_update returns.
  key_match match{&key, a.digest};
  ov_keyfile kf{};
  kf.path = a.file;
  kf.entry = entry.c_str();
  kf.same_key = same_key_cb;
  kf.arg = &match;
  kf.split_pieces = 1;
  kf.create_mode = 0600;  // a new file is the node user's only; an existing one keeps its mode
  kf.force_mode = 0;
  char temp[4200];
  rc = ov_keyfile_update(&kf, temp, sizeof temp);
  // Done before the result is looked at, so that each return below leaves no hash in this string.
  explicit_bzero(entry.data(), entry.size());
  // Tested before the general failure so that the message can name the temporary file.
  if (rc == OV_KEYFILE_ERR_TEMP) {
    MKPW_ERRNO("[MKPW-00001] Failed to open a temporary file. file=%s ", temp);
    return 255;
  }
  if (rc < 0) {
    MKPW_ERRNO("[MKPW-00012] Failed to rewrite the password file. file=%s ", a.file);
    return 255;
  }
  std::fprintf(stderr, "%spassword for user %s\n", rc == OV_KEYFILE_UPDATED ? "Updating " : "Adding ", a.user);
  return 0;
}

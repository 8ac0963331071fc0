// The password-file tool's command line.
#include <cstdio>
#include <cstring>

#include "ovversion.h"
#include "tralp.h"

// Turns the command line into a filled tralp_args, and wipes the password from both places that
// hold it. check_args takes the version flag first, then the options, then exactly two operands,
// and last applies the default form and the length limits. The realm, file and user are pointers
// into argv, which must outlive the struct, while the password is copied. The destructor clears
// that copy even when check_args refuses the command line after taking it.
tralp_args::~tralp_args() { explicit_bzero(password, sizeof password); }

void tralp_usage() {
  std::fprintf(stderr,
               "Usage:\n"
               "\ttralp [-d] [-m|-c|-s|-t] [-p passwd] [-r realm] passwordfile username\n"
               " -d  Digest authentication.  If not set, assume basic authentication.\n"
               " -m  Force MD5 encryption of the password. (default)\n"
               " -c  Force CRYPT encryption of the password. \n"
               " -s  Force SHA encryption of the password.\n"
               " -t  Do not encrypt the password (plaintext).\n"
               " -p  The password (else it is prompted).\n"
               " -r  The realm of a Digest entry (else it is prompted).\n"
               " -v  Show the version (also -V), as the first argument.\n");
}

namespace {

// Returns -1 so that a caller can show the usage and fail in one statement.
int usage_fail() {
  tralp_usage();
  return -1;
}

bool too_long(const char *s) { return std::strlen(s) > static_cast<size_t>(TRALP_MAX); }

}  // namespace

int check_args(int argc, char **argv, tralp_args *a) {
  // Must come before the count check, because "tralp -v" has an argc of only 2.
  if (argc >= 2 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    ov_print_version();
    return 0;
  }
  if (argc < 3) return usage_fail();
  int i = 1;
  // Stops at the first word without a dash; an option placed after the file name therefore counts
  // as an operand and fails the count below.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char letter = argv[i][1];
    switch (letter) {
      case 'd':
        a->digest = true;
        break;
      case 'm':
      case 's':
      case 't':
        // 0 means that no form was chosen yet, so even the same flag given twice is refused.
        if (a->form != 0) {
          MKPW_MSG("[MKPW-00002] Algorithm flag (-c, -m, -s, -t) appears more than once. ");
          return usage_fail();
        }
        a->form = letter;
        break;
      case 'p': {
        if (i + 1 >= argc) return usage_fail();
        char *pw = argv[++i];
        const size_t len = std::strlen(pw);
        // The limit also protects the copy below: 8191 characters and the zero byte exactly fill
        // the 8192 bytes of a->password.
        if (len > static_cast<size_t>(TRALP_MAX)) {
          explicit_bzero(pw, len);
          MKPW_MSG("[MKPW-00005] password is too long. The maximum number of characters is %d.", TRALP_MAX);
          return -1;
        }
        // The copy is the only one kept: the argument text is what other users see in the process
        // list, so it is cleared at once.
        std::memcpy(a->password, pw, len + 1);
        explicit_bzero(pw, len);
        a->have_password = true;
        break;
      }
      case 'r':
        if (i + 1 >= argc) return usage_fail();
        a->realm = argv[++i];
        if (too_long(a->realm)) {
          MKPW_MSG("[MKPW-00003] realm is too long (%s). The maximum number of characters is %d.", a->realm,
                   TRALP_MAX);
          return -1;
        }
        break;
      default:
        MKPW_MSG("[MKPW-00004] Unknown option -%c ", letter);
        return usage_fail();
    }
  }
  // For "tralp -d file ann", argc is 4 and i stops at 2, which leaves the two operands.
  if (argc - i != 2) return usage_fail();
  a->file = argv[i];
  a->user = argv[i + 1];
  // The default is set only after the loop, which needs 0 to notice a second form flag.
  if (a->form == 0) a->form = 'm';
  if (too_long(a->file)) {
    MKPW_MSG("[MKPW-00006] Password file name is too long (%s). The maximum number of characters is %d.", a->file,
             TRALP_MAX);
    return -1;
  }
  if (too_long(a->user)) {
    MKPW_MSG("[MKPW-00007] Username is too long (%s). The maximum number of characters is %d.", a->user, TRALP_MAX);
    return -1;
  }
  // A colon ends the user field of an entry, so one inside the name would change the key that
  // line_key finds.
  if (std::strchr(a->user, ':') != nullptr) {
    MKPW_MSG("[MKPW-00008] Username (%s) cannot include colon (:). ", a->user);
    return -1;
  }
  if (a->have_password)
    std::fprintf(stderr, "Warning: a password given with -p can be read by other users from the process list.\n");
  if (a->form == 't')
    std::fprintf(stderr, "Warning: -t stores the password in clear text; the server accepts no plain-text entry.\n");
  return 1;
}

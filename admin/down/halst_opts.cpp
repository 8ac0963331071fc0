// The shutdown tool's command line.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halst.h"
#include "boottool.h"
#include "ovversion.h"

// Turns the command line into a halst_opts and prints the help. halst_parse_options walks the
// options once, noting errors in a flag instead of stopping, so one run can report several of
// them. opt_flag holds the scope and opt_name its argument; server_scope and the -g case together
// let a group and a server be combined in either order. Rules that depend on the whole line are
// tested after the loop, and the caller may use the options only when the result is
// HALST_PARSE_GO.
void halst_usage() {
  std::printf(
      "Usage: halst [-finw] [-A|g|S|p|s [-k number]] | -h\n"
      "            -h: show command line help\n"
      "            -f config_file: use config_file\n"
      "                instead of the default ovconfig\n"
      "            -i: shut down immediately\n"
      "            -n node_name: halst only one node\n"
      "            -w wait_sec: shut down after wait_sec seconds\n"
      "            -A: shut down all AP servers\n"
      "            -g svg_name: shut down a server group\n"
      "            -S svr_name: shut down all servers with svr_name name\n"
      "            -s svr_name: shut down servers\n"
      "            -k number: used with -s flag, \n"
      "                specifies the number of servers\n"
      "            -p spid: down by server process id\n"
      "            -G timeout_sec: graceful down and shut down timeout_sec seconds\n"
      "            -z: do not ask for confirmation (scripts, service managers)\n"
      "            -v: show version (also -V)\n"
      "            -l: write errors to the standard output too\n"
      "            -N name: send name with the shutdown request\n");
}

namespace {

// Stricter than positive(): a sign, a blank or an empty string fails. The cast is needed because
// isdigit is undefined for negative char values.
bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (!std::isdigit((unsigned char)*s)) return false;
  return true;
}

// A positive decimal number, or 0.
int positive(const char *s) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // The whole string must be a number, so "30s" gives 0, as does an empty one. The upper bound
  // keeps the cast to int in range and also catches the LONG_MAX that strtol returns on overflow.
  return end != s && *end == '\0' && v > 0 && v <= 1000000000 ? (int)v : 0;
}

// Shared by -s and -S. After a conflict or an overlong name the fields are still set, but the
// false result makes the parse fail in the end.
bool server_scope(halst_opts *o, int scope, const char *arg, const char *conflict, const char *too_long) {
  bool ok = true;
  // For "-g grp -s svr" the group moves to opt_name2 before opt_name is overwritten with the
  // server. The test for 0 lets this happen once.
  if (o->opt_flag == HALST_GROUP && o->opt_flag2 == 0) {
    o->opt_flag2 = 3;
    o->opt_name2 = o->opt_name;
  } else if (o->opt_flag != HALST_NODE) {
    DOWN_MSG("%s", conflict);
    ok = false;
  }
  if (!boottool_arg_fits(arg, too_long)) ok = false;
  o->opt_flag = scope;
  o->opt_name = arg;
  return ok;
}

}  // namespace

int halst_parse_options(int argc, char **argv, halst_opts *o) {
  bool bad = false;
  bool any = false;
  int ch;
  // Silences getopt's own messages; the default case reports unknown options through the log.
  opterr = 0;
  optind = 1;
  while ((ch = getopt(argc, argv, "G:hn:g:f:s:k:S:p:iAw:zlvVN:")) != -1) {
    any = true;
    switch (ch) {
      case 'A':
        // This sees just the options to the left. In "-A -p 5" the conflict is found by the test
        // of -p.
        if (o->opt_flag != HALST_NODE) {
          DOWN_MSG("[DOWN-00024] Cannot use -A with other flags.");
          bad = true;
        }
        o->opt_flag = HALST_ALL_SERVERS;
        o->noflag = false;
        break;
      case 'G': {
        const int t = positive(optarg);
        if (t <= 0) {
          DOWN_MSG("[DOWN-00029] Graceful down timeout seconds must be larger than 0.");
          bad = true;
        }
        o->opt_flag = HALST_GRACEFUL;
        // For this scope opt_flag2 is the time limit in seconds, not the mark for a group.
        o->opt_flag2 = t;
        o->noflag = false;
        break;
      }
      case 'N':
        // noflag is left alone, so -N needs another option beside it to pass the final test.
        o->Nflag = true;
        o->down_name = optarg;
        break;
      case 'S':
        if (!server_scope(o, HALST_ALL_OF_SERVER, optarg, "[DOWN-00023] Cannot use -S with other flags except -g.",
                          "[DOWN-00017] Argument for -S is too long. The maximum number of characters is %d."))
          bad = true;
        o->noflag = false;
        break;
      case 's':
        if (!server_scope(o, HALST_SOME_OF_SERVER, optarg, "[DOWN-00021] Cannot use -s with other flags except -g.",
                          "[DOWN-00016] Argument for -s is too long. The maximum number of characters is %d."))
          bad = true;
        o->noflag = false;
        break;
      case 'g':
        if (!boottool_arg_fits(optarg, "[DOWN-00015] Argument for -g is too long. The maximum number of characters is %d."))
          bad = true;
        // The mirror of server_scope, for "-s svr -g grp": the server keeps opt_name and the group
        // goes to opt_name2. A second -g finds opt_flag2 at 3 and falls into the conflict below.
        if ((o->opt_flag == HALST_SOME_OF_SERVER || o->opt_flag == HALST_ALL_OF_SERVER) && o->opt_flag2 == 0) {
          o->opt_flag2 = 3;
          o->opt_name2 = optarg;
        } else {
          if (o->opt_flag != HALST_NODE) {
            DOWN_MSG("[DOWN-00028] Cannot use -g with other flags except -s and -S.");
            bad = true;
          }
          o->opt_flag = HALST_GROUP;
          o->opt_name = optarg;
        }
        o->noflag = false;
        break;
      case 'p':
        if (o->opt_flag != HALST_NODE) {
          DOWN_MSG("[DOWN-00025] Cannot use -p with other flags.");
          bad = true;
        }
        // Nine digits at most, so that the later atoi cannot overflow an int.
        if (!all_digits(optarg) || std::strlen(optarg) > 9) {
          DOWN_MSG("[DOWN-00026] Invalid parameter value (%s) of -p. The parameter value must be an integer.", optarg);
          bad = true;
        }
        o->opt_flag = HALST_SLOT;
        o->opt_name = optarg;
        o->noflag = false;
        break;
      case 'V':
      case 'v':
        ov_print_version();
        return HALST_PARSE_DONE;
      case 'f':
        o->fflag = true;
        o->config_name = optarg;
        o->noflag = false;
        break;
      case 'h':
        halst_usage();
        return HALST_PARSE_DONE;
      case 'i':
        o->immediate = true;
        o->noflag = false;
        break;
      case 'k':
        o->kflag = true;
        // Whether -s is present is checked after the loop, as it may follow -k.
        o->kserver = positive(optarg);
        if (o->kserver <= 0) {
          DOWN_MSG("[DOWN-00022] Invalid parameter value (%s) of -k. The parameter value must be an integer.", optarg);
          bad = true;
        }
        break;
      case 'l':
        // From here on, standard error goes wherever standard output goes. Like -N, this option
        // does not count as a request of its own.
        if (dup2(1, 2) < 0) {
          DOWN_MSG("[DOWN-00004] Internal error. dup2 failed.");
          return HALST_PARSE_FAIL;
        }
        break;
      case 'n':
        if (!boottool_arg_fits(optarg, "[DOWN-00014] Argument for -n is too long. The maximum number of characters is %d."))
          bad = true;
        o->nflag = true;
        o->node_name = optarg;
        o->noflag = false;
        break;
      case 'w':
        // positive() gives 0 for anything unusable, so 0 seconds is refused too.
        o->wait_seconds = positive(optarg);
        if (o->wait_seconds <= 0) {
          DOWN_MSG("[DOWN-00027] Invalid parameter value (%s) of -w. The parameter value must be a positive integer.",
                   optarg);
          bad = true;
        }
        o->noflag = false;
        break;
      case 'z':
        // Clearing noflag makes "halst -z" a valid call: the scope stays HALST_NODE and the whole
        // node goes down unasked.
        o->zflag = true;
        o->noflag = false;
        break;
      default:
        DOWN_MSG("[DOWN-00018] Unknown option %c ", optopt);
        break;
    }
  }
  if (o->kflag && o->opt_flag != HALST_SOME_OF_SERVER) {
    DOWN_MSG("[DOWN-00020] -k requires -s ");
    halst_usage();
    return HALST_PARSE_FAIL;
  }
  // noflag survives only if no option asked for something. "halst" alone passes, since any is
  // false, and is confirmed later; "halst -l" fails here. The general message appears only when no
  // specific one was given.
  if (bad || (any && o->noflag)) {
    if (!bad) DOWN_MSG("[DOWN-00019] Invalid command line arguments. ");
    halst_usage();
    return HALST_PARSE_FAIL;
  }
  return HALST_PARSE_GO;
}

// The boot tool's command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boottool.h"
#include "ovversion.h"
#include "stenk.h"

// Only prints; the parser decides whether the run then ends as done (-h) or as failed (a bad
// command line).
void stenk_usage() {
  std::printf(
      "Usage: stenk [-bBfnow] [g|S|T|A|s [-k number]] | -h\n"
      "            -h: show command line help\n"
      "            -b: boot backup servers also\n"
      "            -B: block client_listen\n"
      "            -f config_file: use config_file\n"
      "                instead of the default ovconfig\n"
      "            -n node_name: boot servers at the node\n"
      "            -o clopt_string: add a CLOPT string\n"
      "            -w: boot servers gracefully\n"
      "            -g svg_name: boot a server group\n"
      "            -S svr_name: boot the MinProc numbers of servers\n"
      "            -s svr_name: boot servers\n"
      "            -k number: used with -s flag, \n"
      "                specifies the number of servers to boot\n"
      "            -T: boot only the Orvane engine\n"
      "            -A: boot all servers\n"
      "            -i: compile orvane.m and then boot\n"
      "            -c <m file>: compile the specified m file and then boot\n"
      "            -V: boot with verbose mode\n"
      "            -a: boot with verbose mode (as -V)\n"
      "            -v: show version\n"
      "            -l: write errors to the standard output too\n"
      "            -L: verbose logging (also -V)\n"
      "            -D: pass -D to every started process\n"
      "            -N name: pass -N name to the manager\n"
      "            -z: with one handler, boot without a listener\n"
      "        Exit status 0: booted; 1: the boot failed; 2: the node runs, but its listener\n"
      "                (with ReusePortFlag, its handlers) could not bind an address\n"
      "                (it tries again every 10 seconds)\n");
}

namespace {

// -s or -S: a server scope; after -g the group becomes the second name.
bool server_scope(stenk_opts *o, int scope, const char *arg, const char *conflict, const char *too_long) {
  bool ok = true;
  // "-g G -s S" arrives here with G as the scope. G moves to opt_name2 and opt_flag2 becomes 3,
  // which tells the server selection to match the group as well as the name. The test for 0 lets
  // this happen once, so a further scope option is refused.
  if (o->opt_flag == STENK_GROUP && o->opt_flag2 == 0) {
    o->opt_flag2 = 3;
    o->opt_name2 = o->opt_name;
  } else if (!o->noflag) {
    // The message goes through "%s" because it is a plain parameter, not a format literal.
    BOOT_MSG("%s", conflict);
    ok = false;
  }
  if (!boottool_arg_fits(arg, too_long)) ok = false;
  // The scope is recorded even after an error, so later options are checked against it. The false
  // result still keeps the boot from going on.
  o->opt_flag = scope;
  o->opt_name = arg;
  o->noflag = false;
  return ok;
}

}  // namespace

// Most errors only set bad, so one run can report several before the usage text is printed and
// STENK_PARSE_FAIL returned. The option strings are copied or stored in o as they are met, and o
// must arrive with its defaults set, since options that are not given leave their fields
// untouched.
int stenk_parse_options(int argc, char **argv, stenk_opts *o) {
  bool bad = false;
  int ch;
  // Silences getopt's own messages, since the default case reports unknown options itself.
  opterr = 0;
  optind = 1;
  // The option string does not start with a colon, so a missing argument also comes back as '?'
  // and ends in the default case, with the option's letter in optopt.
  while ((ch = getopt(argc, argv, "bhn:g:f:s:k:S:TAo:wlBzDaVLvic:N:")) != -1) {
    switch (ch) {
      case 'A':
        // Each scope option clears noflag, so a second one finds it false: "-T -A" is refused at
        // -A. Options such as -b or -w leave noflag alone and combine with any scope.
        if (!o->noflag) {
          BOOT_MSG("[BOOT-00026] Cannot use -A with other flags.");
          bad = true;
        }
        o->opt_flag = STENK_ALL_SERVERS;
        o->noflag = false;
        break;
      case 'T':
        if (!o->noflag) {
          BOOT_MSG("[BOOT-00027] Cannot use -T with other flags.");
          bad = true;
        }
        o->opt_flag = STENK_ENGINE;
        o->noflag = false;
        break;
      case 'S':
        if (!server_scope(o, STENK_MIN_SERVER, optarg, "[BOOT-00028] Cannot use -S with other flags except -g.",
                          "[BOOT-00022] Argument for -S is too long. The maximum number of characters is %d."))
          bad = true;
        break;
      case 's':
        if (!server_scope(o, STENK_ONE_SERVER, optarg, "[BOOT-00029] Cannot use -s with other flags except -g.",
                          "[BOOT-00021] Argument for -s is too long. The maximum number of characters is %d."))
          bad = true;
        break;
      case 'g':
        if (!boottool_arg_fits(optarg, "[BOOT-00020] Argument for -g is too long. The maximum number of characters is %d."))
          bad = true;
        // "-s S -g G" ends in the same state as "-g G -s S": the server stays the main scope and
        // the group becomes the second name. In any other case the group is itself the scope and
        // must be the first one given.
        if ((o->opt_flag == STENK_ONE_SERVER || o->opt_flag == STENK_MIN_SERVER) && o->opt_flag2 == 0) {
          o->opt_flag2 = 3;
          o->opt_name2 = optarg;
        } else {
          if (!o->noflag) {
            BOOT_MSG("[BOOT-00030] Cannot use -g with other flags except -s or -S.");
            bad = true;
          }
          o->opt_flag = STENK_GROUP;
          o->opt_name = optarg;
        }
        o->noflag = false;
        break;
      case 'B': o->block = true; break;
      case 'D': o->dflag = true; break;
      case 'L':
        // Both are needed: verbose_log adds -L to the engine programs' arguments, while verbose
        // makes the boot tool stay attached to the node.
        o->verbose_log = true;
        o->verbose = true;
        break;
      case 'V':
      case 'a': o->verbose = true; break;
      case 'N':
        o->Nflag = true;
        o->mox_name = optarg;
        break;
      case 'b': o->backup = true; break;
      case 'c':
        // Longer names do not fit the tool's buffers; a cut name would compile some other file.
        if (!boottool_arg_fits(optarg, "[BOOT-00034] Argument for -c is too long. The maximum number of characters is %d."))
          bad = true;
        o->cflag = true;
        o->source = optarg;
        break;
      case 'f':
        if (!boottool_arg_fits(optarg, "[BOOT-00034] Argument for -f is too long. The maximum number of characters is %d."))
          bad = true;
        o->fflag = true;
        o->config_name = optarg;
        break;
      case 'o':
        if (!boottool_arg_fits(optarg, "[BOOT-00034] Argument for -o is too long. The maximum number of characters is %d."))
          bad = true;
        o->oflag = true;
        o->clopt = optarg;
        break;
      case 'h':
        // Help and version return at once, so later options are not read and errors collected
        // earlier no longer count.
        stenk_usage();
        return STENK_PARSE_DONE;
      case 'v':
        ov_print_version();
        return STENK_PARSE_DONE;
      case 'i': o->iflag = true; break;
      case 'k': {
        char *end = nullptr;
        // end equal to optarg means no digits were found, and a character left at end rejects
        // input such as "3x". An overflowing number comes back as LONG_MAX or LONG_MIN and fails
        // the range test, which also keeps the later cast to int from changing the value.
        const long k = std::strtol(optarg, &end, 10);
        // A count of no processes (or fewer) would boot nothing and report success.
        if (end == optarg || *end != '\0' || k <= 0 || k > 100000) {
          BOOT_MSG("[BOOT-00035] Invalid parameter value (%s) of -k. The parameter value must be a positive integer.",
                   optarg);
          bad = true;
        }
        o->kflag = true;
        o->kserver = (int)k;
        break;
      }
      case 'l':
        // Takes effect during parsing: descriptor 2 becomes a duplicate of descriptor 1, so
        // whatever is written to it from here on goes to the standard output.
        if (dup2(1, 2) < 0) {
          BOOT_MSG("[BOOT-00002] Internal error. dup2 failed.");
          return STENK_PARSE_FAIL;
        }
        break;
      case 'n':
        if (!boottool_arg_fits(optarg, "[BOOT-00019] Argument for -n is too long. The maximum number of characters is %d."))
          bad = true;
        o->nflag = true;
        o->node_name = optarg;
        break;
      case 'w': o->wait = true; break;
      case 'z': o->zflag = true; break;
      default:
        // An option the tool does not know must not let a boot go on as if it had been honoured.
        BOOT_MSG("[BOOT-00024] Unknown option %c.", optopt);
        stenk_usage();
        return STENK_PARSE_FAIL;
    }
  }
  // Checked after the loop so that -k may stand before or after -s. With -S the count comes from
  // minproc instead, so -k is refused there too.
  if (o->kflag && o->opt_flag != STENK_ONE_SERVER) {
    BOOT_MSG("[BOOT-00023] k flag requires -s.");
    bad = true;
  }
  if (bad) {
    stenk_usage();
    return STENK_PARSE_FAIL;
  }
  // stenk_main compiles a single source and would take orvane.m over the -c file, so giving both
  // is refused.
  if (o->iflag && o->cflag) {
    BOOT_MSG("[BOOT-00033] Both -i and -c are specified. Use only one option. ");
    return STENK_PARSE_FAIL;
  }
  return STENK_PARSE_GO;
}

// The command table, the dispatch of one command line, the history with its recall, and the
// shell's own commands: help, history, repeat, quit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "korad.h"

// clang-format off
const admcmd_s admcmd[ADM_CMD_COUNT] = {
  {0,  "void",         cmd_void,          5,   "", ""},
  {1,  "config",       cmd_config,        9,   "config, cfg: show configuration settings\n", ""},
  {2,  "stat",         cmd_stat,          0xb, "stat, st: thread(process) and service state statistics\n", ""},
  {3,  "suspend",      cmd_suspend,       0,   "suspend, sp: suspend active server process\n",
   "Usage: suspend (sp) -v servername | -s servicename\n            -v servername : suspend server process\n            -s servicename : suspend server process\n"},
  {4,  "resume",       cmd_resume,        0,   "resume, rs: resume suspended server process\n",
   "Usage: resume (rs) -v servername | -s servicename\n            -v servername : resume server process\n            -s servicename : resume server process\n"},
  {5,  "set",          cmd_set,           0,   "set: dynamic configuration of settings\n",
   "Usage: set {-d domainname | -n nodename | -vh vhostname | -g svrgroupname\n          | -v servername | -s servicename | -u uriname | -tcpgw tcpgwname\n          | -plg pluginname} fldname value\n            -d domainname : specify DOMAIN\n            -n nodename : specify NODE\n            -vh vhostname : specify VHOST\n            -g svrgroupname : specify SVRGROUP\n            -v servername : specify SERVER\n            -s servicename : specify SERVICE\n            -u uriname : specify URI\n            -tcpgw tcpgwname : specify TCPGW\n            -plg pluginname : specify PLUGIN\n            fldname : field name\n            value : value to be specified\n"},
  {6,  "boot",         cmd_boot,          0,   "stenk, boot: Orvane boot\n",
   "Usage: stenk (boot) [-bBfnow] [-g|S|T|A|s [-k number]] | -h\n            -h: show command line help\n            -b: boot backup servers also\n            -B: block client_listen\n            -f config_file: use config_file\n                instead of the default ovconfig\n            -n node_name: boot servers at the node\n            -o clopt_string: add a CLOPT string\n            -w: boot servers gracefully\n            -g svg_name: boot a server group\n            -S svr_name: boot the MinProc numbers of servers\n            -s svr_name: boot servers\n            -k number: used with -s flag, \n                specifies the number of servers to boot\n            -T: boot only the Orvane engine\n            -A: boot all servers\n"},
  {7,  "down",         cmd_down,          0,   "halst, down: Orvane down\n",
   "Usage: halst (down) [-finw] [-A|g|S|p|s [-k number]] | -h\n            -h: show command line help\n            -f config_file: use config_file\n                instead of the default ovconfig\n            -i: shut down immediately\n            -n node_name: halst only one node\n            -w wait_sec: shut down after wait_sec seconds\n            -A: shut down all AP servers\n            -g svg_name: shut down a server group\n            -S svr_name: shut down all servers with svr_name name\n            -s svr_name: shut down servers\n            -k number: used with -s flag, \n                specifies the number of servers\n            -p spid: down by server process id\n"},
  {8,  "reboot_svr",   cmd_rebootsvr,     0,   "rebootsvr, rbs: replace server program\n",
   "Usage: reboot_svr (rbs) newfile svrname\n            newfile : server program replacing\n            svrname : server name to be replace\n"},
  {9,  "tmd",          cmd_void,          0,   "", ""},
  {10, "cliinfo",      cmd_cliinfo,       0xb, "cliinfo, ci: show client properties\n",
   "Usage: cliinfo (ci) [-s | -S] [-vh vhostname] [-h kivno]\n            -s : summury of the client info\n            -S : detail summury of the client info\n            -vh vhostname : specify VHOST\n            -h kivno : specify a KIV number to view\n"},
  {11, "svrinfo",      cmd_svrinfo,       0xb, "svrinfo, si: show server properties\n", ""},
  {12, "qpurge",       cmd_qpurge,        0,   "qpurge, qp: purge requests stack in queue\n",
   "Usage: qpurge (qp) -v servername | -s servicename\n            -v servername : purge server process queue\n            -s servicename : purge server process queue\n"},
  {13, "logstart",     cmd_logstart,      0xd, "logstart, logs: start logging\n",
   "Usage: logstart (logs) logfile\n            logfile : filename to write log\n"},
  {14, "logend",       cmd_logend,        0xd, "logend, loge: end logging\n", "Usage: logend (loge)\n"},
  {15, "nodeset",      cmd_nodeset,       1,   "nodeset, ns: set this only in case of getting information\n\t\ton specific node in a multi-node environment\n",
   "Usage: nodeset (ns) nodename\n            nodename : specify NODE\n"},
  {16, "nodeunset",    cmd_nodeunset,     1,   "nodeunset, nus: unset to stop getting information\n\t\ton specific node in a muti-node environment\n",
   "Usage: nodeunset (nus)\n"},
  {17, "orvaneinfo",   cmd_orvaneinfo,    0xb, "orvaneinfo, oi: show Orvane system properties\n", "Usage: orvane (oi)\n"},
  {18, "history",      cmd_history,       9,   "history, hist: show command history\n", ""},
  {19, "hrepeat",      cmd_void,          1,   "", ""},
  {20, "discon",       cmd_discon,        0,   "discon, ds: disconnect a client session by force\n",
   "Usage: discon (ds) [-h kivno] {-a | -i idle_time | -c clid} [-f]\n            -h kivno : specify a KIV number to disconnect\n            -a : disconnect all KIVs\n            -i idletime : disconnect a client inactive \n                          for more than than idletime\n            -c clid : disconnect with client id\n            -f : disconnect immediately\n"},
  // The row carries the do-nothing handler; cfgadd runs where a build wires it (as korad does).
  {21, "cfgadd",       cmd_cfgadd,        0,   "", "Usage: cfgadd (ca) -i cfgfile"},
  {22, "clilisten",    cmd_clilisten,     0,   "clilisten, cl: control client connection\n",
   "Usage: clilisten (cl) [on | off]\n            on  : resume the client_listen\n            off : block the client_listen\n"},
  {23, "cacherefresh", cmd_cacherefresh,  0,   "cacherefresh, cr: refresh cache properties\n",
   "Usage: cacherefresh (cr) -a | -d | -h | -i | -j | -r | -u\n            -a : DIR, HTML, IMAGE, ZSV, RPROXY cache refresh\n            -d : DIR cache refresh\n            -h : HTML cache refresh\n            -i : IMAGE cache refresh\n            -j : ZSV cache refresh\n            -r : RPROXY cache refresh\n            -u url: URL (fnmatch)matching cache refresh\n"},
  {24, "logsync",      cmd_logsync,       0,   "logsync: save log stored in buffer as a file\n", "Usage: logsync\n"},
  {25, "help",         cmd_help,          0xd, "help, h: help\n", "Usage: help (h) [cmd]\n            cmd : specify the cmd\n"},
  {26, "shminfo",      cmd_shminfo,       8,   "", ""},
  {27, "repeat",       cmd_repeat,        0xd, "repeat, r: repeat command\n",
   "Usage: repeat (r) [-i sec] [-k num | -f sec] cmd args\n            -i sec : repeat interval (default 3 secs)\n            -k num : repeat count (default 10 times)\n            -f sec : repeat duration\n            cmd args : repeated command and arguments\n"},
  {28, "restat",       cmd_restat,        0,   "restat: reset specific server process or\n\t\tstatistics information of all processes\n",
   "Usage: restat [-a | -v svrname]\n            -a : clear all AP statistics\n            -v servername : clear server statistics\n"},
  {29, "ll",           cmd_ll,            0,   "ll: dynamically set log levels\n",
   "Usage: ll loggername -l level | -o options | -rs rotatebyseconds | -rf rotatebyfilesize\n            loggername : name of the logger (e.g. .kiv)\n            level : TRACE|DEBUG|INFO|WARN|FATAL\n            options : [-]dcR,dcW,dsR,dsW\n                      '-' turns off the specified options\n            rotatebyseconds : trace log files separately by time (e.g. 500)\n            rotatebyfilesize : trace log files separately by file size (e.g. 100000000)\n"},
  {30, "cachelist",    cmd_cachelist,     8,   "cachelist: dump the list of KIV cache content to a file\n", "Usage: cachelist\n"},
  {31, "kivmem",       cmd_kivmem,        8,   "kivmem: dump KIV memory usage to a file\n", "Usage: kivmem\n"},
  {32, "patchinfo",    cmd_patchinfo,     8,   "patchinfo: patch information since released version\n", "Usage: patchinfo\n"},
  {33, "logsearch",    cmd_logsearch,     8,   "logsearch: search log file content\n",
   "Usage: logsearch keyword logfile\n            keyword : keyword to search log file content\n            logfile : filename to search log\n"},
  {34, "dumplog",      cmd_dumplog,       8,   "dumplog: dump InMemory to a file\n", "Usage: dumplog\n"},
  {35, "quit",         cmd_quit,          9,   "quit, q: exit korad\n", ""},
};

namespace {

// Ties one typed word to a row of admcmd. Several words may share a row, as "config" and "cfg"
// both give 1, so the row number and not the word identifies a command from here on.
struct typed_name {
  const char *word;
  // Index into admcmd. It has to stay in step with the table order, and so do help_rows and the
  // literal rows 2 and 5 tested in adm_usage and adm_help_text.
  int row;
  bool admin_only;  // not known to the monitor build
};

// parse_command takes the first exact match, so a word must appear once; a second entry for it
// would never be reached.
const typed_name typed_names[] = {
  {"config", 1, false},     {"cfg", 1, false},       {"stat", 2, false},       {"st", 2, false},
  {"suspend", 3, false},    {"sp", 3, false},        {"resume", 4, false},     {"rs", 4, false},
  {"set", 5, false},        {"stenk", 6, false},     {"boot", 6, false},       {"halst", 7, false},
  {"down", 7, false},       {"rebootsvr", 8, false}, {"rbs", 8, false},        {"tmd", 9, false},
  {"cliinfo", 10, false},   {"ci", 10, false},       {"svrinfo", 11, false},   {"si", 11, false},
  {"qpurge", 12, false},    {"qp", 12, false},       {"logstart", 13, false},  {"logs", 13, false},
  {"logend", 14, false},    {"loge", 14, false},     {"nodeset", 15, true},    {"ns", 15, true},
  {"nodeunset", 16, true},  {"nus", 16, true},       {"orvaneinfo", 17, false}, {"oi", 17, false},
  {"history", 18, false},   {"hist", 18, false},     {"discon", 20, false},    {"ds", 20, false},
  {"cfgadd", 21, false},    {"ca", 21, false},       {"clilisten", 22, false}, {"cl", 22, false},
  {"cacherefresh", 23, false}, {"cr", 23, false},    {"logsync", 24, true},    {"help", 25, false},
  {"h", 25, false},         {"shminfo", 26, false},  {"shmi", 26, false},      {"repeat", 27, false},
  {"r", 27, false},         {"restat", 28, false},   {"ll", 29, false},        {"cachelist", 30, false},
  {"kivmem", 31, false},    {"patchinfo", 32, false}, {"logsearch", 33, false}, {"dumplog", 34, false},
  {"quit", 35, false},      {"q", 35, false},
};

// The order of help's list.
const int help_rows[] = {23, 10, 22, 1, 20, 25, 18, 14, 13, 33, 12, 8, 27, 28, 4, 5, 2, 3, 11, 17, 6, 7, 29, 30, 31, 32, 35};
// clang-format on

constexpr int MAX_WORDS = 256;

// The recalled line of a "!" word, or false.
bool recall(const char *word, std::string *out) {
  // With seqno still at 1 or below no line has been counted, so a "!" word finds nothing even when
  // refused lines are already stored.
  if (adm.seqno <= 1 || adm.hist_count == 0) return false;
  const char *rest = word + 1;
  // hist_count keeps growing after the ring is full, so it is capped here to the number of slots
  // that really hold a line.
  const int stored = adm.hist_count < ADM_HISTORY_SLOTS ? adm.hist_count : ADM_HISTORY_SLOTS;
  // Turns an age (0 is the newest) into a slot. hist_next is the next slot to write, so the newest
  // line is one before it. Adding twice the ring size keeps the left side of % from going
  // negative: in a ring of 10 with hist_next 0, age 0 gives 19 % 10 = 9, the last slot.
  auto slot = [](int back) { return (adm.hist_next - 1 - back + 2 * ADM_HISTORY_SLOTS) % ADM_HISTORY_SLOTS; };
  // Both "!" and "!!" mean the newest line. Catching the bare "!" here also keeps an empty rest
  // away from the digit and prefix tests, which it would pass.
  if (*rest == '\0' || std::strcmp(rest, "!") == 0) {
    *out = adm.history[slot(0)].cmd;
    return true;
  }
  bool digits = true;
  for (const char *p = rest; *p != '\0'; p++)
    if (*p < '0' || *p > '9') digits = false;
  // A word of digits only is a line number: "!12" looks for the line stored under 12, while "!12a"
  // is taken as a prefix.
  if (digits) {
    const long no = std::strtol(rest, nullptr, 10);
    // strtol returns LONG_MAX for a number too large for a long, so such input also ends here as
    // not yet reached.
    if (no < 0 || no >= adm.seqno) return false;
    // Runs from new to old because a number can be stored twice: a refused line that is not
    // counted leaves seqno as it was, and the next line is stored under the same number. The newer
    // one wins.
    for (int back = 0; back < stored; back++) {
      const history_t &h = adm.history[slot(back)];
      if (h.no == no) {
        *out = h.cmd;
        return true;
      }
    }
    // A number that was overwritten in the ring, or was used up by a round of cmd_repeat, is not
    // found, and there is no fallback to a prefix search.
    return false;
  }
  const size_t n = std::strlen(rest);
  for (int back = 0; back < stored; back++) {
    const history_t &h = adm.history[slot(back)];
    // Prefix match on the stored text, newest first: "!con" gives the latest line starting with
    // "con". Only the first typed word reaches this function, so a prefix cannot contain a blank.
    if (h.no >= 0 && std::strncmp(h.cmd, rest, n) == 0) {
      *out = h.cmd;
      return true;
    }
  }
  return false;
}

// Stores the line under the current seqno, which adm_dispatch raises only after the line has run.
// Once the ring is full the oldest slot is overwritten. A line longer than the slot is cut, and a
// later recall runs the cut text.
void remember(const char *line) {
  history_t &h = adm.history[adm.hist_next];
  h.no = adm.seqno;
  std::snprintf(h.cmd, sizeof h.cmd, "%s", line);
  adm.hist_next = (adm.hist_next + 1) % ADM_HISTORY_SLOTS;
  adm.hist_count++;
}

// Steps of one line after the history; false when the line stopped before its handler
// without counting (not-booted refusal, boot on a booted node).
enum class step { ran, refused_uncounted };

// While a node is set every line goes there, except the one that ends the setting.
bool is_nodeunset(const char *line) {
  // Splitting writes terminators into its buffer, so it works on a copy and the caller's line
  // stays whole for the relay.
  std::string work = line;
  char *words[MAX_WORDS];
  return adm_split(work.data(), words, MAX_WORDS) > 0 && parse_command(words[0]) == ADM_NODEUNSET;
}

// The order of the tests decides which message wins: the boot state comes before the row range, so
// on a node that is not booted even an unknown word gets the "not booted" text. The result tells
// adm_dispatch whether the line uses up a number and may be relayed.
step run_line(const char *line, char **words, int argc, int row) {
  // Only a bare boot is refused on a booted node; with any further word, such as "boot -s name",
  // the line goes on to the handler.
  if (adm.booted && row == ADM_BOOT && argc == 1) {
    f_printf("%s is not supported\n", line);
    return step::refused_uncounted;
  }
  if (!adm.booted && adm_on_this_node()) {
    // Quitting has to work without a booted system, so it is served before the refusal below.
    // Control must not come back from adm_quit, or the refusal would be printed as well.
    if (row == ADM_QUIT) adm_quit();
    if (row != ADM_BOOT && row != ADM_DOWN) {
      f_printf("%s is not booted: only boot command is accepted\n", "Orvane");
      return step::refused_uncounted;
    }
  }
  // parse_command gives -1 for an unknown word, so this must come before admcmd is indexed. The
  // line still counts as run and takes a number; the row test in adm_dispatch keeps it from being
  // relayed.
  if (row < 1 || row >= ADM_CMD_COUNT) {
    f_printf("Unknown command: %s\n", line);
    return step::ran;
  }
  const admcmd_s &c = admcmd[row];
  if (adm.monitor && !(c.cmdflag & ADM_F_MONITOR)) {
    f_printf("%s is not supported\n", line);
    return step::ran;
  }
  if (adm.admtype == 2 && !(c.cmdflag & ADM_F_SUBADMIN)) {
    f_printf("Not allowed command (%s) in sub admin\n", line);
    return step::ran;
  }
  // With -n naming another node the line only goes to that node's daemon (the relay below).
  if (row == ADM_REPEAT || row == ADM_QUIT || adm_on_this_node()) c.func(argc, words, adm_usage(row));
  // The handler's own result is dropped: a command that only printed its usage and returned -1
  // still takes a number.
  return step::ran;
}

}  // namespace

// The text of row 2 is built by stat_usage, its table entry being empty. Any row outside the table
// gives "" and not null, so callers can print the result without a test.
const char *adm_usage(int row) {
  if (row == 2) return stat_usage();
  return row >= 0 && row < ADM_CMD_COUNT ? admcmd[row].usage : "";
}

// The longer text for `help set`, with the list of fields appended. Handlers are passed adm_usage
// instead, so a usage error of `set` prints without that list.
std::string adm_help_text(int row) {
  std::string t = adm_usage(row);
  if (row == 5) t += set_fields_help();
  return t;
}

// Gives the admcmd row of a word, or -1. The match is exact and case-sensitive, with no
// abbreviations beyond those listed in typed_names. Any word starting with "!" is a recall,
// whatever follows it.
int parse_command(const char *word) {
  if (word == nullptr) return -1;
  if (word[0] == '!') return ADM_HREPEAT;
  for (const typed_name &t : typed_names) {
    if (std::strcmp(t.word, word) != 0) continue;
    // Gives the same -1 as a word that does not exist, so under the monitor these words are
    // reported as unknown and not as unsupported.
    if (t.admin_only && adm.monitor) return -1;
    return t.row;
  }
  return -1;
}

// Cuts text in place and fills words with pointers into it, so text must outlive words and must
// not be changed while they are in use. One slot is kept for the closing null: with max 256 at
// most 255 words are stored and the rest are dropped. max must be at least 1. Quotes have no
// meaning; blanks always separate.
int adm_split(char *text, char **words, int max) {
  int n = 0;
  char *save = nullptr;
  for (char *w = strtok_r(text, " \t\r\n\v\f", &save); w != nullptr && n < max - 1;
       w = strtok_r(nullptr, " \t\r\n\v\f", &save))
    words[n++] = w;
  words[n] = nullptr;
  return n;
}

// A negative nnodeno means that no node was named, which counts as this node.
bool adm_on_this_node() { return adm.nnodeno < 0 || adm.nnodeno == adm.my_nodeno; }

// Takes one line from typing to prompt: a set node gets it unprocessed; otherwise a "!" word is
// resolved, the line is stored, run, then answered or relayed, and finally counted. Storing comes
// before running, and counting comes last, so that the history entry carries the number the line
// ran under.
void adm_dispatch(const char *typed) {
  std::string line = typed;
  const int set = adm_relay_set_node();
  if (set >= 0 && !is_nodeunset(typed)) {
    // The line leaves as typed: a "!" word is not resolved here, and neither the local history nor
    // seqno changes.
    adm_relay_to_one(set, typed);
    if (!adm.Cflag) adm_prompt();
    return;
  }
  // remember writes at hist_next without checking it, so an index past the last slot is brought
  // back to the start first.
  if (adm.hist_next > ADM_HISTORY_SLOTS - 1) adm.hist_next = 0;
  // The split cuts this copy; line stays whole for the messages, the history and the relay.
  std::string work = line;
  char *words[MAX_WORDS];
  int argc = adm_split(work.data(), words, MAX_WORDS);
  int row = argc > 0 ? parse_command(words[0]) : ADM_VOID;
  bool counted = true;
  bool recalled_ok = true;
  if (row == ADM_HREPEAT) {
    std::string again;
    if (!recall(words[0], &again)) {
      f_printf("No such history found\n");
      recalled_ok = false;
    } else {
      // The recalled line is shown on the terminal itself, not collected for a remote reply.
      std::printf("%s\n", again.c_str());
      // From here on the recalled text replaces the "!" word everywhere, so the history and the
      // other nodes get the real command. Words typed after the "!" word are lost.
      line = again;
      work = line;
      // Assigning to work leaves the old pointers in words stale, so the split and the row lookup
      // are both done again.
      argc = adm_split(work.data(), words, MAX_WORDS);
      row = argc > 0 ? parse_command(words[0]) : ADM_VOID;
    }
  }
  if (recalled_ok) {
    // A failed recall is not stored, but a line that run_line then refuses is.
    remember(line.c_str());
    counted = run_line(line.c_str(), words, argc, row) == step::ran;
  }
  // With rflag set the output goes back through racfd, and the line is not relayed to other nodes.
  if (adm.rflag) {
    send_to_rac(adm.racfd);
  } else if (counted && recalled_ok && row >= 1 && row < ADM_CMD_COUNT && adm_relay_linked()) {
    const int flags = admcmd[row].cmdflag;
    // run_line reports a line the monitor does not support as run, so the monitor flag is tested
    // again to keep that line from going to the other nodes.
    if (!(flags & ADM_F_LOCAL) && (!adm.monitor || (flags & ADM_F_MONITOR))) adm_relay_to_all(line.c_str());
  }
  // A refused line or a failed recall leaves the number free for the next line.
  if (counted && recalled_ok) adm.seqno++;
  if (!adm.Cflag) adm_prompt();
}

// --- The shell's own commands ---

int cmd_void(int, char **, const char *) { return 1; }

// Lists from newest to oldest with the same slot arithmetic as recall. adm_dispatch stores a line
// before running it, so a typed `history` heads its own list.
int cmd_history(int, char **, const char *) {
  const int stored = adm.hist_count < ADM_HISTORY_SLOTS ? adm.hist_count : ADM_HISTORY_SLOTS;
  for (int back = 0; back < stored; back++) {
    const history_t &h = adm.history[(adm.hist_next - 1 - back + 2 * ADM_HISTORY_SLOTS) % ADM_HISTORY_SLOTS];
    f_printf("\t%d: %s \n", h.no, h.cmd);
  }
  return 1;
}

int cmd_help(int argc, char **argv, const char *usage) {
  if (argc > 2) {
    f_printf("%s", usage);
    return -1;
  }
  if (argc == 2) {
    const int row = parse_command(argv[1]);
    // "help !" resolves to ADM_HREPEAT, whose row has no text, so it is treated like an unknown
    // word: the usage is printed, followed by the full list.
    if (row >= 1 && row < ADM_CMD_COUNT && row != ADM_HREPEAT) {
      f_printf("Summary: %s%s", admcmd[row].summary, adm_help_text(row).c_str());
      return 1;
    }
    f_printf("%s", usage);
  }
  // Rows missing from help_rows are not listed, yet help with their word still shows their text,
  // for example `help nodeset`.
  for (int row : help_rows) f_printf("\t%s", admcmd[row].summary);
  f_printf("\t%s", "!: repeat previous command\n");
  return 1;
}

// Runs the handler of another command in a loop, directly and not through adm_dispatch, so the
// rounds are neither stored in the history nor relayed one by one. It returns -1 as soon as the
// options, the command or a round fails, otherwise 1.
int cmd_repeat(int argc, char **argv, const char *usage) {
  if (argc < 2) {
    f_printf("%s", usage);
    return -1;
  }
  int count = 10, interval = 3, duration = -1;
  int k = 1;
  // Options come in pairs before the command. For "repeat -i 1 -k 3 stat" k goes 1, 3, 5 and stops
  // at "stat"; the handler then sees argc 6 - 5 = 1 with "stat" as its word 0. Options after the
  // command word belong to that command.
  while (k < argc && argv[k][0] == '-') {
    if (k + 1 >= argc) {
      f_printf("%s", usage);
      return -1;
    }
    // Text that is not a number gives 0. A count of 0 still runs the command once, as the count is
    // tested after the run.
    const int v = std::atoi(argv[k + 1]);
    switch (argv[k][1]) {
      // Count and duration exclude each other: setting one turns the other off with -1, so the
      // last of -k and -f wins.
      case 'k': count = v; duration = -1; break;
      case 'i': interval = v; break;
      case 'f': duration = v; count = -1; break;
      // An unknown option is ignored together with the word after it.
      default: break;
    }
    k += 2;
  }
  if (k >= argc) {
    f_printf("%s", usage);
    return -1;
  }
  std::string text;
  for (int j = k; j < argc; j++) text += std::string(argv[j]) + " ";
  const int row = parse_command(argv[k]);
  if (row < 1 || row >= ADM_CMD_COUNT) {
    f_printf("Unknown command: %s\n", argv[k]);
    return -1;
  }
  const admcmd_s &c = admcmd[row];
  // run_line tested the flags of `repeat` itself, so the command inside has to be tested here for
  // repeat use and, just below, for a sub admin.
  if (!(c.cmdflag & ADM_F_REPEAT)) {
    f_printf("Not allowed command (%s) in repeat mode\n", argv[k]);
    return -1;
  }
  if (adm.admtype == 2 && !(c.cmdflag & ADM_F_SUBADMIN)) {
    f_printf("Not allowed command (%s) in sub admin \n", argv[k]);
    return -1;
  }
  const time_t start = time(nullptr);
  for (;;) {
    // Each round gets the same argv, so a handler that altered its words would find them altered
    // in the next round.
    if (c.func(argc - k, argv + k, adm_usage(row)) < 0) return -1;
    if (count >= 0) {
      if (count <= 1) return 1;
      count--;
    } else if (duration >= 0) {
      // Tested after each run and before the pause, so the loop can end later than asked: with -f
      // 10, the default 3 seconds and an instant command, runs start at 0, 3, 6, 9 and 12.
      if (time(nullptr) - start >= duration) return 1;
    } else {
      return 1;
    }
    if (interval > 0) sleep((unsigned)interval);
    // Each further round takes a number without a history entry: "repeat -k 3 stat" stored as 5
    // uses up 6 and 7, and the next line is 8.
    adm.seqno++;
    adm_prompt();
    f_printf(" %s\n", text.c_str());
  }
}

// There is no return value because adm_quit must not return.
int cmd_quit(int, char **, const char *) { adm_quit(); }

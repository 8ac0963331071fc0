// The command table, batches with their `@node` pieces, and the dispatch of one command: to
// another node unparsed, or run here and relayed to the other nodes.
#include <strings.h>

#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "boottool.h"
#include "korad.h"
#include "ovcfg_file.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "peltra.h"

// clang-format off
const pelcmd_s admcmd_tab[PEL_CMD_COUNT] = {
  {0,  "void",         pel_deprecated,   5, "", nullptr},
  {1,  "config",       pel_config,       1, "config, cfg: show configuration settings", nullptr},
  {2,  "stat",         pel_stat,         3, "stat, st: process and service state statistics", nullptr},
  {3,  "suspend",      pel_suspend,      0, "suspend, sp: suspend active server process", nullptr},
  {4,  "resume",       pel_resume,       0, "resume, rs: resume suspended server process", nullptr},
  {5,  "set",          pel_set,          0, "set: dynamic configuration of settings", nullptr},
  {6,  "boot",         pel_boot,         4, "stenk, boot: Orvane boot", nullptr},
  {7,  "down",         pel_down,         4, "halst, down: Orvane down", nullptr},
  {8,  "reboot_svr",   pel_rebootsvr,    0, "rebootsvr, rbs: replace server program", nullptr},
  {9,  "cliinfo",      pel_cliinfo,      3, "cliinfo, ci: show client properties", nullptr},
  {10, "svrinfo",      pel_svrinfo,      3, "svrinfo, si: show server properties", nullptr},
  {11, "qpurge",       pel_qpurge,       0, "qpurge, qp: purge requests stack in queue", nullptr},
  {12, "logstart",     pel_logstart,     5, "logstart, logs: start logging", nullptr},
  {13, "logend",       pel_logend,       5, "logend, loge: end logging", nullptr},
  {14, "nodeset",      pel_nodeset,      1, "nodeset, ns: set this only in case of getting information\n\t\ton specific node in a multi-node environment", nullptr},
  {15, "nodeunset",    pel_nodeunset,    1, "nodeunset, nus: unset to stop getting information\n\t\ton specific node in a muti-node environment", nullptr},
  {16, "orvaneinfo",   pel_orvaneinfo,   3, "orvaneinfo, oi: show Orvane system properties", nullptr},
  {17, "discon",       pel_discon,       0, "discon, ds: disconnect a client session by force", nullptr},
  {18, "clilisten",    pel_clilisten,    0, "clilisten, cl: control client connection", nullptr},
  {19, "cacherefresh", pel_cacherefresh, 0, "cacherefresh, cr: refresh cache properties", nullptr},
  {20, "logsync",      pel_logsync,      0, "logsync: save log stord in buffer as a file", nullptr},
  {21, "help",         pel_help,         5, "help, h: help", nullptr},
  {22, "shminfo",      pel_deprecated,   0, "", nullptr},
  {23, "restat",       pel_restat,       0, "restat: reset specific server process or\n\t\tstatistics information of all processes", nullptr},
  {24, "tree",         pel_tree,         1, "", "Usage: ts [-h | -v]\n"},
  {25, "ll",           pel_ll,           0, "ll: dynamically set log levels", nullptr},
  {26, "cachelist",    pel_cachelist,    0, "cachelist: dump the list of KIV cache content to a file", nullptr},
  {27, "quit",         pel_quit,         1, "quit, q: exit korad", nullptr},
};

namespace {

// One accepted spelling of a command. Several spellings may share a row, and the row is an index
// into admcmd_tab.
struct typed_name {
  const char *word;
  int row;
};

// These are the spellings pel_parse_command accepts; the name column of admcmd_tab is not
// consulted. Row 24, named "tree", is reached by typing "ts". Rows are plain numbers, so moving a
// row of the command table means changing the numbers here and in help_rows as well.
const typed_name typed_names[] = {
  {"config", 1}, {"cfg", 1}, {"stat", 2}, {"st", 2}, {"suspend", 3}, {"sp", 3}, {"resume", 4}, {"rs", 4},
  {"set", 5}, {"stenk", 6}, {"boot", 6}, {"halst", 7}, {"down", 7}, {"rebootsvr", 8}, {"rbs", 8},
  {"cliinfo", 9}, {"ci", 9}, {"svrinfo", 10}, {"si", 10}, {"qpurge", 11}, {"qp", 11}, {"logstart", 12},
  {"logs", 12}, {"logend", 13}, {"loge", 13}, {"nodeset", 14}, {"ns", 14}, {"nodeunset", 15}, {"nus", 15},
  {"orvaneinfo", 16}, {"oi", 16}, {"discon", 17}, {"ds", 17}, {"clilisten", 18}, {"cl", 18},
  {"cacherefresh", 19}, {"cr", 19}, {"logsync", 20}, {"help", 21}, {"h", 21}, {"shminfo", 22}, {"shmi", 22},
  {"restat", 23}, {"ts", 24}, {"ll", 25}, {"cachelist", 26}, {"quit", 27}, {"q", 27},
};

// Rows listed by a bare "help", in output order. Rows 0, 22, 24, 25 and 26 are left out, yet "help
// ll" still answers, because a named command is looked up in typed_names instead.
const int help_rows[] = {19, 9, 18, 1, 17, 21, 13, 12, 20, 14, 15, 11, 8, 23, 4, 5, 2, 3, 10, 16, 6, 7, 27};
// clang-format on

constexpr int MAX_WORDS = 256;
constexpr const char *SPACE = " \t\r\n\v\f";

std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(SPACE);
  // Empty or all-blank input ends here: substr throws when its start is npos.
  if (b == std::string::npos) return "";
  // For "  stat -v " the first kept index is 2 and the last is 8, so 8 - 2 + 1 = 7 characters
  // remain: "stat -v".
  return s.substr(b, s.find_last_not_of(SPACE) - b + 1);
}

// The usage text of a row: the console's row of the same name, where there is one.
const char *usage_of(int row) {
  if (admcmd_tab[row].usage != nullptr) return admcmd_tab[row].usage;
  // Row 8 carries the name "reboot_svr" in this table, but the console's table is searched for
  // "rebootsvr".
  const char *name = row == 8 ? "rebootsvr" : admcmd_tab[row].name;
  for (int i = 0; i < ADM_CMD_COUNT; i++)
    if (std::strcmp(admcmd[i].name, name) == 0) return adm_usage(i);
  // No match gives an empty string, not null, since pel_help passes the usage to a %s format and
  // to json_object_new_string.
  return "";
}

// Compares the parsed row, so "nus" and "nodeunset" both count, with or without arguments.
// remote_target uses this to keep the command here while a node is set.
bool is_nodeunset(const std::string &command) {
  // Split a copy: build_argv takes a writable buffer, while the caller still has to send or run
  // the command text as it was given.
  std::string work = command;
  char *words[MAX_WORDS];
  return build_argv(work.data(), words, MAX_WORDS) > 0 && pel_parse_command(words[0]) == PEL_NODEUNSET;
}

// Where a command goes: another node's number, or -1 to run it here.
int remote_target(const std::string &command, int nodeno) {
  // The first matching rule wins: the node forced by adm.nflag, then the node named in the piece,
  // then the one chosen with nodeset. With this node 0 and nodeset 2, a piece for node 1 goes to
  // 1, a plain "stat" goes to 2, and "nodeunset" stays here with -1.
  int target = -1;
  if (adm.nflag && adm.nnodeno != adm.my_nodeno)
    target = adm.nnodeno;
  else if (nodeno >= 0 && nodeno != adm.my_nodeno)
    target = nodeno;
  else if (pel_set_node() >= 0 && !is_nodeunset(command))
    target = pel_set_node();
  return target;
}

// Moves the objects into a new array. json_object_array_add takes over each reference, so the
// vector is emptied to leave one owner. No objects gives an empty array.
json_object *node_array(std::vector<json_object *> &objs) {
  json_object *a = json_object_new_array();
  for (json_object *o : objs) json_object_array_add(a, o);
  objs.clear();
  return a;
}

// Puts the error in an array under "node", the same shape a command's own messages get, so a
// reader of the answer handles both alike.
void add_node_error(json_object *piece, const char *text) {
  std::vector<json_object *> objs{pel_error_object(400, text)};
  json_object_object_add(piece, "node", node_array(objs));
}

// The node part of one batch piece, added to its object.
void run_piece(const std::string &text, json_object *piece) {
  int nodeno = -1;
  std::string command = text;
  if (!text.empty() && text[0] == '@') {
    // The search starts after the '@'. For "@n1 stat -a" the blank is at 3, so the name is the 2
    // characters "n1" and the command is "stat -a". With no blank the whole rest is the name and
    // the command is empty.
    const size_t end = text.find_first_of(SPACE, 1);
    const std::string name = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    command = end == std::string::npos ? "" : trim(text.substr(end));
    if (name.empty()) return add_node_error(piece, "node name is missing after '@'");
    if (command.empty()) return add_node_error(piece, "no command was specified");
    nodeno = boottool_node_by_name(name.c_str());
    // A negative number must not go further: process_admin_cmd takes it to mean that no node was
    // named and could run the command here.
    if (nodeno < 0) {
      const std::string msg = "invalid node name (" + name + ")";
      return add_node_error(piece, msg.c_str());
    }
  }
  std::vector<json_object *> objs;
  // A tree run here is put under its domain.
  if (process_admin_cmd(command, nodeno, &objs) != PEL_TREE) {
    // PEL_TREE comes back only when the tree was run on this node. A tree fetched from another
    // node returns -1 and so lands under "node" like other answers.
    json_object_object_add(piece, "node", node_array(objs));
    return;
  }
  json_object *domain = json_object_new_object();
  // The name is read from shared memory only once the system is booted and a domain is present;
  // otherwise a fixed name is used.
  const char *dname = adm.booted && _shmc.domain != nullptr ? _shmc.domain->name : "orvane";
  json_object_object_add(domain, "name", json_object_new_string(dname));
  json_object_object_add(domain, "node", node_array(objs));
  json_object_object_add(piece, "domain", domain);
}

}  // namespace

// Gives the row in admcmd_tab for a typed word, or -1. The match is exact and case-sensitive, and
// no entry leads to row 0.
int pel_parse_command(const char *word) {
  for (const typed_name &t : typed_names)
    if (std::strcmp(t.word, word) == 0) return t.row;
  return -1;
}

int build_argv(char *text, char **words, int max) { return adm_split(text, words, max); }

// Appends the answer objects to objs and hands their references to the caller. The result is the
// row when the command's function was called here, even if that function reported an error, and -1
// when the command was refused or sent to another node.
int process_admin_cmd(const std::string &command, int nodeno, std::vector<json_object *> *objs) {
  std::vector<json_object *> &out = pel_objects();
  // The list is shared between commands, so it starts empty here and is emptied again after
  // copying; otherwise old objects would show up in the next answer.
  out.clear();
  const int target = remote_target(command, nodeno);
  if (target >= 0) {
    send_cmd_to_onenode(target, command, objs);
    return -1;
  }
  std::string work = command;
  char *words[MAX_WORDS];
  const int argc = build_argv(work.data(), words, MAX_WORDS);
  const int row = argc > 0 ? pel_parse_command(words[0]) : -1;
  // The order of these tests matters: words[0] exists only when argc is above 0, and
  // admcmd_tab[row] may be indexed only after the range test.
  if (argc == 0) {
    error_msg(400, "no command was specified");
  } else if (row < 1 || row >= PEL_CMD_COUNT) {
    error_msg(400, "unknown command (%s)", command.c_str());
  } else if (adm.admtype == 2 && !(admcmd_tab[row].cmdflag & 1)) {
    error_msg(400, "not allowed command(%s) in the sub admin", words[0]);
  } else if (!adm.booted && pel_register() == 0 && row != PEL_BOOT && row != PEL_DOWN && row != PEL_QUIT) {
    error_msg(400, "Orvane is not started: only boot command is allowed");
  } else {
    admcmd_tab[row].func(argc, words, usage_of(row));
    // The local objects are stored before the relay below, so this node's answer comes first and
    // the other nodes follow in index order.
    objs->insert(objs->end(), out.begin(), out.end());
    out.clear();
    // A command is relayed only if no node was named or forced, links exist and bit 4 of cmdflag
    // is clear. So stat (3) goes to the other nodes, while boot (4) and help (5) stay here.
    if (nodeno < 0 && !adm.nflag && pel_relay_linked() && !(admcmd_tab[row].cmdflag & 4)) {
      for (int i = 0; i < section_count[SEC_NODE]; i++)
        if (i != adm.my_nodeno) send_cmd_to_onenode(i, command, objs);
    }
    adm.seqno++;
    return row;
  }
  objs->insert(objs->end(), out.begin(), out.end());
  out.clear();
  return -1;
}

void process_commands(const std::string &batch) {
  // Split first: a command that parses its own words must not disturb the rest of the batch.
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    const size_t end = batch.find(';', pos);
    // Blank pieces are dropped: "stat; ;ci" yields "stat" and "ci". A ';' inside an argument
    // splits too, as quotes are not looked at.
    const std::string piece = trim(batch.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (!piece.empty()) pieces.push_back(piece);
    // Tested after the piece is stored, so the text behind the last ';' is kept.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  json_object *answer = json_object_new_array();
  for (const std::string &piece : pieces) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "command", json_object_new_string(piece.c_str()));
    run_piece(piece, o);
    json_object_array_add(answer, o);
  }
  // Written once, after the whole batch has run. A batch with no pieces still writes an empty
  // array.
  pel_write(pel_json_text(answer));
  // Releasing the array also frees the piece objects and the answers inside them, as each was
  // handed to its parent.
  json_object_put(answer);
}

// Runs a single command without looking for ';' or '@'. The objects are written joined by commas
// with no brackets around them, and nothing is written when there are none.
void process_one(const std::string &command) {
  std::vector<json_object *> objs;
  process_admin_cmd(trim(command), -1, &objs);
  std::string text;
  for (json_object *o : objs) {
    if (!text.empty()) text += ",";
    text += pel_json_text(o);
    // No array takes over these objects here, so each one is released after its text is taken.
    json_object_put(o);
  }
  if (!text.empty()) pel_write(text);
}

// --- The shell's own commands ---

int pel_deprecated(int, char **argv, const char *) {
  error_msg(400, "command(%s) is deprecated", argv[0]);
  return -1;
}

int pel_quit(int, char **, const char *) {
  success_msg("peltra closed");
  // Only a flag is raised, so the closing message above is still collected and written by the
  // normal path.
  pel.quitting = true;
  return 1;
}

int pel_help(int argc, char **argv, const char *usage) {
  // argc counts the command word itself, so "help stat" is 2.
  if (argc > 2) {
    error_msg(400, "invalid help command\n%s", usage);
    return -1;
  }
  json_object *list = json_object_new_array();
  auto entry = [&](int row, bool with_usage) {
    json_object *c = json_object_new_object();
    json_object_object_add(c, "name", json_object_new_string(admcmd_tab[row].name));
    json_object_object_add(c, "summary", json_object_new_string(admcmd_tab[row].summary));
    if (with_usage) json_object_object_add(c, "usage", json_object_new_string(usage_of(row)));
    json_object_array_add(list, c);
  };
  if (argc == 2) {
    const int row = pel_parse_command(argv[1]);
    if (row < 1) {
      // The list has not been given to a parent object yet, so it must be released before this
      // early return.
      json_object_put(list);
      error_msg(400, "unknown command: %s", argv[1]);
      return -1;
    }
    entry(row, true);
  } else {
    for (int row : help_rows) entry(row, false);
  }
  json_object *o = pel_node_object();
  json_object_object_add(o, "command", list);
  pel_add(o);
  return 1;
}

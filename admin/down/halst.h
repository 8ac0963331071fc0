#pragma once
// The shutdown tool's own declarations: options, confirmation, the DOWN exchange with the
// manager and the shutdown of other nodes through their remote administration daemons.

#include <string>

#include "ovlog.h"
#include "ovmsg.h"

// Scope of a shutdown (opt_flag); the number travels in the DOWN request's svci.flags.
enum halst_scope {
  HALST_NODE = 0,
  HALST_SOME_OF_SERVER = 1,  // -s: kserver processes of one server
  HALST_ALL_OF_SERVER = 2,   // -S
  HALST_GROUP = 3,           // -g
  HALST_ALL_SERVERS = 4,     // -A
  HALST_SLOT = 7,            // -p
  HALST_GRACEFUL = 8,        // -G
};

struct halst_opts {
  int opt_flag = HALST_NODE;
  std::string opt_name;
  int opt_flag2 = 0;  // 3 with a group beside -s/-S; for -G the time limit
  std::string opt_name2;
  bool kflag = false;
  int kserver = 1;
  bool immediate = false;  // -i
  int wait_seconds = 0;    // -w
  bool nflag = false;
  std::string node_name;
  bool zflag = false;
  bool Nflag = false;
  std::string down_name;  // -N
  bool fflag = false;
  std::string config_name;
  bool noflag = true;
};

enum halst_parse_result { HALST_PARSE_GO = 1, HALST_PARSE_DONE = 0, HALST_PARSE_FAIL = -1 };
int halst_parse_options(int argc, char **argv, halst_opts *o);
void halst_usage();

// The DOWN request 108 of a scope (fields as the manager reads them); freed by the caller.
header_t *halst_down_msg(const halst_opts &o, int index);
// Asks for confirmation on in: true when the answer is "y".
bool halst_confirm(int scope, int in);
// LOGSYNC, DOWN and the stream of 1108 replies on the manager connection fd: 1 when the end mark
// came, -1 otherwise (the tool ends with status 1 when the connection fails).
int halst_down_request(int fd, const halst_opts &o, int index);
int halst_main(int argc, char **argv);

#define DOWN_MSG(...) ovlog(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)

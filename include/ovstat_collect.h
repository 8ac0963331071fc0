#pragma once
// The statistics rows of a running node: one collector per report reads the rows of segments 2
// and 3 into plain records, which the console, the administration back end and the handler's
// status documents print. Rows are read without locks while the processes write them, so a
// report is a snapshot; every index taken from a row is range-checked before use.

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Counts and layout of the attached segments, taken once per report.
struct stat_view {
  int kiv = 0;
  int svr_count = 0, svc_count = 0, zsv_count = 0;
  int rpg_count = 0, rp_count = 0, tcpgw_count = 0;
  int cli_per_kiv = 0, spr_per_kiv = 0, thr_per_kiv = 0;
  int thr_records = 0;
  int debug_kiv_memory = 0;
};
// 1, or -1 when the segments are not attached or their counts give no layout.
int stat_view_load(stat_view *v);

// The clock of the reports' elapsed and idle times (a test sets a fixed one).
extern time_t (*stat_clock)();

// Status of handler h and whether its rows are shown (READY or BLOCK_LISTEN).
int stat_kiv_status(int h);
int stat_kiv_pid(int h);
bool stat_kiv_runs(int status);
// The short name of a status code; codes past the table give an empty name.
const char *stat_short(int status);

// The name patterns of word 2: comma pieces cut to cut - 1 characters.
struct stat_patterns {
  std::vector<std::string> pieces;
  int longest = 31;  // longer pieces get the "too long" line
  bool given() const { return !pieces.empty(); }
  bool match(const char *name) const;
};
stat_patterns stat_patterns_parse(const char *word, int cut);

// Averages in seconds as the console prints them: 0 for a zero count or a result not above 0.
float stat_avg(const struct timeval &t, uint32_t count);

// --- Collected rows ---

// The thread counts of KIV_THREAD record r as the handler lays its rows: W workers, S sendfile
// threads (none without a sendfile threshold), A acceptors, the access-log flag, and the rows of
// the handler's block that belong to the record (1 + W + S + A as configured, within the block).
struct stat_thr_counts {
  int W, S, A, log, rows;
};
stat_thr_counts stat_thr_record_counts(const stat_view &v, int r);
// The first row of record r's block in handler h's slice.
struct kivthread_stat_t;
const kivthread_stat_t *stat_thr_block(const stat_view &v, int h, int r);

// Thread report by kind (-T): one record's four rows.
struct stat_thr_kind {
  int no;
  const char *kind;
  const char *status;
  int threads;
  uint32_t atasks, ptasks;
};
// Thread report one by one (-t).
struct stat_thr_row {
  int no;
  std::string id;
  const char *status;
  long elapsed;
  uint32_t atasks, ptasks;
  int task_type;
  int status_code;
};
struct stat_svr_row {
  int svri;
  std::string name;
  const char *status;
  uint32_t requests, pcount, qcount, asqcount, qpcount, emaxcount, rscount, rbcount;
  int status_code;
};
struct stat_spr_row {
  int svri;
  std::string name, svgname;
  int slot, pid;
  int status;
  bool blocked;  // a RUNNING slot whose client is BLOCKED
  bool ssl;
  uint32_t requests, count;
  float avg;
  long runtime;
  struct timeval stime;  // start of the current request
  int clid, clid_ex;
  std::string svcname;  // empty: none
  int version;
  long contime;
  bool zsv;
  uint32_t first_sched_count;
  std::string zengineid, zenginenm, zdecoded;
};
struct stat_svc_row {
  int svci;  // slot in the service table
  std::string name;
  uint32_t count;
  float avg;
  uint32_t cq_count, aq_count;
  float q_avg;
  const char *status;       // the console's status
  const char *json_status;  // the back end's (own-server rule only)
};
struct stat_zsv_row {
  std::string name;
  int zengineno, threshold, connections;
  uint32_t requests, sticky, count;
  float avg;
  std::string zengineid, zenginenm, zdecoded, addrstr;
};
struct stat_rp_row {
  int rpi;
  std::string name, rpgname;
  const char *status;
  uint32_t pcount;
  long idle;
  int clii, spri;
  int ssl_yn;
  bool websocket;
  int status_code;
};
struct stat_rpg_row {
  int kivno, rpgi;
  std::string rpgname, rpname;
  uint32_t pcount, qcount;
  float avg;
  uint32_t cons;
  std::string addr;
};
struct stat_tcpgw_row {
  int kivno, gwi, entry;
  std::string name;
  uint32_t pcount;
  float avg;
  uint32_t cons;
  std::string addr;
};

// The entry names a report's patterns are checked against.
enum stat_names_kind { STAT_NAMES_SVR, STAT_NAMES_ZSV, STAT_NAMES_SVC, STAT_NAMES_RP, STAT_NAMES_RPG, STAT_NAMES_TCPGW };
std::vector<std::string> stat_entry_names(const stat_view &v, stat_names_kind kind);

// Collectors: the rows of handler h (a running one).
std::vector<stat_thr_kind> stat_collect_thr_kind(const stat_view &v, int h);
std::vector<stat_thr_row> stat_collect_thr(const stat_view &v, int h, time_t now);
std::vector<stat_svr_row> stat_collect_svr(const stat_view &v, int h, const stat_patterns &p);
// Slots of one server in handler h, in slot order (ordinary, then connection-pool slots).
std::vector<stat_spr_row> stat_collect_spr(const stat_view &v, int h, int svri, time_t now);
std::vector<stat_svc_row> stat_collect_svc(const stat_view &v, int h, const stat_patterns &p, bool linked_only);
std::vector<stat_zsv_row> stat_collect_zsv(const stat_view &v, int h, int svri);
std::vector<stat_rp_row> stat_collect_rp(const stat_view &v, int h, const stat_patterns &p, time_t now);
std::vector<stat_rpg_row> stat_collect_rpg(const stat_view &v, int h, const stat_patterns &p, bool ungrouped);
std::vector<stat_tcpgw_row> stat_collect_tcpgw(const stat_view &v, int h, const stat_patterns &p);
// Whether server i is listed: a name, not "__dummy", matching the patterns.
bool stat_svr_listed(int svri, const stat_patterns &p);
bool stat_svr_is_zsv(int svri);

// Task name of a task-type bit.
const char *stat_task_name(int task_type);

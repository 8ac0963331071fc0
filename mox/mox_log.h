#pragma once
// The manager's log service: the system log, the user logs, the access and error logs written
// for other processes, the shared access-log table other writers follow, rotation and archive,
// and the dump of the in-memory rings.
//
// Start: the manager's init calls init_usrlog_syslog() and init_htlog() after init_shm_main()
// (start-up step 4). init_usrlog_syslog also points the logger's manager hook
// ovlog_manager_writer at syslog2_msg, so that the manager's own lines reach its system log.
// End: htlog_end_control() and usrlog_syslog_end_control() (the hook is cleared there).

#include <ctime>

#include "ovmsg.h"

enum {
  LOG_TYPE_UNUSED = 0,  // LOGGING entry not in use (or an error log not opened yet)
  LOG_TYPE_ACCESS = 1,
  LOG_TYPE_USER = 2,
  LOG_TYPE_SYSTEM = 4,
};

struct log_date_t {
  int mon, day, year;
};

// One log file of the manager.
struct log_t {
  int id;                    // LOGGING entry index (access and system logs), else -1
  int type;                  // LOG_TYPE_*
  log_date_t date;           // local date of the open file
  char *buf;                 // write buffer
  char *ptr;                 // end of the waiting bytes (buf + size)
  int size;                  // bytes waiting
  int asize;                 // buffer capacity
  int fd;                    // -1 none
  int option;                // LOGGING Option bits
  int rotate_by_seconds;     // 0 off
  time_t rotate_last_time;   // when the file was opened
  int valid_hours;           // 0 off, else 1..23
  int rotate_last_hour;      // hour slot of the open file
  int open_failed;           // an open failure was reported and no open succeeded since
  int write_failed;          // a write failure was reported and no write succeeded since
  char logpath[256];         // file-name template
  char real_logpath[512];    // expanded name of the open file
  char archive_logpath[256]; // archive-name template, empty when none
  char real_archive_logpath[512];
};

extern log_t *htlog_tab;     // one per LOGGING entry; null when there are none
extern int htlog_count;
extern log_t sys_usrlog;     // the node's user log
extern log_t *svg_usrlog;    // one per server group (user log of a group with a UsrLogDir)
extern log_t *svr_usrlog;    // one per server

// Expands a file-name template for the broken-down time tm: %Y% year, %M% month, %D% day,
// %h% hour (down to a multiple of valid_hours when above 0), %m% minute, %s% second. The length
// written, or -1 when the result does not fit size bytes.
int translate_logfilename(const char *tmpl, char *result, int size, const struct tm *tm, int valid_hours);

int init_htlog();
int init_usrlog_syslog();
// Opens or rotates a user or system log; the descriptor or -1.
int log_open(log_t *lp);
// Opens or rotates an access (or error) log; the descriptor or -1.
int htlog_open(log_t *lp, int rotate);
int log_write(log_t *lp, int sync);
int flush_log(int sync);
// True when some log holds bytes the next flush writes.
bool log_bytes_waiting();
int rotate_htlog();
int notify_htlog();
int accesslogfile_open_msg_to_pyl(int logid, const char *path, int rotate);
int rename_logfile(const char *from, const char *to);
// Local broken-down time of the clock value now; *tz its offset from UTC in minutes.
struct tm get_gmtoff(time_t now, int *tz);
int htlog_end_control();
int usrlog_syslog_end_control();

// Message handlers (i = the sender's peer slot).
int userlog_msg(int i, header_t *hp);
int syslog_msg(int i, header_t *hp);
int usrlog_sync_msg(int i);
int httplog_msg(header_t *hp, int msgtype);
int syslog2_msg(header_t *hp);
int dump_log_request(int i, header_t *hp);
// Writes one in-memory ring into the trace file of its process: kind 0, 1, 2 or 4; index the
// handler number or the server-process slot; svri the server of a slot. 1 or -1.
int _log_dump(int kind, int logger, int index, int svri);

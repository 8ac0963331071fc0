#pragma once
// The FastCGI client of the CGI server: one local application process per connection slot,
// started and kept by the server, spoken to over a Unix-domain socket (FastCGI 1.0, responder).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "ovsrv.h"

// Wire records; every multi-byte number is big-endian.
struct FCGI_Header {
  uint8_t version;
  uint8_t type;
  uint8_t request_id_b1, request_id_b0;
  uint8_t content_length_b1, content_length_b0;
  uint8_t padding_length;
  uint8_t reserved;
};
static_assert(sizeof(FCGI_Header) == 8);
static_assert(offsetof(FCGI_Header, type) == 1);
static_assert(offsetof(FCGI_Header, request_id_b1) == 2);
static_assert(offsetof(FCGI_Header, content_length_b1) == 4);
static_assert(offsetof(FCGI_Header, padding_length) == 6);

struct FCGI_BeginRequestBody {
  uint8_t role_b1, role_b0;
  uint8_t flags;
  uint8_t reserved[5];
};
static_assert(sizeof(FCGI_BeginRequestBody) == 8);
static_assert(offsetof(FCGI_BeginRequestBody, flags) == 2);

enum {
  FCGI_VERSION_1 = 1,
  FCGI_BEGIN_REQUEST = 1,
  FCGI_END_REQUEST = 3,
  FCGI_PARAMS = 4,
  FCGI_STDIN = 5,
  FCGI_STDOUT = 6,
  FCGI_STDERR = 7,
  FCGI_RESPONDER = 1,
};
constexpr int FCGI_MAX_CONTENT = 65535;
// Room for one whole record (8-byte header, 65,535 content, 255 padding) plus what a read may
// bring behind it.
constexpr int FCGI_READBUF_SIZE = 82944;
constexpr int FCGI_WORKBUF_SIZE = 32768;
constexpr int FCGI_ADDR_SIZE = 288;
constexpr int FCGI_PATH_SIZE = 512;
constexpr int FCGI_INITENV_MAX = 32;

struct fcgi_read {
  int state;        // 1 read more, 2 parse, 3 a record's content is ready, 4 end of request
  int record_type;
  int record_id;
  int pad_len;
  int content_len;
  int parse_state;  // 1 expecting a record header, 2 expecting its content
  int content;      // offset of the ready content
  int readbuf_cons, readbuf_prod;
  int request_id;   // id of the request under way: records of any other id are not its answer
  bool stdout_ended;      // the empty STDOUT record came: the output stream is closed
  bool late_stdout_told;  // a STDOUT record after that was logged (once per request)
  char readbuf[FCGI_READBUF_SIZE];
};

struct fcgi_proc {
  int pid;  // -1 none
  char unix_addr[FCGI_ADDR_SIZE];
  time_t spawn_time;
  int request_count;
  fcgi_read read;
  struct stat statbuf;
  char realpath[FCGI_PATH_SIZE];
};

extern fcgi_proc *app_procs;
extern int num_app_procs;

int fcgi_init(int n);
fcgi_proc *fcgi_spawn(int slot, const char *realpath, const char *virtualpath, int *nph);
int fcgi_connect(fcgi_proc *p);
int fcgi_begin_request(fcgi_proc *p, int s, srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath,
                       const char *virtualpath, const char *query, int *client_closed, const char *pathinfo = nullptr);
void fcgi_reset_readbuf(fcgi_proc *p);
int fcgi_read_from_app(fcgi_proc *p, int s);
// 2 content (or the end of the request) ready, 1 more bytes needed, -1 a record that is not
// FastCGI 1 (the connection is beyond use).
int fcgi_parse_readbuf(fcgi_proc *p);
const char *fcgi_get_stdout_content(fcgi_proc *p, int *len);
void fcgi_end_request(fcgi_proc *p);
void fcgi_kill(fcgi_proc *p);
void fcgi_kill_all();
const char *fcgi_get_realpath(const fcgi_proc *p);

// Encoding, exposed for tests: the next request id (1..65,535, never 0), one name-value pair
// with both lengths in the 4-byte form, and a stream of records of at most 65,535 content bytes
// (no record at all for empty data).
int fcgi_next_request_id();
void fcgi_put_pair(std::string &out, const char *name, const char *value);
void fcgi_put_records(std::string &out, int type, int id, const char *data, size_t len);

#pragma once
// The handler's in-memory response cache: complete 200 replies kept per key (the file's real
// path, or Host and path) in a bucket table, in least-recently-used order, trimmed when their
// memory reaches the configured maximum; and the admission that decides whether a reply may be
// stored and builds its two stored forms. Everything here runs on the event-loop thread.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "http_hdr.h"
#include "kiv_core_tables.h"

// Cache types (the stored packet's header type) and the labels of the cache list.
enum : int {
  CACHE_TYPE_IMAGE = 0x1,
  CACHE_TYPE_HTML = 0x10,
  CACHE_TYPE_DIR = 0x100,
  CACHE_TYPE_ZSV = 0x1000,
  CACHE_TYPE_RPROXY = 0x10000,
};

constexpr int CACHE_KEY_MAX = 512;  // keys of this length or longer are never stored
constexpr int CACHE_ANSWER_ROOM = 2144;  // answer packet room beyond the body: header block and status line
constexpr int CACHE_TRIM_MAX = 500;  // deletions of one trim; the rest waits for the next addition
constexpr int CACHE_LINE_MAX = 16384;  // a reply header line must end within this many bytes
constexpr int CACHE_REFRESH_PATTERN = 0x100000;  // message 144 flag: the body is a key pattern
constexpr int CACHE_KEY_REAL_PATH = 1;  // CacheKey "real_path"
constexpr int CACHE_LAST_PIECE = 5302;  // last piece of a server reply; stored as a finished reply (1301)

struct cache_order_t;
struct h2_head_fields;

// What an answer's bytes depend on besides the entry: the second it is dated, the status line's
// protocol, the connection lines asked for and the keep-alive values they carry.
struct cache_answer_form {
  time_t at;
  int proto;  // 0 HTTP/0.9 (body alone), 1 "HTTP/1.1", 2 "HTTP/1.0"
  int wish;   // the request's connection bits
  int timeout, max;
  bool operator==(const cache_answer_form &) const = default;
};

class ov_reply_head;

struct cache_elem_s {
  int vhosti;
  char url[CACHE_KEY_MAX];
  header_t *hp;      // the full copy (status line, header lines, empty line, body)
  header_t *hdr_hp;  // the header block replayed in front of every answer (no Date, no Age)
  h2_head_fields *h2_fields;  // that block as HTTP/2 header fields (null: HTTP/2 is off, or the
                              // block does not parse and its answers are parsed when framed)
  time_t ltime;
  int status, protono, connection, hdrlen;
  int acount;
  int compression;
  int diri, urii, exti;
  int chunked_yn;
  time_t exptime;
  // The last answer made, shared by every client that asks in the same second with the same form
  // (flag HP_FLAG_SHARED; etc counts the holders, the element being one): a hit then costs no
  // allocation and no copy of the body. A reply still being written keeps it after the element
  // is replaced or deleted; the last holder frees it.
  header_t *answer_hp;
  cache_answer_form answer_form;
  // That answer's own lines as a head record (status line, Date, Age, connection lines), made
  // with it and freed with it: an HTTP/2 stream takes a copy beside the stored block's fields.
  ov_reply_head *answer_rest;
  cache_elem_s *e_prev, *e_next;
  cache_order_t *orderp;
};

struct cache_order_t {
  cache_elem_s *elemp;
  int hashi;
  cache_order_t *o_prev, *o_next;
};

struct cache_t {
  cache_elem_s *e_head;
  int count;
};

struct cache_manager_t {
  cache_order_t *o_head;  // least recently used
  cache_order_t *o_tail;  // most recently used
  int total_count;
};

extern cache_t *cache;
extern cache_manager_t *cache_manager;
extern unsigned int cache_hash_mask;
extern int cache_header_entry;
extern int64_t sum_size_of_cache_items;
extern int del_flag_for_cache_mem_size;

// ---- Table (kiv_cache_table.cpp) ----
// SuperFastHash of the key bytes, unmasked; 0 for an empty key or a length of 0 or less. The
// handler's other hashed maps (host routing) bucket with it too.
uint32_t superfast_hash(const char *key, int len);
// superfast_hash reduced for the cache table: modulus 0 takes the hash AND cache_hash_mask. An empty key or a
// length of 0 or less gives 0.
unsigned int cache_hash(const char *key, int len, unsigned int modulus);
// cache_hash(key, len, 0), the bucket of a key in the table. The hash of the last key asked for
// is kept with its bytes: a client asks for the same paths again and again.
unsigned int cache_bucket(const char *key, int len);
// 1 (also when the configuration leaves the cache off), -1 out of memory (cache off).
int init_cache();
// 1 after freeing everything, 0 when the cache was off, -1 when an element had no LRU node.
int clear_cache();
// SET: a change of the NODE size settings empties the table and makes it again to the new sizes.
void cache_setting_changed(int section, int field);
// 1 when the first DIR, URI, EXT, server or reverse-proxy entry with a cache option says cache.
int _is_cacheable(int diri, int urii, int exti, int svri, int rproxyi);
// Entries left, -1 when the element has no LRU node.
int del_from_cache_item(cache_elem_s *e);
// 1 added, -1 nothing added. The caller keeps the offered packet.
int cache_add(const char *key, int vhosti, header_t *hp, int svrtype, int compression);
// Message 308 from a peer handler (not freed here): 1, -1 on a failed deletion.
int _cache_update(const header_t *hp);
// Message 144 (not freed here): 1, -1 on a failed deletion.
int cache_refresh(const header_t *hp);
// Message 370 with flags 0: 0, -1 when the list file cannot be opened.
int cache_dump_list();
// Writes the list to out (the body of cache_dump_list).
void cache_write_list(FILE *out);
// The cache is on: entry table, memory and file size all set and init_cache succeeded.
bool cache_is_on();

// ---- Lookup and answer (kiv_cache_lookup.cpp) ----
// Host value followed by the request's target into out (size bytes, cut to fit): the path with
// its '%', ';' and '?' escaped, then ";" and its parameters and "?" and its query when it has
// them. The length the whole key needs, as snprintf.
int cache_host_path_key(const header_t *rhp, char *out, int size);
// The request path a Host-and-path key was made from (from its first '/', "/" without one): the
// escapes of cache_host_path_key undone, its parameters and query left off.
std::string cache_key_request_path(const char *key);
// The key of the client's request into out (size bytes): the real path for the static server
// under CacheKey "real_path", else Host followed by the path. Its length, -1 when it does not fit.
int cache_make_key(const cli_t *c, const header_t *rhp, char *out, int size);
// A new answer packet, or null; with null and *err 1 the client's status and error text are set.
header_t *get_outmsg_from_cache(cli_t *c, header_t *rhp, const struct stat *st, int *err);
// Sends the answer; the request packet becomes the client's saved request. 1.
int send_reply_from_cache(cli_t *c, header_t *rhp, header_t *answer);
// The element lets go of its shared answer (the clients still writing it keep it).
void cache_drop_answer(cache_elem_s *e);
// Writes e's stored header block (which holds no Date or Age line) for an answer made at now,
// followed by the current Date and the copy's age in seconds. 1, or -1 when the packet could
// not grow.
int write_stored_header(const cache_elem_s *e, time_t now, header_t **hpp);
// Asks the cache (with the file's status, or none) and sends what it gives: 1 answered, or
// refused by an access rule on the cached entry (the error reply sent); 0 the request goes on.
int cache_answer(cli_t *c, header_t *rhp, const struct stat *st);
// Marks the client's request cacheable (flag 0x20000) when the cache and the request allow it.
// 1 marked, 0 not.
int cache_mark_request(cli_t *c, header_t *rhp);
// The dispatch step: mark, then look up unless the request must take its normal road. 0 go on;
// 1 answered from the cache (or refused by an access rule on the cached entry).
int cache_dispatch_step(cli_t *c);
// The same, as the dispatch's step (kiv_cache_step.cpp).
struct step_result;
step_result cache_step(cli_t *c);

// ---- The copy of a compressed reply (kiv_cache_compressed.cpp) ----
// On a worker, after the gzip step compressed a piece: the copy follows the compressed reply
// (the first result, which holds the rewritten header, starts it; later ones are appended; the
// last piece trims it to its length). 0 when the copy was dropped (*copy null: too large for
// CacheMaxCompressSize, or out of memory), else 1.
int cache_follow_compressed(header_t **copy, const header_t *input, const struct http_gzip_ctx *ctx);
// The body of a compression task (kind 0x200) as the task table runs it: the engine's piece (1
// done, -2 the engine failed, -1 already finished), then the copy follows it.
void cache_gzip_body(struct wtask_s *task);

// ---- Admission (kiv_cache_admit.cpp) ----
// Reads one line at *pos (moved behind its LF): 2 and the line without CR LF in line (at least
// CACHE_LINE_MAX bytes), 1 an empty line, -1 the end of the data or a line too long.
int get_reply_line(const char **pos, const char *last, char *line);
// 1 admitted (e's fields filled, both packets attached), -1 refused (nothing attached).
int parse_reply_header(cache_elem_s *e, const header_t *offered);
// Appends a server-process reply piece to the connection's gathering buffer: 1, or -1 when
// gathering must stop (too large, out of memory).
int save_cont_for_cache_add(spr_t *s, const header_t *piece);
// A cacheable request handed to a server process: the connection gathers its reply under the
// request's key and virtual host.
void cache_mark_spr(spr_t *s, const cli_t *c, const header_t *rhp);
// A piece that is not the last: gathered while the connection gathers; a failure stops it.
void cache_gather_piece(spr_t *s, const header_t *piece);
// The last piece: gathered, and a complete 200 reply offered to the cache; the gathering buffer
// is freed in every case. 1 added, -1 not (the request then loses its cache mark).
int cache_gather_last(spr_t *s, header_t *rhp, const header_t *last, int status);

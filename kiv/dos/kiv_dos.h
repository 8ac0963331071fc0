#pragma once
// Request-rate blocking. Each handler remembers, in memory only, every client address that sent
// it requests recently, counts that address's requests to one page (virtual host and URL) and to
// the whole site within sliding windows, and marks the address blocked when a count reaches its
// limit. Nothing here touches a socket or reads a clock: the caller passes the effective client
// address (already chosen between the peer and a trusted proxy's X-Forwarded-For) and the time,
// so the whole behaviour runs against a test's own clock. Only the event-loop thread calls it.

#include <ctime>

#include "ovsockaddr.h"

struct node_info_t;

// One page a client asked for, in its record's page table.
struct ahp_page {
  int vhosti;
  char *url;        // own copy
  int page_hit;     // requests counted in the current page window
  time_t timestamp; // start of the page window
  ahp_page *next;
};

// One remembered client address.
struct ahp_node {
  ov_sockaddr_t sa;
  int site_hit;          // requests in the current site window; -1 while blocked
  time_t timestamp;      // start of the site window, or when the block started or was renewed
  time_t last_atime;     // the client's last request
  ahp_page **page_tbl;   // ahp_size buckets; null while page counting is off or after a release
  ahp_node *prev, *next; // neighbours in the bucket
};

// Answers of ov_dos_block_check.
enum {
  OV_DOS_PASS = 0,
  OV_DOS_BLOCKED_NOW = 1,     // this request reached a limit
  OV_DOS_BLOCK_RENEWED = 2,   // blocked; the block runs a whole period again from now
  OV_DOS_BLOCKED = 3,         // blocked in this same second already, or blocked until restart
};

// Module state, one set per handler process. ahp_tbl is null while the blocker is off.
extern ahp_node **ahp_tbl;
extern int ahp_size;
extern int ahp_page_count;
extern int ahp_page_interval;
extern int ahp_site_count;
extern int ahp_site_interval;
extern int ahp_block_period;
extern int ahp_removal_time;
extern time_t ahp_last_inactive_check_time;
extern int ahp_vhost_count;
extern int ahp_total_clients;
extern int ahp_total_pages;

// Bucket counts, ended by -1.
extern const int ahp_prime_numbers[];

// Turns the blocker on. 0, also when both counts are 0 (the blocker stays off); -1 when the
// table size has no bucket count or the bucket array cannot be allocated. A second call starts
// over with an empty table.
int ov_dos_block_init(int table_size, int vhost_count, int block_period, int page_count, int page_interval,
                      int site_count, int site_interval);
// Counts one request of client to url under virtual host vhosti at now: one of OV_DOS_*. A failed
// allocation lets the request pass. May drop records idle longer than the removal time.
int ov_dos_block_check(const ov_sockaddr_t *client, int vhosti, const char *url, time_t now);
// Frees a record's page records and page table; -1 when the node or its page table is null.
int ahp_remove_pages(ahp_node *node);
// Unlinks a record from bucket, releases its pages and frees it; -1 for a null node or table.
int ahp_remove_node(ahp_node *node, int bucket);
// Drops every record and turns the blocker off.
void ov_dos_block_release();

// Start-up: with the node's DOSBlock on, sets the blocker up from the node's settings. 0 (also
// when DOSBlock is off), or -1 after logging KIV-00379; the handler must then stop.
int kiv_dos_block_start(const node_info_t *node);
// 1 when client lies in one of the node's DOSBlockWhiteList subnets, else 0.
int kiv_dos_whitelisted(const node_info_t *node, const ov_sockaddr_t *client);
// The request path's question for one request, client being the effective client address: the
// white list and the counts are both taken on that one address. 1 to let the request through;
// -2 to refuse it with 403, *errmsg then holding the reply's text (from _make_errmsg, the
// caller's to keep) or null where the refusal has none.
int kiv_dos_request_check(const node_info_t *node, const ov_sockaddr_t *client, int vhosti, const char *path,
                          time_t now, char **errmsg);

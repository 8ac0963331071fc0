#pragma once
// What the files of the administration library share: the attachment state, the error helper,
// the manager call, the paging of list results and the record-text helpers.

#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "korad.h"

struct header;

// One attachment per process. The host defines both: this library for a program of its own, the
// application-server library for a server, which is attached by its registration.
extern int orvane_boot;  // 1 while attached
extern int _mox_fd;      // the attachment's manager connection, -1 when none

// The host's part of a manager call. enter: 1 when the connection can carry a blocking request
// and its answer now, -1 when there is none; leave: after the answer (or the failure), so a host
// whose loop shares the connection can take it back.
int korad_channel_enter();
void korad_channel_leave();
// Takes a manager message that arrived while a call waited for its answer; the host decides what
// becomes of it. 0.
extern "C" int _orvane_save_mox_req(header *hp);

// Sets tperrno to e and returns -1.
int korad_fail(int e);

// Sends one header-only request (data1 in rcode, data2 in svci.cd) and waits for its answer:
// the reply N+1000 (caller frees), or null with tperrno 11 (refused) or 12 (send or read failed).
// Other messages that arrive meanwhile go to _orvane_save_mox_req.
header *korad_call_mox(int msgtype, int data1, int data2);

// Fixed-size text field: src cut to the field's size minus one, NUL-terminated.
template <size_t N>
void korad_copy(char (&dst)[N], const char *src) {
  if (src == nullptr) src = "";
  const size_t n = strnlen(src, N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
template <size_t N>
void korad_copy(char (&dst)[N], const std::string &src) {
  korad_copy(dst, src.c_str());
}

// The name pattern of a list command: opt_char (its last byte forced to NUL) under 0x100, else
// none (every name matches).
struct korad_pattern {
  const char *text = nullptr;
  bool match(const char *name) const;
};
korad_pattern korad_pattern_of(korad_header *h, int opt);

// Paging of a list result: capacity (size - head) / entry_size; count matching entries; offset
// checked against the count; the area behind the header zeroed; fill(k, dst) writes matching
// entry k. 0, or -1 with tperrno 4 and nothing written.
template <typename Fill>
int korad_page(korad_header *h, size_t head, size_t entry_size, int count, Fill &&fill) {
  const long cap = h->size < (long)head ? -1 : (long)((h->size - (long)head) / (long)entry_size);
  if (cap < 1 || h->offset < 0 || h->offset >= count) return korad_fail(KORAD_EBADARG);
  const int n = (long)(count - h->offset) < cap ? count - h->offset : (int)cap;
  h->num_entry = n;
  h->num_left = count - h->offset - n;
  char *area = reinterpret_cast<char *>(h) + sizeof(korad_header);
  std::memset(area, 0, (size_t)h->size - sizeof(korad_header));
  char *first = reinterpret_cast<char *>(h) + head;
  for (int k = 0; k < n; k++) fill(h->offset + k, first + (size_t)k * entry_size);
  return 0;
}

// Handlers a statistics command covers: option 2 names one (bad index 4, not running 24), else
// every running one. 1 and the list, or -1 with tperrno set.
int korad_kiv_range(korad_header *h, int opt, std::span<int> out, int *n);
constexpr int KORAD_MAX_KIV = 100;
bool korad_kiv_running(int k);

// Texts of bit sets as the records carry them.
std::string korad_method_text(int method);
std::string korad_options_text(int options);
// The short status name; "UNKNOWN" past the table.
const char *korad_status_name(int status);

// Command entries (korad_stat.cpp, korad_conf.cpp, korad_act.cpp).
int korad_cmd_cliinfo(void *buf, int opt);
int korad_cmd_svc_stat(void *buf, int opt);
int korad_cmd_spr_stat(void *buf, int opt);
int korad_cmd_svr_stat(void *buf, int opt);
int korad_cmd_orvane_info(void *buf, int opt);
int korad_cmd_domain_conf(void *buf, int opt);
int korad_cmd_node_conf(void *buf, int opt);
int korad_cmd_vhost_conf(void *buf, int opt);
int korad_cmd_svg_conf(void *buf, int opt);
int korad_cmd_svr_conf(void *buf, int opt);
int korad_cmd_svc_conf(void *buf, int opt);
int korad_cmd_qpurge(void *buf, int opt);
int korad_cmd_suspend(void *buf, int opt);
int korad_cmd_resume(void *buf, int opt);
int korad_cmd_clear(void *buf, int opt);

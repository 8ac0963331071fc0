// The blocker as the node's settings drive it: set-up at start-up, the white list, and the
// request path's question with the texts of its refusals.
#include <cerrno>

#include "kiv_dos.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovreply.h"

namespace {
constexpr int kWhiteListRows = 256;
}

int kiv_dos_block_start(const node_info_t *node) {
  if (node == nullptr || node->dos_block == 0) return 0;
  errno = 0;  // a table size past the largest bucket count sets none; a failed allocation does
  if (ov_dos_block_init(node->dos_block_table_size, node->vhost_count, node->dos_block_period,
                        node->dos_block_page_count, node->dos_block_page_interval, node->dos_block_site_count,
                        node->dos_block_site_interval) < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00379] Failed to initialize DOSBlock. DOSBlockTableSize = %d %s",
                node->dos_block_table_size, OVLOG_POS);
    return -1;
  }
  return 0;
}

int kiv_dos_whitelisted(const node_info_t *node, const ov_sockaddr_t *client) {
  const allowdeny_s *list = node->dos_block_white_list;
  // The compiler keeps subnet entries first; the first entry of another kind ends the list.
  for (int i = 0; i < kWhiteListRows && list[i].type == T_IP; i++) {
    if (ov_ipsubnet_test(&list[i].ipsub, client)) {
      char text[OV_SOCKADDR_STRLEN];
      ovlog_trace("[DOSBlock] Client (%s) is whitelisted.", ov_sockaddr_to_string(client, text));
      return 1;
    }
  }
  return 0;
}

int kiv_dos_request_check(const node_info_t *node, const ov_sockaddr_t *client, int vhosti, const char *path,
                          time_t now, char **errmsg) {
  *errmsg = nullptr;
  if (kiv_dos_whitelisted(node, client)) return 1;
  const int answer = ov_dos_block_check(client, vhosti, path, now);
  if (answer == OV_DOS_PASS) return 1;

  const int period = node->dos_block_period;
  char text[OV_SOCKADDR_STRLEN];
  if (period < 1) {
    ovlog_trace("[DOSBlock] Detect DoS attack from %s: blocking until server restart.",
                ov_sockaddr_to_string(client, text));
    if (answer == OV_DOS_BLOCKED_NOW)
      *errmsg = _make_errmsg("[ERR-00061] [DOSBlock] Blacklisting until the server restarts: possible DoS attack.");
  } else {
    ovlog_trace("[DOSBlock] Detect DoS attack from %s: blocking %d seconds.", ov_sockaddr_to_string(client, text),
                period);
    if (answer == OV_DOS_BLOCKED_NOW)
      *errmsg = _make_errmsg("[ERR-00059] [DOSBlock] blacklisting for %d seconds: possible DoS attack.", period);
    else if (answer == OV_DOS_BLOCK_RENEWED)
      *errmsg = _make_errmsg(
          "[ERR-00060] [DOSBlock] another request arrived as blacklisted : Blocked again for %d seconds.", period);
  }
  return -2;
}

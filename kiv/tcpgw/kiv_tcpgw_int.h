#pragma once
// Steps the gateway's files share; not for other areas.

#include "core/kiv_core_access.h"
#include "tcpgw/kiv_tcpgw.h"

// The gateway of a back end and its configuration.
inline const tcpgw_info_t *tcpgw_info_of(const tcpgw_spr_t *p) { return p->tcpgw_svr->tcpgw; }
// The other side of a pair; null when unlinked.
inline cli_t *tcpgw_other(const cli_t *c) {
  const tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw;
  if (gc == nullptr) return nullptr;
  return (c->clitype & CLITYPE_TCPGW) != 0 ? gc->svr : gc->cli;
}
// The client side of a pair, whichever side c is; null when c is an unlinked upstream.
inline cli_t *tcpgw_client_side(cli_t *c) {
  if ((c->clitype & CLITYPE_TCPGW) != 0) return c;
  const tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw;
  return gc != nullptr ? gc->cli : nullptr;
}

// "[KIV-00430] connected" or "[KIV-00431] closed" for a client side with ClientConnectionLog.
void tcpgw_log_client(const cli_t *c, bool closed);
// Unlinks c from its other side (both forget each other) and logs the client's close once.
// Returns the other side, null when there was none.
cli_t *tcpgw_unlink(cli_t *c);
// The other side y of an ended side: a READY side with data still to write gets the end marker
// behind it and closes once it is out; any other is closed at once.
void tcpgw_drain_or_close(cli_t *y);
// Reading of c again, once the side it feeds has written everything it held.
void tcpgw_resume_reading(cli_t *c);
// The upstream is connected: statistics, READY, idle limit, both sides read; then the PROXY line
// and the client data waiting in its queue go out. 1, or -1 when the pair was ended.
int tcpgw_upstream_ready(cli_t *up);

#pragma once
// The handler's one-line accessors, shared by every area: this node's configuration record, a
// SERVER entry, and the statistics rows of a client and of a server-process slot. The request
// record behind a request message's header (request_of) comes with http_hdr.h.

#include "http_hdr.h"         // request_of
#include "kiv_core_tables.h"  // cli_t, cli_stat_base
#include "ovconfig.h"         // _shmc
#include "ovmsg.h"            // header_t
#include "ovshm.h"            // _shms

// This node's record in the attached configuration image (null until the image is attached).
inline node_info_t *node() { return _shmc.node; }

// SERVER entry svri of the configuration image; null when out of range or not attached.
inline const svr_info_t *server_cfg(int svri) {
  const int count = _shmc.svr != nullptr && _shmc.node != nullptr ? _shmc.node->svr_count : 0;
  return svri >= 0 && svri < count ? &_shmc.svr[svri] : nullptr;
}

// The client's row of this handler's client statistics; null when the rows are not attached.
inline cli_stat_t *stat_of(const cli_t *c) { return cli_stat_base != nullptr ? &cli_stat_base[c->no] : nullptr; }
// The same by slot index; null also for an index outside the client table.
inline cli_stat_t *stat_of(int clii) {
  return cli_stat_base != nullptr && clii >= 0 && clii < cli_size ? &cli_stat_base[clii] : nullptr;
}
// The client's state, in its record and in its statistics row.
inline void kiv_set_status(cli_t *c, int status) {
  c->status = status;
  if (cli_stat_t *st = stat_of(c->no)) st->status = status;
}
// Server-process slot s's row of the node's statistics; null when not attached or out of range.
inline spr_stat_t *kiv_spr_row(int s) {
  return _shms.spr != nullptr && s >= 0 && s < _max_sprs_cpc ? &_shms.spr[start_spri + s] : nullptr;
}

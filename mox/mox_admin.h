#pragma once
// Administration commands: what the console, the web back end and the administration libraries
// ask of a running node through the manager. Most commands act in every handler, so the manager
// fans them out and, for those that return data (INFO, QPURGE), collects the handlers' answers
// into one reply per administration client; a few act in shared memory (SET, CLEAR, service
// suspension) or go to the listener (BLOCKLISTEN, CLILISTEN).
//
// Routing: a fanned-out request carries the requester's peer slot in clid, every handler's
// answer comes back with it, and the answer is taken only while that slot holds an
// administration client.

#include "ovadmrec.h"
#include "ovmsg.h"

// Collection of handler answers for the administration client of one peer slot.
struct accum_reqs_t {
  int ci_request_kiv_count;  // INFO 7: handlers still to answer
  ciout_s *aci;              // collected client records
  int acicount;
  int alloc_cicount;
  int si_request_kiv_count;  // INFO 4: handlers still to answer
  siout_s *asi;              // collected server records
  int asicount;
  int alloc_sicount;
  int qp_request_kiv_count;  // QPURGE: handlers still to answer
  int aqpcount;              // requests purged so far
  int admin_left;            // an administration client held this slot and left
};

extern accum_reqs_t *accum_reqs;  // tproc_size entries, parallel to the peer table
extern int outstanding_kiv_count; // handlers still to answer the running SUSPEND

// Made after the peer table: one collection per peer slot. 1 or -1 (logged).
int init_accum_reqs();
// The slot's connection is gone: whatever it was collecting is dropped, and an administration
// client's slot is remembered, so that answers still on their way to it are dropped quietly.
void release_accum_reqs(int i);

// Queues a copy of one header (type manager, rcode data1, svci.cd data2, svci.flags data3,
// clid the requester's slot or -1) to every registered handler. The number queued, or -1 when an
// allocation failed (copies already queued stay queued).
int send_to_all_kiv(int requester, int msgtype, int data1, int data2, int data3);
int send_to_all_kiv_with_data(int requester, int msgtype, int data1, int data2, int data3, int len,
                              const void *data);

// A header-only answer (type manager, rcode, svci.cd) to peer slot i; nothing for a slot that
// is not connected. 1 or -1.
int mox_answer(int i, int msgtype, int rcode, int cd);

// Requests (i = the requester's peer slot; set_request_msg also takes -1 for a setting the
// manager makes itself, which is not answered).
int suspend_request_msg(int i, header_t *hp);
int resume_request_msg(int i, header_t *hp);
int info_request_msg(int i, header_t *hp);
int set_request_msg(int i, header_t *hp);
int qpurge_request_msg(int i, header_t *hp);
int discon_request_msg(int i, header_t *hp);
int clilisten_request_msg(int i, header_t *hp);
int cacherefresh_request_msg(int i, header_t *hp);
int logsync_request_msg(int i, header_t *hp);
int clear_request_msg(int i, header_t *hp);
int dump_kivinfo_request_msg(int i, header_t *hp);
int blocklisten_request_msg(int requester, int value);
int ttl_dns_resolve_broadcast_to_kiv(header_t *hp);

// Answers of the handlers and the listener (i = the sender's peer slot).
int suspend_reply_msg(int i, header_t *hp);
int info_reply_msg(header_t *hp);
int qpurge_reply_msg(header_t *hp);
int discon_reply_msg(header_t *hp);
int clilisten_reply_msg(header_t *hp);
int blocklisten_reply_msg(header_t *hp);

// Dispatches the administration requests and answers of the table above (CFGADD and
// SVC_REGISTER included); 1 when the message was one of them, 0 otherwise.
int admin_dispatch(int i, header_t *hp);

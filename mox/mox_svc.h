#pragma once
// The service table of segment 1 while the node runs: the compiler fills it, and the manager
// adds entries for CFGADD from an administration client, for NODE_CFGADD from another node's
// manager and for the names application servers register (SVC_REGISTER, NODE_SVC_ENTRY). The
// added entries live only in shared memory. The manager is the table's only writer; the
// handlers probe it without locks, so a slot's name is written last.

#include "ovmsg.h"

// Flag bit of an entry added while the node runs (also what another node's table copy selects).
constexpr int SVC_FLAG_RUNTIME = 0x40;

// Points the service-table hash at segment 1's table (svc_alloc_count - 1); called once the
// segments exist, before any lookup. 1.
int init_svc_runtime();

// The first empty slot from the name's hash slot onward (linear, wrapping, at most
// svc_alloc_count steps); -1 when the table is full or absent.
int get_free_svci(const char *svcname);

// Enters a service in a slot found by get_free_svci, with svri and svgno as given, status 1
// when svri >= 0, and SVC_FLAG_RUNTIME added. The slot, or -1 (logged).
int insert_svc_to_svc_table(const char *svcname, int svri, int svgno);

// A process of server svri registered: while the server runs at most 2 processes, every service
// of a server with the same name becomes ready (status 1).
int make_svc_ready(int svri);

// CFGADD (137) from peer slot i: refuses (2137) a body that is not exactly its records; adds the
// records in order, stops at the first name that exists (2137 rcode 140) or finds no slot (2137
// rcode 139), passes an accepted request to the other nodes of the domain as NODE_CFGADD and
// answers 1137.
int cfgadd_request_msg(int i, header_t *hp);

// NODE_CFGADD (214) from the node link i (header already in host order): the records are
// converted back and added as for CFGADD; nothing is answered. 1, or -1 (logged).
int node_cfgadd_msg(int i, header_t *hp);

// SVC_REGISTER (171) from the server process in peer slot i: enters the names it brings (svci.cd
// fields of 16 bytes, the whole body, at most the table's size) that the table lacks, marks its
// server ready, answers 1171 (2171 on failure) and passes the names to the other nodes as
// NODE_SVC_ENTRY.
int svc_reg_msg(int i, header_t *hp);

// Converts svgno, priority, svctime and flags of every record of a CFGADD message (host order
// header) to network order for another node. 1, or -1 when the body is not exactly its records.
int hton_cfgadd(header_t *hp);

// The number of svc_config_s records of a CFGADD message: its count when the body is exactly
// that many records, else -1.
int cfgadd_record_count(const header_t *hp);

#pragma once
// Keyword numbers of the section kinds whose settings the manager changes at run time (SET):
// member i is row i of the kind's field table, the last member the keyword count. The compiler
// numbers its keyword rows with these, and the run-time SET path (the administration client,
// the manager, the handlers) names a field by them, so a row added to a table moves every user
// of the numbers with it.

#include "ovcfg_domain_fields.h"
#include "ovcfg_loglevel_fields.h"
#include "ovcfg_node_fields.h"
#include "ovcfg_server_fields.h"
#include "ovcfg_service_fields.h"
#include "ovcfg_svrgroup_fields.h"
#include "ovcfg_tcpgw_fields.h"
#include "ovcfg_uri_fields.h"
#include "ovcfg_vhost_fields.h"

enum domain_tok_kind {
#define OV_KW_ENUM(kw, ...) DOMAIN_##kw,
  OV_DOMAIN_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  DOMAIN_EOF  // 20
};
static_assert(DOMAIN_EOF == 20);

enum node_tok_kind {
#define OV_KW_ENUM(kw, ...) NODE_##kw,
  OV_NODE_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  NODE_EOF  // 144
};
static_assert(NODE_EOF == 144);

enum vhost_tok_kind {
#define OV_KW_ENUM(kw, ...) VHOST_##kw,
  OV_VHOST_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  VHOST_EOF  // 45
};
static_assert(VHOST_EOF == 45);

enum svg_tok_kind {
#define OV_KW_ENUM(kw, ...) SVG_##kw,
  OV_SVRGROUP_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  SVG_EOF  // 33
};
static_assert(SVG_EOF == 33);

enum svr_tok_kind {
#define OV_KW_ENUM(kw, ...) SVR_##kw,
  OV_SERVER_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  SVR_EOF  // 42
};
static_assert(SVR_EOF == 42);

enum svc_tok_kind {
#define OV_KW_ENUM(kw, ...) SVC_##kw,
  OV_SERVICE_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  SVC_EOF  // 6
};
static_assert(SVC_EOF == 6);

enum uri_tok_kind {
#define OV_KW_ENUM(kw, ...) URI_##kw,
  OV_URI_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  URI_EOF  // 31
};
static_assert(URI_EOF == 31);

enum tcpgw_tok_kind {
#define OV_KW_ENUM(kw, ...) TCPGW_##kw,
  OV_TCPGW_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  TCPGW_EOF  // 16
};
static_assert(TCPGW_EOF == 16);

enum loglevel_tok_kind {
#define OV_KW_ENUM(kw, ...) LOGLEVEL_##kw,
  OV_LOGLEVEL_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  LOGLEVEL_EOF  // 9
};
static_assert(LOGLEVEL_EOF == 9);

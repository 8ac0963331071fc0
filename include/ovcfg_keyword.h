#pragma once
// Keyword numbers of the section kinds whose settings the manager changes at run time (SET):
// member i is row i of the kind's field table, the last member the keyword count. The compiler
// numbers its keyword rows with these, and the run-time SET path (the administration client,
// the manager, the handlers) names a field by them, so a row added to a table moves every user
// of the numbers with it. Each count is checked against the keyword count of the section list
// (ovsection.h), the one place a new keyword's count is written.

#include "ovcfg_domain_fields.h"
#include "ovcfg_loglevel_fields.h"
#include "ovcfg_node_fields.h"
#include "ovcfg_server_fields.h"
#include "ovcfg_service_fields.h"
#include "ovcfg_svrgroup_fields.h"
#include "ovcfg_tcpgw_fields.h"
#include "ovcfg_uri_fields.h"
#include "ovcfg_vhost_fields.h"
#include "ovsection.h"

// Keyword counts of the section list, by section number.
#define OV_KW_COUNT(num, prefix, header, plain, must, size, kw, code) kw,
inline constexpr int ov_section_keyword_count[] = {OV_SECTION_KINDS(OV_KW_COUNT)};
#undef OV_KW_COUNT

enum domain_tok_kind {
#define OV_KW_ENUM(kw, ...) DOMAIN_##kw,
  OV_DOMAIN_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  DOMAIN_EOF
};
static_assert(DOMAIN_EOF == ov_section_keyword_count[SEC_DOMAIN]);

enum node_tok_kind {
#define OV_KW_ENUM(kw, ...) NODE_##kw,
  OV_NODE_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  NODE_EOF
};
static_assert(NODE_EOF == ov_section_keyword_count[SEC_NODE]);

enum vhost_tok_kind {
#define OV_KW_ENUM(kw, ...) VHOST_##kw,
  OV_VHOST_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  VHOST_EOF
};
static_assert(VHOST_EOF == ov_section_keyword_count[SEC_VHOST]);

enum svg_tok_kind {
#define OV_KW_ENUM(kw, ...) SVG_##kw,
  OV_SVRGROUP_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  SVG_EOF
};
static_assert(SVG_EOF == ov_section_keyword_count[SEC_SVRGROUP]);

enum svr_tok_kind {
#define OV_KW_ENUM(kw, ...) SVR_##kw,
  OV_SERVER_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  SVR_EOF
};
static_assert(SVR_EOF == ov_section_keyword_count[SEC_SERVER]);

enum svc_tok_kind {
#define OV_KW_ENUM(kw, ...) SVC_##kw,
  OV_SERVICE_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  SVC_EOF
};
static_assert(SVC_EOF == ov_section_keyword_count[SEC_SERVICE]);

enum uri_tok_kind {
#define OV_KW_ENUM(kw, ...) URI_##kw,
  OV_URI_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  URI_EOF
};
static_assert(URI_EOF == ov_section_keyword_count[SEC_URI]);

enum tcpgw_tok_kind {
#define OV_KW_ENUM(kw, ...) TCPGW_##kw,
  OV_TCPGW_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  TCPGW_EOF
};
static_assert(TCPGW_EOF == ov_section_keyword_count[SEC_TCPGW]);

enum loglevel_tok_kind {
#define OV_KW_ENUM(kw, ...) LOGLEVEL_##kw,
  OV_LOGLEVEL_FIELDS(OV_KW_ENUM)
#undef OV_KW_ENUM
  LOGLEVEL_EOF
};
static_assert(LOGLEVEL_EOF == ov_section_keyword_count[SEC_LOGLEVEL]);

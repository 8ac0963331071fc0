// Entries the compiler adds itself: default EXT entries for the well-known extensions, one
// implicit SERVICE for every URI and EXT that does not name a SERVICE of the source, and the
// default system log of a NODE without SysLog. Added records are ordinary records of their kinds:
// appended after those of the source, numbered, checked and written like them.
#include <cstdio>
#include <cstring>

#include "cfl_middle.h"
#include "ovproc.h"
#include "ovsvrtype.h"

namespace {

const char WORKERTHREAD[] = "workerthread";
const char DEFAULT_MIMETYPE[] = "text/html";
const char DEFAULT_SYSLOG_NAME[] = "default_syslog";
const char DEFAULT_SYSLOG_FILE[] = "log/system_%Y%%M%%D%.log";
constexpr int EXT_FLAG_ADDED = 1;

struct dflt_ext_s {
  const char *extension;
  const char *mimetype;
  int svrtype;
};

// clang-format off
const dflt_ext_s dflt_exttab[] = {
    {"html",   DEFAULT_MIMETYPE, SVRTYPE_HTML},
    {"shtml",  DEFAULT_MIMETYPE, SVRTYPE_SSI},
    {"cgi",    DEFAULT_MIMETYPE, SVRTYPE_CGI},
    {"php",    DEFAULT_MIMETYPE, SVRTYPE_PHP},
    {"jsp",    DEFAULT_MIMETYPE, SVRTYPE_ZSV},
    {"qsp",    DEFAULT_MIMETYPE, SVRTYPE_QSP},
    {"filter", DEFAULT_MIMETYPE, SVRTYPE_FILTER},
};
// clang-format on

// The flag an EXT's implicit SERVICE carries for a server chosen by type.
int ext_type_flag(int svrtype) {
  switch (svrtype) {
    case SVRTYPE_CGI: return 4;
    case SVRTYPE_SSI: return 8;
    case SVRTYPE_PHP: return 16;
    case SVRTYPE_ZSV: return 32;
    case SVRTYPE_FILTER: return 512;
    default: return 0;
  }
}

// An implicit SERVICE named after the URI or EXT (its first 15 characters).
svc_config_s *add_implicit_svc(const char *name, int priority, int line, const char *svrname, int svgno, int flags) {
  svc_config_s *c = add_nullsvc_to_config();
  cfl_set_text(c->name, name);
  cfl_set_text(c->svrname, svrname);
  c->priority = priority;
  c->svgno = svgno;
  c->flags = flags;
  c->line = line;
  return c;
}

const char *svrtype_name(int svrtype) { return _get_svrtype_name(svrtype); }

}  // namespace

void *cfl_append_record(int sec) {
  void *rec = CFL_ALLOC((size_t)section[sec].size, "section record");
  std::memset(rec, 0, (size_t)section[sec].size);
  init_param(rec, sec);
  list_s *node = static_cast<list_s *>(CFL_ALLOC(sizeof(list_s), "section list"));
  node->secp = rec;
  node->next = nullptr;
  if (section[sec].tail == nullptr)
    section[sec].head = node;
  else
    section[sec].tail->next = node;
  section[sec].tail = node;
  section[sec].count++;
  section[sec].defined = 1;
  return rec;
}

svc_config_s *add_nullsvc_to_config() { return static_cast<svc_config_s *>(cfl_append_record(SEC_SERVICE)); }

int add_default_ext_to_config() {
  for (const dflt_ext_s &row : dflt_exttab) {
    // The html entry is always there: the worker threads serve every path no other entry claims.
    if (row.svrtype != SVRTYPE_HTML) {
      if (get_default_ext_config_by_extension(row.extension) != nullptr) continue;
      if (get_dflt_svr_by_svrtype(row.svrtype) == nullptr) continue;
    }
    ext_config_s *e = static_cast<ext_config_s *>(cfl_append_record(SEC_EXT));
    // "@" cannot start a subsection name of the source, so the entry never clashes with one.
    std::snprintf(e->name, sizeof e->name, "@%s", row.extension);
    cfl_set_text(e->extension, row.extension);
    cfl_set_text(e->mimetype, row.mimetype);
    e->svrtype = row.svrtype;
    e->flags = EXT_FLAG_ADDED;
  }
  return 1;
}

int add_uri_svc_to_config(uri_config_s *u) {
  if (u->svcname[0] != '\0') {
    if (u->redirect[0] != '\0') {
      CFL_F("[CFL-00269] URI cannot use Redirect when SvcName is defined. line=%d", u->line);
      return -1;
    }
    svc_config_s *c = get_svc_by_svcname(u->svcname);
    if (c == nullptr) {
      CFL_F("[CFL-00270] Cannot find SERVICE (%s) referenced by URI at line %d.", u->svcname, u->line);
      return -1;
    }
    if (u->svrname[0] != '\0' && std::strcmp(u->svrname, c->svrname) != 0) {
      CFL_F("[CFL-00271] SvrName (%s) of URI at line %d is different from SvrName (%s) of SERVICE (%s).", u->svrname,
            u->line, c->svrname, c->name);
      return -1;
    }
    const int svc_type = get_svrtype_by_svrname(c->svrname);
    if (svc_type != u->svrtype) {
      CFL_F("[CFL-00272] SvrType (%s) of URI at line %d is different from SvrType (%s) of SERVICE (%s).",
            svrtype_name(u->svrtype), u->line, svrtype_name(svc_type), c->name);
      return -1;
    }
    u->svc = c;
    return 1;
  }

  if (u->svrname[0] != '\0') {
    const int svr_type = get_svrtype_by_svrname(u->svrname);
    if (svr_type != u->svrtype) {
      CFL_F("[CFL-00274] SvrType (%s) of URI at line %d is different from SvrType (%s) of SERVER (%s). This SERVER is "
            "referenced by the URI.",
            svrtype_name(u->svrtype), u->line, svrtype_name(svr_type), u->svrname);
      return -1;
    }
    u->svc = add_implicit_svc(u->name, u->priority, u->line, u->svrname, -1, CFL_SVC_ADDED);
    return 1;
  }

  if (u->lbsvgname[0] != '\0') {
    const svg_config_s *g = get_svg_by_svgname(u->lbsvgname);
    if (g == nullptr) {
      CFL_F("[CFL-00015] Cannot find SVRGROUP (%s) referenced by %s at line %d.", u->lbsvgname, "URI", u->line);
      return -1;
    }
    if (g->svrtype != u->svrtype) {
      CFL_F("[CFL-05068] SvrType (%s) of URI at line %d is different from SvrType (%s) of SVRGROUP (%s). This "
            "SVRGROUP is referenced by the URI.",
            svrtype_name(u->svrtype), u->line, svrtype_name(g->svrtype), g->name);
      return -1;
    }
    if (g->lb_servers[0] == '\0' && g->lb_backup[0] == '\0') {
      CFL_F("[CFL-05069] SVRGROUP (%s) does not have LBServers and LBBackup. This SVRGROUP is referenced by the uri "
            "at line (%d).",
            g->name, u->line);
      return -1;
    }
    u->svc = add_implicit_svc(u->name, u->priority, u->line, "", g->no, CFL_SVC_ADDED | CFL_SVC_LBGROUP);
    return 1;
  }

  // The handler's own worker threads serve static content, even when an HTML server exists.
  const char *svrname = WORKERTHREAD;
  if (u->svrtype != SVRTYPE_HTML) {
    const svr_config_s *s = get_dflt_svr_by_svrtype(u->svrtype);
    if (s == nullptr) {
      CFL_F("[CFL-00273] Cannot find any SERVER of SvrType (%s) for URI at line %d.", svrtype_name(u->svrtype), u->line);
      return -1;
    }
    svrname = s->name;
  }
  u->svc = add_implicit_svc(u->name, u->priority, u->line, svrname, -1, CFL_SVC_ADDED | CFL_SVC_DEFAULT);
  return 1;
}

int add_ext_svc_to_config(ext_config_s *e) {
  if (e->svcname[0] != '\0') {
    svc_config_s *c = get_svc_by_svcname(e->svcname);
    if (c == nullptr) {
      CFL_F("[CFL-00275] Cannot find SERVICE (%s) referenced by EXT at line %d.", e->svcname, e->line);
      return -1;
    }
    if (e->svrname[0] != '\0' && std::strcmp(e->svrname, c->svrname) != 0) {
      CFL_F("[CFL-00276] SvrName (%s) of EXT at line %d is different from SvrName (%s) of SERVICE (%s).", e->svrname,
            e->line, c->svrname, c->name);
      return -1;
    }
    const int svc_type = get_svrtype_by_svrname(c->svrname);
    if (e->svrtype == 0) {
      e->svrtype = svc_type;
    } else if (e->svrtype != svc_type) {
      CFL_F("[CFL-00277] SvrType (%s) of EXT at line %d is different from SvrType (%s) of SERVICE (%s).",
            svrtype_name(e->svrtype), e->line, svrtype_name(svc_type), c->name);
      return -1;
    }
    e->svc = c;
    return 1;
  }

  if (e->svrname[0] != '\0') {
    const int svr_type = get_svrtype_by_svrname(e->svrname);
    if (e->svrtype == 0) {
      e->svrtype = svr_type;
    } else if (e->svrtype != svr_type) {
      CFL_F("[CFL-00278] SvrType (%s) of EXT at line %d is different from SvrType (%s) of SERVER (%s). This SERVER is "
            "referenced by the EXT.",
            svrtype_name(e->svrtype), e->line, svrtype_name(svr_type), e->svrname);
      return -1;
    }
    e->svc = add_implicit_svc(e->name, e->priority, e->line, e->svrname, -1, CFL_SVC_ADDED);
    return 1;
  }

  if (e->svrtype == 0) e->svrtype = SVRTYPE_HTML;
  if (e->svrtype == SVRTYPE_HTML) {
    e->svc = add_implicit_svc(e->name, e->priority, e->line, WORKERTHREAD, -1, CFL_SVC_ADDED | CFL_SVC_DEFAULT | CFL_SVC_EXT_HTML);
    return 1;
  }
  const svr_config_s *s = get_dflt_svr_by_svrtype(e->svrtype);
  if (s == nullptr) {
    CFL_F("[CFL-00279] Cannot find any SERVER of SvrType (%s) for EXT at line %d.", svrtype_name(e->svrtype), e->line);
    return -1;
  }
  e->svc = add_implicit_svc(e->name, e->priority, e->line, s->name, -1,
                            CFL_SVC_ADDED | CFL_SVC_DEFAULT | ext_type_flag(e->svrtype));
  return 1;
}

int add_default_syslog(node_config_s *node) {
  CFL_W("[CFL-00029] SysLog is not defined in NODE. Orvane will use the default syslog file (%s). Set SysLog if the "
        "use of the default syslog file is not desired.",
        DEFAULT_SYSLOG_FILE);
  // Several NODEs without SysLog share one entry: a second one of the same name would make the
  // LOGGING names clash.
  if (get_logno_by_name(DEFAULT_SYSLOG_NAME) < 0) {
    const int no = section[SEC_LOGGING].count;  // numbered after every LOGGING of the source
    log_config_s *l = static_cast<log_config_s *>(cfl_append_record(SEC_LOGGING));
    cfl_set_text(l->name, DEFAULT_SYSLOG_NAME);
    cfl_set_text(l->filename, DEFAULT_SYSLOG_FILE);
    // Marked as a system log, as operators mark their own: otherwise the descriptor count of the
    // user limit would take it for an access log.
    cfl_set_text(l->format, "SYSLOG");
    l->option |= OV_LOG_OPTION_SYNC;
    l->no = no;
  }
  node->syslog_ind = get_logno_by_name(DEFAULT_SYSLOG_NAME);
  if (node->syslog_ind < 0) {
    CFL_F("[CFL-00430] Failed to create the default syslog entry. Fatal internal error. ");
    ovlog_quit();
  }
  return 1;
}

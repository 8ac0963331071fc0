#pragma once
// The report column of the field tables whose rows are report rows (ovcfg_apigw_fields.h and the
// request-mapping, access and logging tables): a renderer has the emitter e and the image record
// rec in scope and expands the table with ADM_X_REPORT.
//   RROW(kind, member, label, key, flags)   one cfg row of that kind
//   RTEXT(member, label, key, flags)        a text field
//   RREF(member, label, key, section, flags), RREFS(the same for a list)
//   RVHOSTS(label, key)                     the virtual hosts by number (vhostno, vhost_count)
//   RCHARSET(member, label, key)            a charset ("Off", or the text when set)
//   RPACKED(member, label, key, flags)      a packed name list (packed_list)
//   RCUST(name)                             report_name(e, rec), overloaded by the record's type
//   RNONE                                   the head line or another row shows it

#include <type_traits>

#include "adm_config_sections.h"

inline void cfg_one_row(cfg_emit &e, const void *rec, const cfg_row &r) {
  cfg_rows(e, rec, std::span<const cfg_row>(&r, 1));
}

#define ADM_ROW_T std::remove_cvref_t<decltype(rec)>
#define RNONE
#define RROW(kind, m, label, key, flags) cfg_one_row(e, &rec, CFG_ROW(kind, ADM_ROW_T, m, label, key, flags));
#define RTEXT(m, label, key, flags) cfg_one_row(e, &rec, CFG_TEXT(ADM_ROW_T, m, label, key, flags));
#define RREF(m, label, key, ref, flags) cfg_one_row(e, &rec, CFG_REF(ADM_ROW_T, m, label, key, ref, flags));
#define RREFS(m, label, key, ref, flags) cfg_one_row(e, &rec, CFG_REFS(ADM_ROW_T, m, label, key, ref, flags));
#define RVHOSTS(label, key) vhosts(e, label, key, rec.vhostno, rec.vhost_count);
#define RCHARSET(m, label, key) charset(e, label, key, rec.m);
#define RPACKED(m, label, key, flags) packed_list(e, label, key, rec.m, sizeof rec.m, flags);
#define RCUST(name) report_##name(e, rec);
#define ADM_X_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report

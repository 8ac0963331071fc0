// Begins an expansion of the report column of a field table (include/ovcfg_*_fields.h) over the
// image record named by ADM_REC: defines every R* form as a row of the emitter `e`, with the
// record's own renderers as <ADM_CUST_PREFIX>name(e, record). The renderer defines ADM_REC and
// ADM_CUST, expands its table, includes ovcfg_node_report_end.h, then undefines both.
// Deliberately without an include guard.
//
// Forms of RTXT, RREF, RREFS and RADDR: P plain, Q quoted, QS quoted and only when set, QCS quoted
// and on the console only when set, S only when set, SKIPNEG (index lists: negative slots are
// skipped).
#define ADM_FORM_P CR_BOTH
#define ADM_FORM_Q (CR_BOTH | CR_Q)
#define ADM_FORM_QS (CR_BOTH | CR_Q | CR_SET)
#define ADM_FORM_S (CR_BOTH | CR_SET)
#define ADM_FORM_QCS (CR_BOTH | CR_Q | CR_CSET)
#define ADM_FORM_SKIPNEG (CR_BOTH | CR_SKIPNEG)
#define ADM_REF_access REF_ACCESS
#define ADM_REF_authent REF_AUTHENT
#define ADM_REF_disk_cache REF_DISK_CACHE
#define ADM_REF_dirind REF_DIRIND
#define ADM_REF_errdoc REF_ERRDOC
#define ADM_REF_expires REF_EXPIRES
#define ADM_REF_filter REF_FILTER
#define ADM_REF_headers REF_HEADERS
#define ADM_REF_log REF_LOG
#define ADM_REF_proxy_ssl REF_PROXY_SSL
#define ADM_REF_ssl REF_SSL

#define RNONE
#define RNUM(label, key, f) e.num(label, key, ADM_REC.f);
#define RNUMC(label, key, f, note) e.num(label, key, ADM_REC.f), e.comment(note);
#define RNUM64(label, key, high, low) e.num64(label, key, ADM_REC.high, ADM_REC.low);
#define RFLAG(label, key, f) e.flag(label, key, ADM_REC.f);
#define RFLAG1(label, key, f) e.flag(label, key, ADM_REC.f, CR_BOTH | CR_EQ1);
#define RFLAG1C(label, key, f) e.flag(label, key, ADM_REC.f, CR_BOTH | CR_EQ1CON);
// Text fields are read within their width: an image is input like any other.
#define RTXT(label, key, f, form) \
  e.text(label, key, fixed_text(ADM_REC.f, sizeof ADM_REC.f).c_str(), ADM_FORM_##form);
#define RREF(label, key, sec, f, form) e.ref(label, key, ADM_REF_##sec, ADM_REC.f, ADM_FORM_##form);
#define RREFS(label, key, sec, f, count, form) \
  e.refs(label, key, ADM_REF_##sec, ADM_REC.f, count, ADM_FORM_##form);
#define RADDR(label, key, f, form) e.addr(label, key, ADM_REC.f, ADM_FORM_##form);
#define RCUST(name) ADM_CUST(name)(e, ADM_REC);

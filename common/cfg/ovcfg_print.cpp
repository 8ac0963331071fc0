// Image printers: the records of the shared-memory image as readable text. The compiler prints
// them with -p while it builds each node block; the console shows a running node's configuration
// with the same routines, through its own output path (the sink). Every record ends with an
// empty line.
#include "ovcfg_print.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ovcfg_access_fields.h"
#include "ovcfg_admin_fields.h"
#include "ovcfg_alias_fields.h"
#include "ovcfg_apigw_fields.h"
#include "ovcfg_authent_fields.h"
#include "ovcfg_directory_fields.h"
#include "ovcfg_dirindex_fields.h"
#include "ovcfg_disk_cache_fields.h"
#include "ovcfg_domain_fields.h"
#include "ovcfg_errordocument_fields.h"
#include "ovcfg_expires_fields.h"
#include "ovcfg_ext_fields.h"
#include "ovcfg_filter_fields.h"
#include "ovcfg_kiv_thread_fields.h"
#include "ovcfg_logging_fields.h"
#include "ovcfg_node_fields.h"
#include "ovcfg_plugin_fields.h"
#include "ovcfg_proxy_ssl_fields.h"
#include "ovcfg_rproxy_fields.h"
#include "ovcfg_rproxy_group_fields.h"
#include "ovcfg_server_fields.h"
#include "ovcfg_service_fields.h"
#include "ovcfg_ssl_fields.h"
#include "ovcfg_svrgroup_fields.h"
#include "ovcfg_tcpgw_fields.h"
#include "ovcfg_uri_fields.h"
#include "ovcfg_userlogformat_fields.h"
#include "ovcfg_vhost_fields.h"
#include "ovlog.h"
#include "ovnet.h"

namespace {

// Turns configuration records into labelled text, with one print routine per record kind. Most
// routines print their hand-written lines first, then call the function generated from the kind's
// field table, and end the record with an empty line. All text passes through ovcfg_printf, which
// writes to standard output or hands it to print_sink. That pointer is the only state kept here,
// so it has to be set before the first print; null selects standard output. The routines take
// their records as valid, return 1 and do not report output errors.
ovcfg_print_sink_fn print_sink = nullptr;

}  // namespace

// Passing null brings back standard output. The pointer is a plain global without a lock, so it
// should not be changed while another thread is printing.
void ovcfg_print_set_sink(ovcfg_print_sink_fn fn) { print_sink = fn; }

// Without a sink this is vprintf. With one, the text is measured, formatted into a string of its
// exact length and delivered in one call. A line that a printer builds from several calls
// therefore reaches the sink in several pieces, and a sink that needs whole lines must join them.
void ovcfg_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (print_sink == nullptr) {
    std::vprintf(fmt, ap);
    va_end(ap);
    return;
  }
  // The measuring call uses up ap, so the second formatting pass needs its own copy, taken
  // beforehand.
  va_list ap2;
  va_copy(ap2, ap);
  // With a null buffer vsnprintf returns only the length, without the NUL. For "abc" n is 3, the
  // string gets 4 bytes and the sink receives 3. An empty result or a formatting error sends
  // nothing.
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    std::string text((size_t)n + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize((size_t)n);
    print_sink(text.data(), text.size());
  }
  va_end(ap2);
}

#define P ovcfg_printf

// The lines a kind's field table prints for record `r` under the line prefix `pre`: the PI (number),
// PT (text) and PL (a line of its own form) entries of the rows' image column, in keyword order.
// Each printer below writes its lines of several fields or of no keyword first and these last, so
// a keyword added at the end of its table is printed without a line written here; a kind whose
// rows print nothing yet expands its table all the same.
#define OV_PRINT_ROW(kw, type, must, width, store, field, code, hint, image, ...) image
// These four expand to nothing: a row that carries one of them in its image column prints no line
// of its own. If its field is to be shown, a printer has to name it by hand.
#define CI(img, parsed)
#define CT(img, parsed)
#define CS(img, parsed)
#define CX
// PI, PT and PL rely on the names pre and r in the function they expand in. #m turns the field
// name into the label, so PI(timeout) with prefix "svr: " and the value 30 prints "svr: timeout =
// 30". Renaming a field therefore changes the printed text as well.
#define PI(m) P("%s" #m " = %d \n", pre, r.m);
#define PT(m) P("%s" #m " = %s \n", pre, r.m);
// text is joined to "%s" by the compiler, so it must be a string literal. It has to contain one
// conversion that fits value, and its own line end.
#define PL(text, value) P("%s" text, pre, value);

namespace {

// Any value but 0 gives Y, negative ones included; the callers pass a "> 0" comparison so that a
// negative setting prints as N.
char yn(int v) { return v ? 'Y' : 'N'; }

// Positions: the first after the label, then ", %d" for each further one up to the first -1.
void ind_list(const char *label, const int32_t *ind, int n) {
  // The first position is printed even when it is -1, so an unset list reads "= -1", while 3, 7,
  // -1 reads "= 3, 7". n is the capacity of the array and ends the loop for a full list, which has
  // no -1 behind it.
  P("%s = %d", label, ind[0]);
  for (int i = 1; i < n && ind[i] != -1; i++) P(", %d", ind[i]);
  P("\n");
}

// Two hosts 0 and 3 print as "= 2, vhostno = [0,3]"; with a count of 0 the bracket is left out. At
// most 64 numbers are listed, although the count itself is shown as stored.
void vhost_list(const char *label, int count, const int32_t *vhostno) {
  P("%s = %d", label, count);
  if (count > 0) {
    P(", vhostno = [");
    for (int i = 0; i < count && i < 64; i++) P(i == 0 ? "%d" : ",%d", vhostno[i]);
    P("]");
  }
  P("\n");
}

void listen_list(const char *label, const ov_sockaddr_t *sa, char sep) {
  P("%s", label);
  for (int i = 0; i < 100 && sa[i].port > 0; i++) P(" %s%c%d,", sa[i].addrstr, sep, sa[i].port);
  P("\n");
}

// Entries run up to the first T_NUL or to 256 of them. A T_ALL entry prints the word "all" and its
// ipsubstr is not looked at.
void allowdeny_list(const char *label, const allowdeny_s *e) {
  P("%s", label);
  for (int i = 0; i < 256 && e[i].type != T_NUL; i++) {
    if (e[i].type == T_ALL)
      P(" all");
    else
      P(" %s,", e[i].ipsubstr);
  }
  P("\n");
}

// Consecutive NUL-terminated names ended by an empty one, each followed by ", ".
void name_list(const char *label, const char *list, size_t width) {
  // The bytes "a", NUL, "bc", NUL, NUL print as "a, bc, ". width is the size of the whole field:
  // strnlen and the precision in "%.*s" keep the reading inside it even when the last name fills
  // the field without a NUL.
  P("%s", label);
  size_t pos = 0;
  while (pos < width && list[pos] != '\0') {
    size_t len = strnlen(list + pos, width - pos);
    P("%.*s, ", (int)len, list + pos);
    pos += len + 1;
  }
  P("\n");
}

// Prints only the list that makes the exceptions to the general rule: the enabled users when user
// directories are globally disabled, otherwise the disabled users. The other list may hold data
// too, but is not shown.
void userdir_line(const char *label, const userdir_info_t &u) {
  P("%s = %s ", label, u.userdir);
  // Walks the same layout as name_list, consecutive names ended by an empty one and bounded by the
  // field's size, but separates the names with blanks.
  auto users = [](const char *list, size_t width) {
    size_t pos = 0;
    while (pos < width && list[pos] != '\0') {
      size_t len = strnlen(list + pos, width - pos);
      P("%.*s ", (int)len, list + pos);
      pos += len + 1;
    }
  };
  if (u.globally_disabled) {
    P("(globally_disabled) ");
    P("(enable) ");
    users(u.enabled_users, sizeof u.enabled_users);
  } else {
    P("(disable) ");
    users(u.disabled_users, sizeof u.disabled_users);
  }
  P("\n");
}

// A first byte of 1 stands for Off; an empty charset is unset.
void charset_line(const char *prefix, const char *charset) {
  if (charset[0] == 1)
    P("%s = \"Off\"\n", prefix);
  else if (charset[0] == '\0')
    P("%s = UNSET\n", prefix);
  else
    P("%s = \"%s\"\n", prefix, charset);
}

// Type 1 prints the dialog text behind "exec:", type 2 behind "file:". Any other type reads
// "builtin" and dialog is ignored.
void passphrase_line(const char *prefix, int type, const char *dialog) {
  if (type == 1)
    P("%s: PassPhraseDialog = \"exec:%s\" \n", prefix, dialog);
  else if (type == 2)
    P("%s: PassPhraseDialog = \"file:%s\" \n", prefix, dialog);
  else
    P("%s: PassPhraseDialog = \"builtin\" \n", prefix);
}

// Prints rows of 256 bytes side by side and leaves the line end to the caller. The stored entry
// count is held to capacity, so a count that is too large cannot lead past the array.
void text_rows(const char (*rows)[256], int entries, int capacity) {
  for (int i = 0; i < entries && i < capacity; i++) P("%s ", rows[i]);
}

// A stored 0 means that no size was configured; the line then shows the figure from
// ov_default_bufsize for that socket family and option, marked "[default]". Any other value is
// printed as stored.
void bufsize_line(const char *name, int value, int family, int option) {
  if (value == 0)
    P("node: %s = %d[default]\n", name, ov_default_bufsize(family, option));
  else
    P("node: %s = %d \n", name, value);
}

// Each kind's table lines for one record (OV_PRINT_ROW).
#define OV_TABLE_LINES(name, type, FIELDS)        \
  void name(const char *pre, const type &r) {    \
    (void)pre;                                    \
    (void)r;                                      \
    FIELDS(OV_PRINT_ROW)                          \
  }
// Each of these lines defines one function, which the printer of that kind calls after its own
// lines. When no row of a table prints, the body is empty, and the two void casts in the macro
// prevent warnings about unused parameters.
OV_TABLE_LINES(access_lines, access_info_t, OV_ACCESS_FIELDS)
OV_TABLE_LINES(admin_lines, admin_info_t, OV_ADMIN_FIELDS)
OV_TABLE_LINES(alias_lines, alias_info_t, OV_ALIAS_FIELDS)
OV_TABLE_LINES(apigw_lines, apigw_info_t, OV_APIGW_FIELDS)
OV_TABLE_LINES(authent_lines, authent_info_t, OV_AUTHENT_FIELDS)
OV_TABLE_LINES(directory_lines, dir_info_t, OV_DIRECTORY_FIELDS)
OV_TABLE_LINES(dirindex_lines, dirind_info_t, OV_DIRINDEX_FIELDS)
OV_TABLE_LINES(disk_cache_lines, disk_cache_info_t, OV_DISK_CACHE_FIELDS)
OV_TABLE_LINES(domain_lines, domain_info_t, OV_DOMAIN_FIELDS)
OV_TABLE_LINES(errordocument_lines, errdoc_info_t, OV_ERRORDOCUMENT_FIELDS)
OV_TABLE_LINES(expires_lines, expires_info_t, OV_EXPIRES_FIELDS)
OV_TABLE_LINES(ext_lines, ext_info_t, OV_EXT_FIELDS)
OV_TABLE_LINES(filter_lines, filter_info_t, OV_FILTER_FIELDS)
OV_TABLE_LINES(ipgroup_lines, ipgroup_info_t, OV_IPGROUP_FIELDS)
OV_TABLE_LINES(kiv_thread_lines, kiv_thread_info_t, OV_KIV_THREAD_FIELDS)
OV_TABLE_LINES(logging_lines, log_info_t, OV_LOGGING_FIELDS)
OV_TABLE_LINES(loghandler_lines, loghandler_info_t, OV_LOGHANDLER_FIELDS)
OV_TABLE_LINES(node_lines, node_info_t, OV_NODE_FIELDS)
OV_TABLE_LINES(plugin_lines, plugin_info_t, OV_PLUGIN_FIELDS)
OV_TABLE_LINES(proxy_ssl_lines, proxy_ssl_info_t, OV_PROXY_SSL_FIELDS)
OV_TABLE_LINES(reverse_proxy_lines, reverse_proxy_info_t, OV_REVERSE_PROXY_FIELDS)
OV_TABLE_LINES(reverse_proxy_group_lines, reverse_proxy_group_info_t, OV_REVERSE_PROXY_GROUP_FIELDS)
OV_TABLE_LINES(server_lines, svr_info_t, OV_SERVER_FIELDS)
OV_TABLE_LINES(service_lines, svc_info_t, OV_SERVICE_FIELDS)
OV_TABLE_LINES(ssl_lines, ssl_info_t, OV_SSL_FIELDS)
OV_TABLE_LINES(svrgroup_lines, svg_info_t, OV_SVRGROUP_FIELDS)
OV_TABLE_LINES(tcpgw_lines, tcpgw_info_t, OV_TCPGW_FIELDS)
OV_TABLE_LINES(uri_lines, uri_info_t, OV_URI_FIELDS)
OV_TABLE_LINES(userlogformat_lines, user_logformat_info_t, OV_USERLOGFORMAT_FIELDS)
OV_TABLE_LINES(vhost_lines, vhost_info_t, OV_VHOST_FIELDS)
#undef OV_TABLE_LINES

}  // namespace

// Each record is a single line, and the second "\n" in the format makes the empty line after it.
// No field table is involved, so a new field has to be added to this format by hand.
int print_shm_loglevel(const loglevel_info *l, int count) {
  for (int i = 0; i < count; i++) P("loglevel: logger = %d level = %d server = %d\n\n", l[i].logger, l[i].level, l[i].server);
  return 1;
}

// The port array ends at the first value that is not above 0, or after 100 entries. Ports and
// listen addresses are separate arrays and are printed independently, so one can be empty while
// the other is not. Only an allow list is printed here; access records have a deny list as well.
int print_shm_admin(const admin_info_t *a, int count) {
  for (int i = 0; i < count; i++) {
    P("admin: name = %s \n", a[i].name);
    P("admin: port =");
    for (int k = 0; k < 100 && a[i].port[k] > 0; k++) P(" %d,", a[i].port[k]);
    P("\n");
    listen_list("admin: listen =", a[i].listen, '.');
    P("admin:WebStatusPath = %s \n", a[i].WebStatusPath);
    allowdeny_list("admin: allow =", a[i].AllowIp);
    admin_lines("admin: ", a[i]);
    P("\n");
  }
  return 1;
}

// There are no hand-written lines here, so the image column of OV_IPGROUP_FIELDS alone decides
// what is shown, and in which order.
int print_shm_ipgroup(const ipgroup_info_t *g, int count) {
  for (int i = 0; i < count; i++) {
    ipgroup_lines("ipgroup: ", g[i]);
    P("\n");
  }
  return 1;
}

// The server address appears only when its port is above 0; a record without one has no such line,
// so a reader of the output cannot count on a fixed number of lines per record.
int print_shm_loghandler(const loghandler_info_t *l, int count) {
  for (int i = 0; i < count; i++) {
    P("loghandler: name=%s \n", l[i].name);
    if (l[i].server_sa.port > 0)
      P("loghandler: server_address = %s:%d \n", l[i].server_sa.addrstr, l[i].server_sa.port);
    loghandler_lines("loghandler: ", l[i]);
    P("\n");
  }
  return 1;
}

// Prints table lines only: a keyword added to OV_APIGW_FIELDS with a PI, PT or PL entry shows up
// without a change here.
int print_shm_apigw(const apigw_info_t *a, int count) {
  for (int i = 0; i < count; i++) {
    apigw_lines("apigw: ", a[i]);
    P("\n");
  }
  return 1;
}

// As with the API gateways, the whole record comes from its table, OV_PLUGIN_FIELDS.
int print_shm_plugin(const plugin_info_t *p, int count) {
  for (int i = 0; i < count; i++) {
    plugin_lines("plugin: ", p[i]);
    P("\n");
  }
  return 1;
}

int print_shm_disk_cache(const disk_cache_info_t *d, int count) {
  for (int i = 0; i < count; i++) {
    // The limit is stored as two 32-bit halves. The low half goes through uint32_t, because a
    // negative int would be sign-extended and overwrite the high half: high 1 and low 0 give
    // 4294967296, high 0 and low -1 give 4294967295.
    const long long max = ((long long)d[i].max_file_size_high << 32) | (uint32_t)d[i].max_file_size_low;
    P("disk_cache: name=%s, cacheroot=%s \n", d[i].name, d[i].cacheroot);
    P("disk_cache: dir_levels=%d, min_file_size=%d \n", d[i].dir_levels, d[i].min_file_size);
    P("disk_cache: max_file_size=%lld, refresh_time=%d \n", max, d[i].refresh_time);
    disk_cache_lines("disk_cache: ", d[i]);
    P("\n");
  }
  return 1;
}

// The hand-written lines put several fields on one line, which a table row cannot do. A field
// named here should not get a PI or PT entry in its table as well, or it would be printed twice.
int print_shm_kiv_thread(const kiv_thread_info_t *k, int count) {
  for (int i = 0; i < count; i++) {
    P("kiv_thread: name=%s, worker_threads=%d, schedule=%d \n", k[i].name, k[i].worker_threads, k[i].schedule);
    P("kiv_thread: sendfile_threads=%d, acceptor_threads=%d, accesslog_thread=%d \n", k[i].sendfile_threads,
      k[i].acceptor_threads, k[i].accesslog_thread);
    P("kiv_thread: read_buf_size=%d, sendfile_threshold=%d, compression_entries=%d\n", k[i].read_buf_size,
      k[i].sendfile_threshold, k[i].compression_entries);
    P("kiv_thread: sslhandshake_byworker=%d \n", k[i].sslhandshake_byworker);
    kiv_thread_lines("kiv_thread: ", k[i]);
    P("\n");
  }
  return 1;
}

// Both address lists use listen_list, but the gateway's own addresses join the port with '.' and
// the server addresses with ':'. ssl_ind and access_ind are printed as bare numbers; the records
// they refer to are not looked up.
int print_shm_tcpgw(const tcpgw_info_t *t, int count) {
  for (int i = 0; i < count; i++) {
    P("tcpgw: name = %s\n", t[i].name);
    listen_list("tcpgw: listen =", t[i].listen, '.');
    P("tcpgw: sslflag = %d, ssl_ind = %d, timeout = %d\n", t[i].sslflag, t[i].ssl_ind, t[i].timeout);
    listen_list("tcpgw: server_address =", t[i].server_sa, ':');
    P("tcpgw: check_alive_time = %d, connect_timeout = %d, connect_try = %d\n", t[i].check_alive_time,
      t[i].connect_timeout, t[i].connect_try);
    P("tcpgw: connect_direction = %d, schedule = %d, options = 0x%x, access_ind = %d\n", t[i].connect_direction,
      t[i].schedule, (unsigned)t[i].options, t[i].access_ind);
    tcpgw_lines("tcpgw: ", t[i]);
    P("\n");
  }
  return 1;
}

// The texts stand in quotes, so an unset one can be seen as "" and does not run into the next
// label. expires_code is printed in hexadecimal and not translated into words.
int print_shm_expires(const expires_info_t *e, int count) {
  for (int i = 0; i < count; i++) {
    P("expires: name = %s, mimetype = \"%s\", url = \"%s\", directory = \"%s\"\n", e[i].name, e[i].mimetype, e[i].url,
      e[i].directory);
    P("expires: files = \"%s\", expires_code = 0x%x, expires_time = %d\n", e[i].files, (unsigned)e[i].expires_code,
      e[i].expires_time);
    expires_lines("expires: ", e[i]);
    P("\n");
  }
  return 1;
}

// options is printed in decimal here, while most other kinds show theirs in hexadecimal; keep that
// in mind when comparing values.
int print_shm_filter(const filter_info_t *f, int count) {
  for (int i = 0; i < count; i++) {
    P("filter: name = %s, realpath = \"%s\", options = %d \n", f[i].name, f[i].realpath, f[i].options);
    filter_lines("filter: ", f[i]);
    P("\n");
  }
  return 1;
}

// The status codes end at the first one not above 0, or after 64. The codes 404 and 500 with the
// url /e.html print as "status =  404,  500,  ,url = /e.html", all on one line built from several
// calls.
int print_shm_errdoc(const errdoc_info_t *e, int count) {
  for (int i = 0; i < count; i++) {
    P("errdoc: name = %s, status = ", e[i].name);
    for (int k = 0; k < 64 && e[i].status[k] > 0; k++) P(" %d, ", e[i].status[k]);
    P(" ,url = %s \n", e[i].url);
    errordocument_lines("errdoc: ", e[i]);
    P("\n");
  }
  return 1;
}

// The record is identified by its position in the array, shown in parentheses, and that number
// depends on the pointer passed in: printing from the middle of the array starts again at 0. There
// is no field table for this kind.
int print_shm_redirect(const redirect_info_t *r, int count) {
  for (int i = 0; i < count; i++) {
    P("redirect(%d): url = %s, status = %d \n", i, r[i].url, r[i].status);
    P("\n");
  }
  return 1;
}

// Shows the paths of the user and group files without opening them, so a missing file goes
// unnoticed here. type and access_ind are printed as the stored numbers.
int print_shm_authent(const authent_info_t *a, int count) {
  for (int i = 0; i < count; i++) {
    P("authent: name = %s, type = %d, userfile = %s, groupfile = %s \n", a[i].name, a[i].type, a[i].userfile,
      a[i].groupfile);
    P("authent: access_ind = %d \n", a[i].access_ind);
    authent_lines("authent: ", a[i]);
    P("\n");
  }
  return 1;
}

// method is printed as a hexadecimal bit mask and order as its stored number. The allow line and
// the deny line are printed whatever order says, and an empty list leaves just its label.
int print_shm_access(const access_info_t *a, int count) {
  for (int i = 0; i < count; i++) {
    P("access: name = %s, method = 0x%x, order = %d \n", a[i].name, (unsigned)a[i].method, a[i].order);
    allowdeny_list("access: allow =", a[i].allow);
    allowdeny_list("access: deny =", a[i].deny);
    access_lines("access: ", a[i]);
    P("\n");
  }
  return 1;
}

// The format is passed as an argument to "%s" and not as the format string itself. That matters
// here because log formats contain percent signs, which must come out unchanged.
int print_shm_userlogformat(const user_logformat_info_t *u, int count) {
  for (int i = 0; i < count; i++) {
    P("user log format: name = %s, format = %s \n", u[i].name, u[i].format);
    userlogformat_lines("user log format: ", u[i]);
    P("\n");
  }
  return 1;
}

// options is hexadecimal although it has no 0x in front: a stored 16 reads "10".
int print_shm_dirind(const dirind_info_t *d, int count) {
  for (int i = 0; i < count; i++) {
    P("dirind: name = %s, options = %x, ignore = %s, default_icon = %s \n", d[i].name, (unsigned)d[i].options,
      d[i].ignore, d[i].default_icon);
    P("dirind: description = %s, header_file = %s, tail_file = %s, icon_ext = %s \n", d[i].description,
      d[i].header_file, d[i].tail_file, d[i].icon_ext);
    dirindex_lines("dirind: ", d[i]);
    P("\n");
  }
  return 1;
}

// Only the number of virtual hosts is shown, not which ones; the alias and directory printers list
// the numbers too, through vhost_list. urilen is the stored length and is not recomputed from uri.
int print_shm_uri(const uri_info_t *u, int count) {
  for (int i = 0; i < count; i++) {
    P("uri: name = %s, uri = %s, urilen = %d, svrtype = %d \n", u[i].name, u[i].uri, u[i].urilen, u[i].svrtype);
    P("uri: svci = %d, redirect_ind = %d, vhost_count = %d \n", u[i].svci, u[i].redirect_ind, u[i].vhost_count);
    P("uri: access_ind = %d, authent_ind = %d\n", u[i].access_ind, u[i].authent_ind);
    uri_lines("uri: ", u[i]);
    P("\n");
  }
  return 1;
}

// Takes the number of slots, not of services: the table may have holes, and a slot with an empty
// name is skipped. ind is the slot number, so services in slots 0 and 2 print as 0 and 2. Passing
// the number of services in use instead could drop those behind a hole.
int print_shm_svc(const svc_info_t *s, int slots) {
  for (int i = 0; i < slots; i++) {
    if (s[i].name[0] == '\0') continue;
    P("SVC: ind = %d, name = %s, priority = %d, svctime = %d \n", i, s[i].name, s[i].priority, s[i].svctime);
    P("SVC: svri = %d, svgno = %d, flags = 0x%x, status = 0x%x \n", s[i].svri, s[i].svgno, (unsigned)s[i].flags,
      (unsigned)s[i].status);
    service_lines("SVC: ", s[i]);
    P("\n");
  }
  return 1;
}

int print_shm_svr(const svr_info_t *s, int count) {
  for (int i = 0; i < count; i++) {
    const svr_info_t &r = s[i];
    // no and svgno are printed in hexadecimal without a 0x, so a stored 26 reads "1a". The group
    // printer shows its own no in the same form, which lets the two be matched by eye.
    P("svr: no = %x, svgno = %x, name = %s, clopt = %s \n", (unsigned)r.no, (unsigned)r.svgno, r.name, r.clopt);
    P("svr: seqno = %d, minproc = %d, maxproc = %d, wsproc = %d,  uridir = %s \n", r.seqno, r.minproc, r.maxproc,
      r.wsproc, r.uridir);
    P("svr: usrlog_dir = %s \n", r.usrlog_dir);
    P("svr: maxqcount = %d, maxqurl = %s \n", r.maxqcount, r.maxqurl);
    P("svr: asqcount = %d, flow_control = %d \n", r.asqcount, r.flow_control);
    P("svr: maxrestart = %d, svrcpc = %d, svrcpc_type = %d, curproc = %d, svrtype = %d \n", r.maxrestart, r.svrcpc,
      r.svrcpc_type, r.curproc, r.svrtype);
    P("svr: starti = %d, endi = %d, cpc_starti = %d, cpc_endi = %d \n", r.starti, r.endi, r.cpc_starti, r.cpc_endi);
    P("svr: assprcount = %d, status = %d, outbufsize = %d, inbufsize = %d \n", r.assprcount, r.status,
      r.http_outbuf_size, r.http_inbuf_size);
    P("svr: maxrequests = %d, schedule = %d, options = 0x%x\n", r.maxrequests, r.schedule, (unsigned)r.options);
    P("svr: keep_alive_timeout = %d, timeout = %d\n", r.keep_alive_timeout, r.timeout);
    // The comparison turns any setting of 0 or below into N, so an unset negative value cannot be
    // told from a plain "no" in this line.
    P("svr: sessionid_cookie_key = %s, flexible_sticky_session_routing = %c\n", r.sessionid_cookie_key,
      yn(r.flexible_sticky_session_routing > 0));
    P("svr: request_level_ping = %d, request_level_ping_timeout = %d\n", r.request_level_ping,
      r.request_level_ping_timeout);
    P("svr: request_level_ping_retry_count = %d, max_zengine_count = %d\n", r.request_level_ping_retry_count,
      r.max_zengine_count);
    server_lines("svr: ", r);
    P("\n");
  }
  return 1;
}

// Takes one record and no count, as do the node and sysinfo printers. The two cloud addresses are
// printed without a test of their ports, so an unset one still gets its line, unlike the server
// address of a log handler.
int print_shm_domain(const domain_info_t *d) {
  P("domain: name = %s, nliveinq = %d, nkivchkint = %d \n", d->name, d->nliveinq, d->nkivchkint);
  P("domain: domain_id = %d, maxsvc = %d, nodecpc = %d \n", d->domain_id, d->maxsvc, d->nodecpc);
  P("domain: cloud_friend_web_servers = %d, cloud_friend_zsv_servers = %d \n", d->cloud_friend_web_servers,
    d->cloud_friend_zsv_servers);
  P("domain: cloud_connection_balance = %d \n", d->cloud_connection_balance);
  P("domain: cloud_das_address = %s:%d \n", d->cloud_das_sa.addrstr, d->cloud_das_sa.port);
  P("domain: cloud_service_group_id = \"%s\" \n", d->cloud_service_group_id);
  P("domain: cloud_cluster_id = \"%s\" \n", d->cloud_cluster_id);
  P("domain: cloud_product_id = \"%s\" \n", d->cloud_product_id);
  P("domain: cloud_master_address = %s:%d \n", d->cloud_master_sa.addrstr, d->cloud_master_sa.port);
  domain_lines("domain: ", *d);
  P("\n");
  return 1;
}

// ip is printed as the raw 32-bit word in hexadecimal, without a change of byte order, so its
// digit pairs need not follow the order of the dotted address.
int print_shm_node_sysinfo(const node_sysinfo_t *n) {
  P("node_sysinfo: name = %s, nodename = %s, nodeport = %d, racport = %d, shmkey = %d \n", n->name, n->nodename,
    n->nodeport, n->racport, n->shmkey);
  P("node_sysinfo: shmsize = %d, kiv = %d, offset = %d, ip = %x \n", n->shmsize, n->kiv, n->offset, n->ip);
  P("\n");
  return 1;
}

// Prints the same structure that config_read loads into ovsysinfo. magic comes out in decimal here
// but in hexadecimal in the COM-00004 message, so convert one before comparing the two. shmversion
// is shown as raw hexadecimal digits without going through ov_shm_version_to_string.
int print_shm_sysinfo(const system_info_t *s) {
  P("sysinfo: magic = %d, shmversion = %x, kernel_version = %d, version = %d \n", s->magic, (unsigned)s->shmversion,
    s->kernel_version, s->version);
  P("sysinfo: vhost_count = %d, svg_count = %d, svr_count = %d, svc_count = %d \n", s->vhost_count, s->svg_count,
    s->svr_count, s->svc_count);
  P("sysinfo: dir_count = %d, uri_count = %d \n", s->dir_count, s->uri_count);
  P("sysinfo: alias_count = %d, dirind_count = %d, log_count = %d, authent_count = %d \n", s->alias_count,
    s->dirind_count, s->log_count, s->authent_count);
  P("sysinfo: ext_count = %d, ssl_count = %d, proxy_ssl_count = %d, errdoc_count = %d, redirect_count = %d \n",
    s->ext_count, s->ssl_count, s->proxy_ssl_count, s->errdoc_count, s->redirect_count);
  P("sysinfo: svc_alloc_count = %d \n", s->svc_alloc_count);
  P("\n");
  return 1;
}

// process is printed as its number, not as a name. The loop over the commands stops at
// command_entries or at 100, whichever comes first, so a damaged count cannot run past that limit.
int print_shm_preceding_command(const preceding_command_info_t *p, int count) {
  for (int i = 0; i < count; i++) {
    P("preceding_command: process = %d\n", p[i].process);
    // k restarts at 0 for each record, so the number in "command 0" is the position within that
    // record's own list.
    for (int k = 0; k < p[i].command_entries && k < 100; k++) {
      P("command %d: %s\n", k, p[i].command[k]);
      P("%s\n", p[i].command[k]);
    }
    P("\n");
  }
  return 1;
}

int print_shm_proxy_ssl(const proxy_ssl_info_t *s, int count) {
  for (int i = 0; i < count; i++) {
    const proxy_ssl_info_t &r = s[i];
    P("proxy_ssl: name = %s, Verify = %d, VerifyDepth = %d \n", r.name, r.nVerify, r.nVerifyDepth);
    P("proxy_ssl: CheckPeerValidPeriod = %d \n", r.nCheckPeerValidPeriod);
    P("proxy_ssl: CACertificatePath = %s, CACertificateFile = %s \n", r.szCACertificatePath, r.szCACertificateFile);
    P("proxy_ssl: CertificateFile = %s, CertificateKeyFile = %s, CertificateChainFile = %s\n", r.szCertificateFile,
      r.szKeyFile, r.szCertificateChainFile);
    // Tells how the pass phrase is obtained; nothing is run or opened to produce this line.
    passphrase_line("proxy_ssl", r.nPassPhraseDialogType, r.szPassPhraseDialog);
    P("proxy_ssl: Protocols = 0x%x, ReqCiphers=%s \n", (unsigned)r.protocols, r.szReqCiphers);
    proxy_ssl_lines("proxy_ssl: ", r);
    P("\n");
  }
  return 1;
}

// Prints the same kind of data as the proxy_ssl routine plus the client check and the random
// sources. The two routines are separate, so a change of wording has to be made in both.
int print_shm_ssl(const ssl_info_t *s, int count) {
  for (int i = 0; i < count; i++) {
    const ssl_info_t &r = s[i];
    // Only the first certificate and the first key of their lists are shown; a record with more
    // than one pair looks the same here as a record with one.
    P("ssl: name = %s, CertificateFile = %s, CertificateKeyFile = %s \n", r.name, r.ssl_certlist[0].szFilePath,
      r.ssl_keylist[0].szFilePath);
    P("ssl: CACertificatePath = %s, CACertificateFile = %s, CertificateChainFile = %s, DHParameter = %s, VerifyDepth = "
      "%d \n",
      r.szCACertificatePath, r.szCACertificateFile, r.szCertificateChainFile, r.szDHParameter, r.nVerifyDepth);
    P("ssl: VerifyClient = %d, FakeBasicAuth = %d \n", r.nVerifyClient, r.bFakeBasicAuth);
    P("ssl: Protocols = 0x%x, ReqCiphers=%s \n", (unsigned)r.protocols, r.szReqCiphers);
    // The number after each random source is its nBytes value, printed even when the file name is
    // empty.
    P("ssl: RandomFile = %s, %d \n", r.sRandomFile.szFile, r.sRandomFile.nBytes);
    P("ssl: RandomFilePerConnection = %s, %d \n", r.sRandomFilePC.szFile, r.sRandomFilePC.nBytes);
    passphrase_line("ssl", r.nPassPhraseDialogType, r.szPassPhraseDialog);
    ssl_lines("ssl: ", r);
    P("\n");
  }
  return 1;
}

// The charset line has three forms: "Off" when the first byte is 1, UNSET when the text is empty,
// otherwise the name in quotes. The binary marker byte is thus kept out of the output.
int print_shm_ext(const ext_info_t *e, int count) {
  for (int i = 0; i < count; i++) {
    P("ext: name = %s, extension = %s, mimetype = %s, svrtype = %d, svci = %d \n", e[i].name, e[i].extension,
      e[i].mimetype, e[i].svrtype, e[i].svci);
    P("ext: access_ind = %d, authent_ind = %d\n", e[i].access_ind, e[i].authent_ind);
    P("ext: options = 0x%x \n", (unsigned)e[i].options);
    charset_line("ext: charset", e[i].charset);
    ext_lines("ext: ", e[i]);
    P("\n");
  }
  return 1;
}

// Prints urilen as stored next to uri, so the two can be compared; it is not worked out again
// here. The virtual hosts are listed by number, not by name.
int print_shm_alias(const alias_info_t *a, int count) {
  for (int i = 0; i < count; i++) {
    P("alias: name = %s, uri = %s, realpath = %s, urilen = %d \n", a[i].name, a[i].uri, a[i].realpath, a[i].urilen);
    P("alias: svrtype = %d\n", a[i].svrtype);
    vhost_list("alias: vhost_count", a[i].vhost_count, a[i].vhostno);
    alias_lines("alias: ", a[i]);
    P("\n");
  }
  return 1;
}

// Two MIME types are printed on separate lines because both may be set; the routine does not work
// out which one applies to a file.
int print_shm_dir(const dir_info_t *d, int count) {
  for (int i = 0; i < count; i++) {
    P("dir: name = %s, directory = %s, default_mimetype = \"%s\"\n", d[i].name, d[i].directory, d[i].default_mimetype);
    P("dir: force_mimetype = \"%s\"\n", d[i].force_mimetype);
    P("dir: access_ind = %d, authent_ind = %d\n", d[i].access_ind, d[i].authent_ind);
    vhost_list("dir: vhost_count", d[i].vhost_count, d[i].vhostno);
    P("dir: options = 0x%x\n", (unsigned)d[i].options);
    charset_line("dir: default_charset", d[i].default_charset);
    directory_lines("dir: ", d[i]);
    P("\n");
  }
  return 1;
}

// A server group refers to other records by position. Those lists are printed as numbers and the
// records behind them are not looked up, so they have to be matched with the output of the other
// routines.
int print_shm_svg(const svg_info_t *s, int count) {
  for (int i = 0; i < count; i++) {
    const svg_info_t &r = s[i];
    P("svg: no = %x, name = %s, svrtype = %d \n", (unsigned)r.no, r.name, r.svrtype);
    vhost_list("svg: vhost_count", r.vhost_count, r.vhostno);
    P("svg: appdir = %s, usrlog_dir = %s, envfile = %s, load = %d \n", r.appdir, r.usrlog_dir, r.envfile, r.load);
    P("svg: authent_ind = %d \n", r.authent_ind);
    // The last argument is the number of entries ind_list may read at most: 5 for logs, 64 for
    // filters and expires records. It must not exceed the array in the record, since a full list
    // has no -1 to stop at.
    ind_list("svg: log_ind", r.log_ind, 5);
    ind_list("svg: filter_ind", r.filter_ind, 64);
    P("svg: default_mimetype = \"%s\"\n", r.default_mimetype);
    ind_list("svg: expires_ind", r.expires_ind, 64);
    charset_line("svg: default_charset", r.default_charset);
    P("svg: scriptloc = %s, scriptargs = %s, status = %x \n", r.scriptloc, r.scriptargs, (unsigned)r.status);
    // Printed only when the port is above 0, so a group without a PHP-FPM address has no such
    // line.
    if (r.php_fpm_sa.port > 0) P("svg: php_fpm_address = %s:%d \n", r.php_fpm_sa.addrstr, r.php_fpm_sa.port);
    svrgroup_lines("svg: ", r);
    P("\n");
  }
  return 1;
}

namespace {
// The rewrite lists shared by reverse-proxy groups and reverse proxies.
template <typename R>
void rewrite_lines(const R &r) {
  // As a template this serves both record types through their equal field names; renaming a field
  // in one of them breaks the build here. The stored count is also held to 16, so a count that is
  // too large cannot lead outside the array.
  for (int k = 0; k < r.rewrite_redirect_entries && k < 16; k++) {
    // Each entry holds the two words of one rewrite as consecutive texts.
    const char *first = r.rewrite_redirect[k];
    // For "/a", NUL, "/b" the first word has length 2, so the second starts at offset 3. strnlen
    // stops at 255, which puts second at most at offset 256, just past the entry; the test in the
    // next line then prints an empty text and does not read there.
    const char *second = first + strnlen(first, 255) + 1;
    P("\trewrite redirect: %s %s\n", first, second < r.rewrite_redirect[k] + 256 ? second : "");
  }
  if (r.rewrite_cookie_domain[0] != '\0') {
    // Unlike the other rewrites this field may hold more than two words: after the first, words
    // are printed until an empty one or the end of the 256 bytes.
    const char *first = r.rewrite_cookie_domain;
    P("\trewrite cookie domain: %s ", first);
    const char *p = first + strnlen(first, 255) + 1;
    while (p < r.rewrite_cookie_domain + 256 && *p != '\0') {
      P(" %s", p);
      // The limit is what remains of the field from p on, so a last word without a NUL is not read
      // beyond the end; the loop condition then stops the walk.
      p += strnlen(p, (size_t)(r.rewrite_cookie_domain + 256 - p)) + 1;
    }
    P("\n");
  }
  if (r.rewrite_cookie_path[0] != '\0') {
    // The field holds a single pair of words, split in the same way as a redirect entry.
    const char *first = r.rewrite_cookie_path;
    const char *second = first + strnlen(first, 255) + 1;
    P("\trewrite cookie path: %s %s\n", first, second < r.rewrite_cookie_path + 256 ? second : "");
  }
  // The same two-word layout as the redirects, with room for 32 entries.
  for (int k = 0; k < r.rewrite_html_url_entries && k < 32; k++) {
    const char *first = r.rewrite_html_url[k];
    const char *second = first + strnlen(first, 255) + 1;
    P("\trewrite html url: %s %s\n", first, second < r.rewrite_html_url[k] + 256 ? second : "");
  }
  // These rows hold one text each, so they share one line, which is left out altogether when there
  // are none.
  if (r.html_url_entries > 0) {
    P("\thtml url: ");
    text_rows(r.html_url, r.html_url_entries, 64);
    P("\n");
  }
}
}  // namespace

// Each setting mostly gets a line of its own, in a fixed order. The lines from rewrite_lines are
// the exception to the prefix: they start with a tab and belong to the proxy named above them, so
// a search for "reverse proxy:" does not find them.
int print_shm_reverse_proxy(const reverse_proxy_info_t *rp, int count) {
  for (int i = 0; i < count; i++) {
    const reverse_proxy_info_t &r = rp[i];
    P("reverse proxy: name = %s\n", r.name);
    P("reverse proxy: no = %d\n", r.no);
    vhost_list("reverse proxy: vhost_count", r.vhost_count, r.vhostno);
    // The line end is sent by a call of its own, so a sink receives this line in two pieces; the
    // next line is handled the same way.
    P("reverse proxy: rpgno = %d", r.rpgno);
    P("\n");
    P("reverse proxy: reversproxygroupname = %s", r.rpgname);
    P("\n");
    // Left out when the port is not above 0.
    if (r.server_sa.port > 0) P("reverse proxy: server_address = %s:%d \n", r.server_sa.addrstr, r.server_sa.port);
    P("reverse proxy: path_prefix = %s\n", r.path_prefix);
    P("reverse proxy: server_path_prefix = %s\n", r.server_path_prefix);
    P("reverse proxy: regexp = %s\n", r.regexp);
    P("reverse proxy: set_host_header = %s\n", r.set_host_header);
    P("reverse proxy: http_inbuf_size = %d\n", r.http_inbuf_size);
    P("reverse proxy: options = 0x%x\n", (unsigned)r.options);
    P("reverse proxy: rewrite_html_max_size = %d\n", r.rewrite_html_max_size);
    rewrite_lines(r);
    P("reverse proxy: sticky_session_routingid = %s\n", r.sticky_session_routingid);
    P("reverse proxy: min_persistent_server_connections = %d\n", r.min_persistent_server_connections);
    P("reverse proxy: max_persistent_server_connections = %d\n", r.max_persistent_server_connections);
    P("reverse proxy: max_websocket_connections = %d\n", r.max_websocket_connections);
    P("reverse proxy: websocket_session_timeout = %d\n", r.websocket_session_timeout);
    P("reverse proxy: websocket_close_timewait = %d\n", r.websocket_close_timewait);
    P("reverse proxy: persistent_server_check_time = %d\n", r.persistent_server_check_time);
    P("reverse proxy: persistent_server_timeout = %d\n", r.persistent_server_timeout);
    P("reverse proxy: persistent_server_check_url = %s\n", r.persistent_server_check_url);
    // The flag and the position are printed side by side and neither depends on the other: a
    // position can be shown although the flag is 0.
    P("reverse proxy: proxy_sslflag = %d, proxy_ssl_ind = %d\n", r.proxy_sslflag, r.proxy_ssl_ind);
    P("reverse proxy: access_ind = %d, authent_ind = %d\n", r.access_ind, r.authent_ind);
    P("reverse proxy: connect_timeout = %d, connect_retry_count = %d\n", r.connect_timeout, r.connect_retry_count);
    // Up to 5 log positions, as for server groups, virtual hosts and nodes.
    ind_list("reverse proxy: log_ind", r.log_ind, 5);
    reverse_proxy_lines("reverse proxy: ", r);
    P("\n");
  }
  return 1;
}

// Follows the layout of the single reverse proxy, but has no server address and no connection
// settings. The number printed as no is the one to compare with the rpgno line of a reverse proxy
// when looking for a group's members.
int print_shm_reverse_proxy_group(const reverse_proxy_group_info_t *rg, int count) {
  for (int i = 0; i < count; i++) {
    const reverse_proxy_group_info_t &r = rg[i];
    P("reverse proxy group: name = %s\n", r.name);
    P("reverse proxy group: no = %d\n", r.no);
    vhost_list("reverse proxy group: vhost_count", r.vhost_count, r.vhostno);
    P("reverse proxy group: path_prefix = %s\n", r.path_prefix);
    P("reverse proxy group: server_path_prefix = %s\n", r.server_path_prefix);
    P("reverse proxy group: regexp = %s\n", r.regexp);
    P("reverse proxy group: options = 0x%x\n", (unsigned)r.options);
    P("reverse proxy group: rewrite_html_max_size = %d\n", r.rewrite_html_max_size);
    // Shares its code with the single proxies, so a change in rewrite_lines alters the output of
    // both kinds.
    rewrite_lines(r);
    P("reverse proxy group: ov_routing_cookie_key = %s\n", r.ov_routing_cookie_key);
    P("reverse proxy group: sessionid_cookie_key = %s, flexible_sticky_session_routing = %c\n", r.sessionid_cookie_key,
      yn(r.flexible_sticky_session_routing > 0));
    P("reverse proxy group: lb_backup_rproxy_no = %d, lb_backup = %s, failback_check_time=%d\n",
      r.lb_backup_rproxy_no, r.lb_backup, r.failback_check_time);
    P("reverse proxy group: access_ind = %d, authent_ind = %d\n", r.access_ind, r.authent_ind);
    reverse_proxy_group_lines("reverse proxy group: ", r);
    P("\n");
  }
  return 1;
}

// An empty archive name is written as the word null, so it stands out from a name that is set; a
// file really called "null" would look the same. option is hexadecimal without a 0x.
int print_shm_log(const log_info_t *l, int count) {
  for (int i = 0; i < count; i++) {
    P("log: name = %s, filename = %s, format = %s, option = %x \n", l[i].name, l[i].filename, l[i].format,
      (unsigned)l[i].option);
    P("log: env = %s \n", l[i].env);
    P("log: rotate_by_seconds = %d\n", l[i].rotate_by_seconds);
    P("log: archive_filename = %s\n", l[i].archive_filename[0] != '\0' ? l[i].archive_filename : "null");
    // The field's full size is passed so that name_list stops at its end even when the closing
    // empty name is missing. sizeof works because the member is an array; for a pointer it would
    // give the pointer's size.
    name_list("log: exclude_by_ext = ", l[i].exclude_by_ext, sizeof l[i].exclude_by_ext);
    // Up to 5 positions of log handlers, printed as numbers.
    ind_list("log: loghandler_ind", l[i].loghandler_ind, 5);
    logging_lines("log: ", l[i]);
    P("\n");
  }
  return 1;
}

// Shows the settings stored in the host's own record. Nothing is merged in from the node, so an
// unset value appears here as it is stored, and what the node has must be read from the node's own
// output.
int print_shm_vhost(const vhost_info_t *v, int count) {
  for (int i = 0; i < count; i++) {
    const vhost_info_t &r = v[i];
    P("vhost: name = %s, method = %x, options = %x \n", r.name, (unsigned)r.method, (unsigned)r.options);
    P("vhost: user = %s, group = %s, hostname = %s, admin = %s \n", r.user, r.group, r.hostname, r.admin);
    // Host aliases and, further down, index names are packed lists of NUL-terminated texts; a
    // plain "%s" would show only their first name.
    name_list("vhost: hostalias = ", r.hostalias, sizeof r.hostalias);
    listen_list("vhost: listen =", r.listen, '.');
    P("vhost: docroot = %s, appdir = %s, userlog_dir = %s, icondir = %s \n", r.docroot, r.appdir, r.usrlog_dir,
      r.icondir);
    userdir_line("vhost: userdir", r.userdir);
    P("vhost: envfile = %s \n", r.envfile);
    name_list("vhost: indexname = ", r.indexname, sizeof r.indexname);
    P("vhost: sslflag = %d, ssl_ind = %d, dirind_ind = %d, errlog_ind = %d \n", r.sslflag, r.ssl_ind, r.dirind_ind,
      r.errlog_ind);
    // Error documents, filters and expires records can have up to 64 positions each, logs up to 5.
    // An unset list prints its first entry, -1.
    ind_list("vhost: errdoc_ind", r.errdoc_ind, 64);
    ind_list("vhost: log_ind", r.log_ind, 5);
    ind_list("vhost: filter_ind", r.filter_ind, 64);
    P("vhost: default_mimetype = \"%s\"\n", r.default_mimetype);
    ind_list("vhost: expires_ind", r.expires_ind, 64);
    P("vhost: service_order = %d, keep_alive = %d, keep_alive_timeout = %d, keep_alive_max = %d\n", r.service_order,
      r.keep_alive, r.keep_alive_timeout, r.keep_alive_max);
    P("vhost: timeout = %d\n", r.timeout);
    // vhost_options is a second set of bits, apart from the options value in the first line of the
    // record; look at both when checking a flag.
    P("vhost: vhost_options = 0x%x, status = %d \n", (unsigned)r.vhost_options, r.status);
    charset_line("vhost: default_charset", r.default_charset);
    vhost_lines("vhost: ", r);
    P("\n");
  }
  return 1;
}

// Prints the one record of a node, so it takes no count and there is no loop. The hand-written
// lines follow a fixed order and the table lines come last, which lets a keyword added to
// OV_NODE_FIELDS appear without moving the lines before it.
int print_shm_node(const node_info_t *n) {
  const node_info_t &r = *n;
  P("node: name = %s, nodename = %s, user = %s, group = %s, hostname = %s \n", r.name, r.nodename, r.user, r.group,
    r.hostname);
  P("node: admin = %s, docroot = %s, method = %d, shmkey = %d \n", r.admin, r.docroot, r.method, r.shmkey);
  P("node: kiv = %d, kivqtimeout = %d, nodeport = %d \n", r.kiv, r.kivq_timeout, r.nodeport);
  listen_list("node: listen =", r.listen, '.');
  // Only the port of the first entry in each of the two zsv arrays is shown; further entries and
  // their addresses do not appear in the lines below.
  const int zsvport = r.zsv_listen[0].port;
  const int zsvsslport = r.zsv_ssl_listen[0].port;
  P("node: zsvport = %d, racport = %d, timeout = %d, sslflag = %d \n", zsvport, r.racport, r.timeout, r.sslflag);
  P("node: zsvsslport = %d, zsvsslflag = %d \n", zsvsslport, r.zsvsslflag);
  P("node: initial_connection_timeout = %d, request_header_timeout = %d, request_body_timeout = %d \n",
    r.initial_connection_timeout, r.request_header_timeout, r.request_body_timeout);
  P("node: clichk_intval = %d, max_cache_memory_size = %d, cache_entry = %d, keep_alive_timeout = %d \n",
    r.clichk_intval, r.max_cache_memory_size, r.cache_entry, r.keep_alive_timeout);
  P("node: cache_refresh_image = %d, cache_refesh_html = %d, cache_refresh_dir = %d\n", r.cache_refresh_image,
    r.cache_refresh_html, r.cache_refresh_dir);
  P("node: cache_refresh_zsv = %d, cache_refesh_rproxy = %d, cache_max_file_size = %d, cache_max_compress_size = %d\n",
    r.cache_refresh_zsv, r.cache_refresh_rproxy, r.cache_max_file_size, r.cache_max_compress_size);
  P("node: request_ring_buf_size = %d, keep_alive = %d\n", r.request_ring_buf_size, r.keep_alive);
  P("node: keep_alive_max = %d, maxuser = %d, options = %x, orvane_dir = %s \n", r.keep_alive_max, r.maxuser,
    (unsigned)r.options, r.orvane_dir);
  P("node: appdir = %s, pathdir = %s \n", r.appdir, r.pathdir);
  P("node: usrlog_dir = %s, icondir = %s, envfile = %s \n", r.usrlog_dir, r.icondir, r.envfile);
  userdir_line("node: userdir", r.userdir);
  name_list("node: indexname = ", r.indexname, sizeof r.indexname);
  P("node: language_prio = %s, ssl_ind = %d \n", r.language_prio, r.ssl_ind);
  P("node: dirind_ind = %d, errlog_ind = %d, syslog_ind = %d \n", r.dirind_ind, r.errlog_ind, r.syslog_ind);
  ind_list("node: errdoc_ind", r.errdoc_ind, 64);
  ind_list("node: log_ind", r.log_ind, 5);
  ind_list("node: filter_ind", r.filter_ind, 64);
  // The permissions are printed in octal behind a literal 0, so a stored 384 reads "0600", the way
  // modes are usually written.
  P("node: nodetype = %d, ip = %x, ipcperm = 0%o, logperm = 0%o, listenbacklog = %d \n", r.nodetype, r.ip,
    (unsigned)r.ipcperm, (unsigned)r.logperm, r.listenbacklog);
  // The family and option must match the socket the size is meant for, because they select the
  // default shown for 0: AF_INET for the first two lines and AF_UNIX for the ipc ones, with
  // SO_SNDBUF for sending and SO_RCVBUF for receiving.
  bufsize_line("sendbufsize", r.sendbufsize, AF_INET, SO_SNDBUF);
  bufsize_line("recvbufsize", r.recvbufsize, AF_INET, SO_RCVBUF);
  bufsize_line("ipc_sendbufsize", r.ipc_sendbufsize, AF_UNIX, SO_SNDBUF);
  bufsize_line("ipc_recvbufsize", r.ipc_recvbufsize, AF_UNIX, SO_RCVBUF);
  bufsize_line("kiv_ipc_sendbufsize", r.kiv_ipc_sendbufsize, AF_UNIX, SO_SNDBUF);
  bufsize_line("kiv_ipc_recvbufsize", r.kiv_ipc_recvbufsize, AF_UNIX, SO_RCVBUF);
  bufsize_line("svr_ipc_sendbufsize", r.svr_ipc_sendbufsize, AF_UNIX, SO_SNDBUF);
  bufsize_line("svr_ipc_recvbufsize", r.svr_ipc_recvbufsize, AF_UNIX, SO_RCVBUF);
  P("node: mimetypes_conf = \"%s\", default_mimetype = \"%s\"\n", r.mimetypes_conf, r.default_mimetype);
  name_list("node: rpaf_header = ", r.rpaf_header, sizeof r.rpaf_header);
  P("node : timeout_status = %d \n", r.timeout_status);
  P("node : check_ping_timeout_status = %d \n", r.check_ping_timeout_status);
  ind_list("node: expires_ind", r.expires_ind, 64);
  // Joined from two 32-bit halves like the disk cache limit. Without the cast to uint32_t a low
  // half with its top bit set would spoil the high half; with it, high 0 and a low half of
  // 0x80000000 print as 2147483648.
  const long long body = ((long long)r.limit_reqbody_high << 32) | (uint32_t)r.limit_reqbody_low;
  P("node: limit_reqbody = %lld, limit_reqfields = %d, limit_reqfieldsize = %d, limit_reqline = %d \n", body,
    r.limit_reqfields, r.limit_reqfieldsize, r.limit_reqline);
  P("node: server_tokens = %d, custom_server = \"%s\", service_order = %d, ipc_base_port = %d, ipc_port_rcvtimeout = "
    "%d\n",
    r.server_tokens, r.custom_server, r.service_order, r.ipc_base_port, r.ipc_port_rcvtimeout);
  // A node can name up to 1024 TCP gateways, the largest limit passed to ind_list.
  ind_list("node: tcpgw_ind", r.tcpgw_ind, 1024);
  charset_line("node: default_charset", r.default_charset);
  // The value and the line end are sent by separate calls, so a sink gets this line in two pieces.
  P("node: zsv_access_ind = %d", r.zsv_access_ind);
  P("\n");
  P("node: vhost_count = %d, svg_count = %d, svr_count = %d, maxsprs = %d \n", r.vhost_count, r.svg_count,
    r.svr_count, r.maxsprs);
  P("node: totalcpc = %d, curkiv = %d, node_options = 0x%x \n", r.totalcpc, r.curkiv, (unsigned)r.node_options);
  P("node: use_etag = %d \n", r.use_etag);
  P("node: status = %d \n", r.status);
  P("node: terminate_cgi_upon_client_close = %d\n", r.terminate_cgi_upon_client_close);
  P("node: url_rewrite = %d \n", r.url_rewrite);
  P("node: url_rewrite_config = %s \n", r.url_rewrite_config);
  P("node: accesslog_through_mox = %d \n", r.accesslog_through_mox);
  P("node: check_url = %d \n", r.check_url);
  P("node: check_url_to = %s \n", r.check_url_to);
  P("node: check_url_from = %s \n", r.check_url_from);
  // Shown as Y or N, unlike check_url above it, which is printed as a number; 0 and negative
  // values both read N.
  P("node: check_url_zsv_except = %c \n", yn(r.check_url_zsv_except > 0));
  P("node: repeatable_read_cnt_from_svr = %d, repeatable_write_cnt_to_cli = %d\n", r.repeatable_read_cnt_from_svr,
    r.repeatable_write_cnt_to_cli);
  node_lines("node: ", r);
  P("\n");
  return 1;
}

#undef PL
#undef PT
#undef PI
#undef CX
#undef CS
#undef CT
#undef CI
#undef OV_PRINT_ROW

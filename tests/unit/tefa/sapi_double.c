/* An engine module double for the PHP server, written against orvane_sapi.h only. The page file
 * is its script: header lines, an empty line, then the body. Lines starting "X-Double-" steer it
 * and are passed on like any other header line:
 *   X-Double-Piece: N   body sent in pieces of N bytes (default 1024)
 *   X-Double-Repeat: N  the body text sent N times
 *   X-Double-Dump: 1    the body is a dump of what the getters return, the request body and
 *                       the reply header read back, one "name=value" line each
 *   X-Double-Status: N  status given to send_headers (default 200)
 *   X-Double-NoHeaders: 1  send_body without send_headers first
 * Built with OV_SAPI_DOUBLE_VERSION (the version it reports) and OV_SAPI_DOUBLE_NO_PROCESS (the
 * request entry point left out). php_init writes "ini=<path or (null)>" to $SAPI_DOUBLE_LOG and
 * fails when the settings path contains "fail". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane_sapi.h"

#ifndef OV_SAPI_DOUBLE_VERSION
#define OV_SAPI_DOUBLE_VERSION 1
#endif

static const ov_sapi_s2p_functions *fn;

int ov_sapi_p2s_version(void) { return OV_SAPI_DOUBLE_VERSION; }

int ov_sapi_p2s_php_init(const char *ini_path, const ov_sapi_s2p_functions *functions) {
  const char *log = getenv("SAPI_DOUBLE_LOG");
  if (log != NULL) {
    FILE *f = fopen(log, "a");
    if (f != NULL) {
      fprintf(f, "ini=%s\n", ini_path != NULL ? ini_path : "(null)");
      fclose(f);
    }
  }
  fn = functions;
  return ini_path != NULL && strstr(ini_path, "fail") != NULL ? 1 : 0;
}

#ifndef OV_SAPI_DOUBLE_NO_PROCESS

struct out {
  char *p;
  size_t len, cap;
};

static void put(struct out *o, const char *name, const char *value) {
  size_t need = strlen(name) + (value != NULL ? strlen(value) : 6) + 3;
  if (o->len + need + 1 > o->cap) {
    o->cap = (o->len + need + 1) * 2;
    o->p = realloc(o->p, o->cap);
  }
  o->len += (size_t)sprintf(o->p + o->len, "%s=%s\n", name, value != NULL ? value : "(null)");
}

static void put_int(struct out *o, const char *name, int v) {
  char b[32];
  snprintf(b, sizeof b, "%d", v);
  put(o, name, b);
}

static int steer(const char *hdr, const char *name, int dflt) {
  const char *p = strstr(hdr, name);
  return p != NULL ? atoi(p + strlen(name)) : dflt;
}

static void dump(struct out *o, const char *realpath, const char *virtualpath, const char *pathinfo,
                 const char *query) {
  int major = 0, minor = 0;
  char b[64];
  put(o, "realpath", realpath);
  put(o, "virtualpath", virtualpath);
  put(o, "pathinfo", pathinfo);
  put(o, "query", query);
  put(o, "method", fn->get_method_str());
  fn->get_protocol_number(&major, &minor);
  snprintf(b, sizeof b, "%d.%d", major, minor);
  put(o, "protocol", b);
  put(o, "content_type", fn->get_content_type());
  put_int(o, "content_length", fn->get_content_length());
  put(o, "software", fn->get_server_software());
  put(o, "server_name", fn->get_server_name());
  put_int(o, "server_port", fn->get_server_port());
  put(o, "remote_addr", fn->get_remote_addr());
  put(o, "auth_type", fn->get_auth_type());
  put(o, "remote_user", fn->get_remote_user());
  put(o, "scheme", fn->get_request_scheme());
  put(o, "docroot", fn->get_document_root());
  put(o, "original_uri", fn->get_original_uri());
  put(o, "cookie", fn->get_cookie());
  for (int i = 0;; ++i) {
    const char *n = NULL, *v = NULL;
    if (fn->get_static_hdr(&n, &v, i, 0) != 0) {
      put_int(o, "static_end", i);
      break;
    }
    if (n != NULL) put(o, n, v);
  }
  for (int i = 0;; ++i) {
    const char *n = NULL, *v = NULL;
    if (fn->get_dynamic_hdr(&n, &v, i, 1) != 0) {
      put_int(o, "dynamic_end", i);
      break;
    }
    if (n != NULL) put(o, n, v);
  }
  char body[100001];
  int total = 0, got;
  /* Small reads, so that the body crosses every source (message, read buffer, socket). */
  while (total < (int)sizeof body - 1 && (got = fn->get_body(body + total, 7)) > 0) total += got;
  body[total] = '\0';
  put(o, "body", body);
}

void ov_sapi_p2s_process_request(const char *realpath, const char *virtualpath, const char *pathinfo,
                                 const char *query) {
  FILE *f = fopen(realpath, "rb");
  if (f == NULL) return;
  static char page[1 << 20];
  size_t n = fread(page, 1, sizeof page - 1, f);
  fclose(f);
  page[n] = '\0';
  char *sep = strstr(page, "\n\n");
  const char *text = sep != NULL ? sep + 2 : "";
  size_t hlen = sep != NULL ? (size_t)(sep - page) + 1 : n;
  char *hdr = malloc(hlen + 2);
  memcpy(hdr, page, hlen);
  hdr[hlen] = '\n';
  hdr[hlen + 1] = '\0';
  const int piece = steer(hdr, "X-Double-Piece: ", 1024);
  const int repeat = steer(hdr, "X-Double-Repeat: ", 1);
  const int status = steer(hdr, "X-Double-Status: ", 200);
  const int no_headers = steer(hdr, "X-Double-NoHeaders: ", 0);
  const int is_dump = steer(hdr, "X-Double-Dump: ", 0);
  struct out o = {NULL, 0, 0};
  if (is_dump) {
    dump(&o, realpath, virtualpath, pathinfo, query);
  } else {
    size_t tl = strlen(text);
    o.cap = tl * (size_t)repeat + 1;
    o.p = malloc(o.cap);
    for (int i = 0; i < repeat; ++i) memcpy(o.p + o.len, text, tl), o.len += tl;
  }
  if (!no_headers)
    fn->send_headers(status, hdr); /* the server frees hdr */
  else
    free(hdr);
  const char *name = NULL, *value = NULL;
  if (is_dump && fn->get_response_hdr(&name, &value, 0) == 0) put(&o, "response_hdr0", name);
  for (size_t off = 0; off < o.len; off += (size_t)piece) {
    size_t len = o.len - off < (size_t)piece ? o.len - off : (size_t)piece;
    if (fn->send_body(o.p + off, (int)len) == 0) break;
  }
  free(o.p);
}

#endif

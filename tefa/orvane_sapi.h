#ifndef ORVANE_SAPI_H
#define ORVANE_SAPI_H
/* The PHP engine-module interface. A module is a shared object that exports the three
 * ov_sapi_p2s_ entry points; the PHP server loads it at start, hands it the table of server
 * callbacks once, and then calls ov_sapi_p2s_process_request for every page. Inside that call the
 * module reads the request and writes the reply only through the callbacks.
 *
 * Lifetimes: strings the callbacks return point into the request (valid until the request ends)
 * or into static buffers that the next call of the same callback overwrites. The header block
 * given to send_headers is allocated by the module with malloc and freed by the server.
 *
 * Written in C so that a module in any language with a C binding can use it. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version a module must report. */
#define OV_SAPI_VERSION 1

/* Server callbacks, in this exact order: a module compiled against this layout indexes it. */
typedef struct ov_sapi_s2p_functions {
  const char *(*get_method_str)(void);
  void (*get_protocol_number)(int *major, int *minor);
  const char *(*get_content_type)(void);
  int (*get_content_length)(void);
  const char *(*get_server_software)(void);
  const char *(*get_server_name)(void);
  int (*get_server_port)(void);
  const char *(*get_remote_addr)(void);
  const char *(*get_auth_type)(void);
  const char *(*get_remote_user)(void);
  const char *(*get_request_scheme)(void);
  const char *(*get_document_root)(void);
  /* 0 ok (outputs null when the header is absent), -1 index out of range. */
  int (*get_static_hdr)(const char **field_name, const char **value, int index, int raw_field_name);
  int (*get_dynamic_hdr)(const char **field_name, const char **value, int index, int raw_field_name);
  const char *(*get_original_uri)(void);
  const char *(*get_cookie)(void);
  /* Bytes copied, 0 at the end of the body or once the request has failed. */
  int (*get_body)(char *buf, int buf_len);
  /* header_buf: lines ended by LF or CR LF, closed by an empty line; malloc'ed, the server frees it. */
  void (*send_headers)(int status_code, char *header_buf);
  /* len, or 0 when the request has failed. */
  int (*send_body)(const char *buf, int len);
  /* 0 found, -1 none; after send_headers. */
  int (*get_response_hdr)(const char **field_name, const char **value, int index);
} ov_sapi_s2p_functions;

/* Entry points of the module. */
typedef int (*ov_sapi_p2s_version_t)(void);
/* ini_path: the PHP settings file, or null. 0 = success. */
typedef int (*ov_sapi_p2s_php_init_t)(const char *ini_path, const ov_sapi_s2p_functions *functions);
/* query: null when the request has none. */
typedef void (*ov_sapi_p2s_process_request_t)(const char *realpath, const char *virtualpath, const char *pathinfo,
                                              const char *query);

#ifdef __cplusplus
}
#define OV_SAPI_ASSERT(c, m) static_assert(c, m)
#else
#define OV_SAPI_ASSERT(c, m) _Static_assert(c, m)
#endif

#define OV_SAPI_SLOT(member, n) \
  OV_SAPI_ASSERT(offsetof(ov_sapi_s2p_functions, member) == (n) * sizeof(void *), #member " is callback " #n)
OV_SAPI_ASSERT(sizeof(ov_sapi_s2p_functions) == 20 * sizeof(void *), "20 callbacks, nothing else");
OV_SAPI_SLOT(get_method_str, 0);
OV_SAPI_SLOT(get_protocol_number, 1);
OV_SAPI_SLOT(get_content_type, 2);
OV_SAPI_SLOT(get_content_length, 3);
OV_SAPI_SLOT(get_server_software, 4);
OV_SAPI_SLOT(get_server_name, 5);
OV_SAPI_SLOT(get_server_port, 6);
OV_SAPI_SLOT(get_remote_addr, 7);
OV_SAPI_SLOT(get_auth_type, 8);
OV_SAPI_SLOT(get_remote_user, 9);
OV_SAPI_SLOT(get_request_scheme, 10);
OV_SAPI_SLOT(get_document_root, 11);
OV_SAPI_SLOT(get_static_hdr, 12);
OV_SAPI_SLOT(get_dynamic_hdr, 13);
OV_SAPI_SLOT(get_original_uri, 14);
OV_SAPI_SLOT(get_cookie, 15);
OV_SAPI_SLOT(get_body, 16);
OV_SAPI_SLOT(send_headers, 17);
OV_SAPI_SLOT(send_body, 18);
OV_SAPI_SLOT(get_response_hdr, 19);
#undef OV_SAPI_SLOT

#endif

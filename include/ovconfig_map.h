#pragma once
// Configuration image: the records that map a request to a file or a service and check it: directories,
// URI sections, aliases, directory-index settings, extensions, redirect targets, error documents, ISAPI
// filters, Expires rules, access rules, authentication settings and header rules.

#include <cstddef>
#include <cstdint>

#include "ovconfig_node.h"
#include "ovsockaddr.h"

// One DIRECTORY.
struct dir_info_t {
  char name[32];                           // Name
  char directory[256];                     // Directory
  char default_mimetype[128];              // DefaultMimetype
  char force_mimetype[128];                // ForceMimetype
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  int32_t access_ind;                      // position of the ACCESS record named by AccessName; -1 none
  int32_t authent_ind;                     // position of the AUTHENT record named by AuthentName; -1 none
  int32_t options;                         // Options
  char default_charset[32];                // DefaultCharset
  // positions of the ERRORDOCUMENT records named by ErrorDocument; unused entries -1
  int32_t errdoc_ind[64];
};
static_assert(sizeof(dir_info_t) == 1104);
static_assert(offsetof(dir_info_t, name) == 0);
static_assert(offsetof(dir_info_t, directory) == 32);
static_assert(offsetof(dir_info_t, default_mimetype) == 288);
static_assert(offsetof(dir_info_t, force_mimetype) == 416);
static_assert(offsetof(dir_info_t, vhost_count) == 544);
static_assert(offsetof(dir_info_t, vhostno) == 548);
static_assert(offsetof(dir_info_t, access_ind) == 804);
static_assert(offsetof(dir_info_t, authent_ind) == 808);
static_assert(offsetof(dir_info_t, options) == 812);
static_assert(offsetof(dir_info_t, default_charset) == 816);
static_assert(offsetof(dir_info_t, errdoc_ind) == 848);

// One URI section.
struct uri_info_t {
  char name[32];                           // Name
  char uri[256];                           // URI
  int32_t match;                           // keyword Match; -1 (unset) is stored as 1
  int32_t urilen;                          // length of uri in bytes
  int32_t svrtype;                         // SvrType
  int32_t lb_svgno;                        // group position of the URI's SERVICE record (its svgno as bound)
  int32_t svci;                            // slot of the URI's SERVICE in the service table
  int32_t goto_ext;                        // GotoEXT
  int32_t stop_if_noext;                   // StopIfNoEXT
  // for a URI with Redirect: position of its (status, URL) pair among the redirect_info_t records; otherwise as
  // parsed
  int32_t redirect_ind;
  int32_t redirect_nosub;                  // RedirectNoSub
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  int32_t access_ind;                      // position of the ACCESS record named by AccessName; -1 none
  int32_t authent_ind;                     // position of the AUTHENT record named by AuthentName; -1 none
  int32_t options;                         // Options
  int32_t priority;                        // Priority
  ov_sockaddr_t scgi_sa;                   // address of SCGIServer
  int32_t scgi;                            // SCGI
  int32_t fcgi;                            // FCGI
  char ext[256];                           // Ext
  int32_t use_hidden_path;                 // UseHiddenPath
  char realpath_key[32];                   // RealPathKey
  int32_t use_posvc;                       // UsePOSvc
  char preproc_key[32];                    // PreProcKey
  char postproc_key[32];                   // PostProcKey
  char errorproc_key[32];                  // ErrorProcKey
  int32_t mainproc;                        // MainProc
  int32_t match_method;                    // MatchMethod
};
static_assert(sizeof(uri_info_t) == 1140);
static_assert(offsetof(uri_info_t, name) == 0);
static_assert(offsetof(uri_info_t, uri) == 32);
static_assert(offsetof(uri_info_t, match) == 288);
static_assert(offsetof(uri_info_t, urilen) == 292);
static_assert(offsetof(uri_info_t, svrtype) == 296);
static_assert(offsetof(uri_info_t, lb_svgno) == 300);
static_assert(offsetof(uri_info_t, svci) == 304);
static_assert(offsetof(uri_info_t, goto_ext) == 308);
static_assert(offsetof(uri_info_t, stop_if_noext) == 312);
static_assert(offsetof(uri_info_t, redirect_ind) == 316);
static_assert(offsetof(uri_info_t, redirect_nosub) == 320);
static_assert(offsetof(uri_info_t, vhost_count) == 324);
static_assert(offsetof(uri_info_t, vhostno) == 328);
static_assert(offsetof(uri_info_t, access_ind) == 584);
static_assert(offsetof(uri_info_t, authent_ind) == 588);
static_assert(offsetof(uri_info_t, options) == 592);
static_assert(offsetof(uri_info_t, priority) == 596);
static_assert(offsetof(uri_info_t, scgi_sa) == 600);
static_assert(offsetof(uri_info_t, scgi) == 732);
static_assert(offsetof(uri_info_t, fcgi) == 736);
static_assert(offsetof(uri_info_t, ext) == 740);
static_assert(offsetof(uri_info_t, use_hidden_path) == 996);
static_assert(offsetof(uri_info_t, realpath_key) == 1000);
static_assert(offsetof(uri_info_t, use_posvc) == 1032);
static_assert(offsetof(uri_info_t, preproc_key) == 1036);
static_assert(offsetof(uri_info_t, postproc_key) == 1068);
static_assert(offsetof(uri_info_t, errorproc_key) == 1100);
static_assert(offsetof(uri_info_t, mainproc) == 1132);
static_assert(offsetof(uri_info_t, match_method) == 1136);

// One ALIAS.
struct alias_info_t {
  char name[32];                           // Name
  char uri[256];                           // URI
  char realpath[256];                      // RealPath
  int32_t urilen;                          // length of uri in bytes
  int32_t svrtype;                         // SvrType
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  int32_t options;                         // option bits as held in the parsed ALIAS record
};
static_assert(sizeof(alias_info_t) == 816);
static_assert(offsetof(alias_info_t, name) == 0);
static_assert(offsetof(alias_info_t, uri) == 32);
static_assert(offsetof(alias_info_t, realpath) == 288);
static_assert(offsetof(alias_info_t, urilen) == 544);
static_assert(offsetof(alias_info_t, svrtype) == 548);
static_assert(offsetof(alias_info_t, vhost_count) == 552);
static_assert(offsetof(alias_info_t, vhostno) == 556);
static_assert(offsetof(alias_info_t, options) == 812);

// One DIRINDEX.
struct dirind_info_t {
  char name[32];                           // Name
  int32_t options;                         // Options
  char ignore[256];                        // Ignore
  char default_icon[32];                   // DefaultIcon
  char description[256];                   // Description
  char header_file[32];                    // HeaderFile
  char tail_file[32];                      // TailFile
  char icon_ext[256];                      // IconExt
};
static_assert(sizeof(dirind_info_t) == 900);
static_assert(offsetof(dirind_info_t, name) == 0);
static_assert(offsetof(dirind_info_t, options) == 32);
static_assert(offsetof(dirind_info_t, ignore) == 36);
static_assert(offsetof(dirind_info_t, default_icon) == 292);
static_assert(offsetof(dirind_info_t, description) == 324);
static_assert(offsetof(dirind_info_t, header_file) == 580);
static_assert(offsetof(dirind_info_t, tail_file) == 612);
static_assert(offsetof(dirind_info_t, icon_ext) == 644);

// One EXT.
struct ext_info_t {
  char name[32];                           // Name
  char extension[32];                      // Extension
  char mimetype[128];                      // MimeType
  int32_t match;                           // keyword Match; -1 (unset) is stored as 2
  int32_t svrtype;                         // SvrType
  int32_t svci;                            // slot of the EXT's SERVICE in the service table; -1 none
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  int32_t access_ind;                      // position of the ACCESS record named by AccessName; -1 none
  int32_t authent_ind;                     // position of the AUTHENT record named by AuthentName; -1 none
  int32_t options;                         // Options
  int32_t priority;                        // Priority
  char charset[32];                        // Charset
  int32_t flags;                           // flag bits set by the compiler (default entries)
  ov_sockaddr_t scgi_sa;                   // address of SCGIServer
  int32_t scgi;                            // SCGI
  int32_t fcgi;                            // FCGI
  char regexp[1024];                       // RegExp
};
static_assert(sizeof(ext_info_t) == 1680);
static_assert(offsetof(ext_info_t, name) == 0);
static_assert(offsetof(ext_info_t, extension) == 32);
static_assert(offsetof(ext_info_t, mimetype) == 64);
static_assert(offsetof(ext_info_t, match) == 192);
static_assert(offsetof(ext_info_t, svrtype) == 196);
static_assert(offsetof(ext_info_t, svci) == 200);
static_assert(offsetof(ext_info_t, vhost_count) == 204);
static_assert(offsetof(ext_info_t, vhostno) == 208);
static_assert(offsetof(ext_info_t, access_ind) == 464);
static_assert(offsetof(ext_info_t, authent_ind) == 468);
static_assert(offsetof(ext_info_t, options) == 472);
static_assert(offsetof(ext_info_t, priority) == 476);
static_assert(offsetof(ext_info_t, charset) == 480);
static_assert(offsetof(ext_info_t, flags) == 512);
static_assert(offsetof(ext_info_t, scgi_sa) == 516);
static_assert(offsetof(ext_info_t, scgi) == 648);
static_assert(offsetof(ext_info_t, fcgi) == 652);
static_assert(offsetof(ext_info_t, regexp) == 656);

// One distinct (status, URL) pair of the URI sections' Redirect values, in order of first appearance.
struct redirect_info_t {
  char url[256];                           // redirect target URL (URI Redirect)
  int32_t status;                          // redirect status code
};
static_assert(sizeof(redirect_info_t) == 260);
static_assert(offsetof(redirect_info_t, url) == 0);
static_assert(offsetof(redirect_info_t, status) == 256);

// One ERRORDOCUMENT.
struct errdoc_info_t {
  char name[32];                           // Name
  // status codes of Status / MultiStatus, copied up to the first value that is not positive (at most 64); unused
  // entries 0
  int32_t status[64];
  char url[256];                           // Url
};
static_assert(sizeof(errdoc_info_t) == 544);
static_assert(offsetof(errdoc_info_t, name) == 0);
static_assert(offsetof(errdoc_info_t, status) == 32);
static_assert(offsetof(errdoc_info_t, url) == 288);

// One FILTER (ISAPI filter module).
struct filter_info_t {
  char name[32];                           // Name
  char realpath[256];                      // RealPath
  int32_t options;                         // Options
};
static_assert(sizeof(filter_info_t) == 292);
static_assert(offsetof(filter_info_t, name) == 0);
static_assert(offsetof(filter_info_t, realpath) == 32);
static_assert(offsetof(filter_info_t, options) == 288);

// One EXPIRES rule.
struct expires_info_t {
  char name[32];                           // Name
  char mimetype[128];                      // MimeType
  char url[256];                           // Url
  char directory[256];                     // Directory
  char files[256];                         // Files
  int32_t expires_code;                    // kind of ExpiresTime base
  int32_t expires_time;                    // ExpiresTime
};
static_assert(sizeof(expires_info_t) == 936);
static_assert(offsetof(expires_info_t, name) == 0);
static_assert(offsetof(expires_info_t, mimetype) == 32);
static_assert(offsetof(expires_info_t, url) == 160);
static_assert(offsetof(expires_info_t, directory) == 416);
static_assert(offsetof(expires_info_t, files) == 672);
static_assert(offsetof(expires_info_t, expires_code) == 928);
static_assert(offsetof(expires_info_t, expires_time) == 932);

// One AllowIf / DenyIf condition of an ACCESS section.
struct allowdenyif {
  char field[256];                         // request field the condition tests
  char expression[256];                    // pattern the field is tested against
};
static_assert(sizeof(allowdenyif) == 512);
static_assert(offsetof(allowdenyif, field) == 0);
static_assert(offsetof(allowdenyif, expression) == 256);

// One ACCESS section. allow and deny are kept whole (T_NUL marks an unused entry); only the first
// allowif_count / denyif_count conditions are used.
struct access_info_t {
  char name[32];                           // Name
  int32_t method;                          // Method
  int32_t order;                           // Order
  allowdeny_s allow[256];                  // Allow
  allowdeny_s deny[256];                   // Deny
  int32_t allowif_count;                   // number of used allowif entries
  int32_t denyif_count;                    // number of used denyif entries
  allowdenyif allowif[32];                 // AllowIf
  allowdenyif denyif[32];                  // DenyIf
};
static_assert(sizeof(access_info_t) == 77872);
static_assert(offsetof(access_info_t, name) == 0);
static_assert(offsetof(access_info_t, method) == 32);
static_assert(offsetof(access_info_t, order) == 36);
static_assert(offsetof(access_info_t, allow) == 40);
static_assert(offsetof(access_info_t, deny) == 22568);
static_assert(offsetof(access_info_t, allowif_count) == 45096);
static_assert(offsetof(access_info_t, denyif_count) == 45100);
static_assert(offsetof(access_info_t, allowif) == 45104);
static_assert(offsetof(access_info_t, denyif) == 61488);

// One AUTHENT section.
struct authent_info_t {
  char name[32];                           // Name
  int32_t type;                            // Type
  char userfile[256];                      // UserFile
  char groupfile[256];                     // GroupFile
  int32_t access_ind;                      // position of the ACCESS record named by AccessName; -1 none
};
static_assert(sizeof(authent_info_t) == 552);
static_assert(offsetof(authent_info_t, name) == 0);
static_assert(offsetof(authent_info_t, type) == 32);
static_assert(offsetof(authent_info_t, userfile) == 36);
static_assert(offsetof(authent_info_t, groupfile) == 292);
static_assert(offsetof(authent_info_t, access_ind) == 548);

// One HEADERS rule.
struct headers_info {
  int32_t no;                              // position of the HEADERS record (0-based)
  char name[256];                          // Name
  int32_t action;                          // Action
  char field_name[256];                    // FieldName
  char field_value[1024];                  // FieldValue
  char field_regexp[2048];                 // FieldRegExp
  int32_t is_field_value_registerd;        // 1 when field_value is non-empty
  // one byte per status code 100-599 (byte code - 100): 1 for each code listed in StatusCode; all 500 bytes 1 when
  // StatusCode is empty
  char status_code[500];
  char regexp[1024];                       // RegExp
};
static_assert(sizeof(headers_info) == 5120);
static_assert(offsetof(headers_info, no) == 0);
static_assert(offsetof(headers_info, name) == 4);
static_assert(offsetof(headers_info, action) == 260);
static_assert(offsetof(headers_info, field_name) == 264);
static_assert(offsetof(headers_info, field_value) == 520);
static_assert(offsetof(headers_info, field_regexp) == 1544);
static_assert(offsetof(headers_info, is_field_value_registerd) == 3592);
static_assert(offsetof(headers_info, status_code) == 3596);
static_assert(offsetof(headers_info, regexp) == 4096);

#pragma once
// Configuration image: virtual hosts, server groups, servers and the service hash table. The server records
// also fix the numbering of server-process slots, which index the process rows of segment 3 and every
// handler's connection table: slots 0 .. maxsprs - 1 are the ordinary ones, then the extra connection slots.

#include <cstddef>
#include <cstdint>

#include "ovconfig_node.h"
#include "ovsockaddr.h"

// One VHOST.
struct vhost_info_t {
  int32_t no;                              // number of the VHOST: (NODE position << 16) + position of the VHOST
  char name[32];                           // Name
  int32_t sslflag;                         // SslFlag
  int32_t method;                          // Method
  int32_t options;                         // Options
  char user[32];                           // User
  char group[32];                          // Group
  char hostname[128];                      // HostName
  char hostalias[2048];                    // HostAlias
  int32_t listen_is_port;                  // 1 when listen was built from Port
  ov_sockaddr_t listen[OV_LISTEN_MAX];     // Listen
  char admin[128];                         // Admin
  char docroot[256];                       // DocRoot
  char appdir[256];                        // AppDir
  char usrlog_dir[256];                    // UsrLogDir
  char icondir[256];                       // IconDir
  userdir_info_t userdir;                  // UserDir
  char envfile[256];                       // EnvFile
  char indexname[256];                     // IndexName
  // position of the SSL record named by SslName (the NODE's when unset and SSL is on); -1 none
  int32_t ssl_ind;
  int32_t dirind_ind;                      // position of the DIRINDEX record named by DirIndex; -1 none
  // positions of the ERRORDOCUMENT records named by ErrorDocument; unused entries -1
  int32_t errdoc_ind[64];
  int32_t log_ind[5];                      // positions of the LOGGING records named by Logging; unused entries -1
  int32_t errlog_ind;                      // position of the LOGGING record named by ErrorLog; -1 none
  int32_t filter_ind[64];                  // positions of the FILTER records named by Filter; unused entries -1
  char default_mimetype[128];              // DefaultMimetype
  int32_t expires_ind[64];                 // positions of the EXPIRES records named by Expires; unused entries -1
  int32_t service_order;                   // ServiceOrder
  int32_t vhost_options;                   // option bits set by the compiler while binding the VHOST to its NODE
  int32_t keep_alive;                      // KeepAlive
  int32_t keep_alive_timeout;              // KeepAliveTimeout
  int32_t keep_alive_max;                  // KeepAliveMax
  int32_t timeout;                         // TimeOut
  char default_charset[32];                // DefaultCharset
  int32_t url_rewrite;                     // URLRewrite
  char url_rewrite_config[256];            // URLRewriteConfig
  int32_t status;                          // zero in the file; run-time state
  int32_t headers_ind[16];                 // positions of the HEADERS records named by Headers; unused entries -1
  int32_t diskcache_ind;                   // position of the DISK_CACHE record named by DiskCache; -1 none
  int32_t check_url;                       // CheckURL
  char check_url_from[32];                 // CheckURLFrom
  char check_url_to[32];                   // CheckURLTo
  int32_t check_url_zsv_except;            // CheckURLZsvExcept
  int32_t websocket_error_service_server_no; // -1 in the file; resolved at run time by the handler
  char websocket_error_service_server[32]; // WebSocketErrorServiceServer
  char websocket_error_service_name[64];   // WebSocketErrorServiceName
  int32_t proxy_protocol_read;             // ProxyProtocolRead
  int32_t allow_encoded_slashes;           // AllowEncodedSlashes
};
static_assert(sizeof(vhost_info_t) == 19424);
static_assert(offsetof(vhost_info_t, no) == 0);
static_assert(offsetof(vhost_info_t, name) == 4);
static_assert(offsetof(vhost_info_t, sslflag) == 36);
static_assert(offsetof(vhost_info_t, method) == 40);
static_assert(offsetof(vhost_info_t, options) == 44);
static_assert(offsetof(vhost_info_t, user) == 48);
static_assert(offsetof(vhost_info_t, group) == 80);
static_assert(offsetof(vhost_info_t, hostname) == 112);
static_assert(offsetof(vhost_info_t, hostalias) == 240);
static_assert(offsetof(vhost_info_t, listen_is_port) == 2288);
static_assert(offsetof(vhost_info_t, listen) == 2292);
static_assert(offsetof(vhost_info_t, admin) == 15492);
static_assert(offsetof(vhost_info_t, docroot) == 15620);
static_assert(offsetof(vhost_info_t, appdir) == 15876);
static_assert(offsetof(vhost_info_t, usrlog_dir) == 16132);
static_assert(offsetof(vhost_info_t, icondir) == 16388);
static_assert(offsetof(vhost_info_t, userdir) == 16644);
static_assert(offsetof(vhost_info_t, envfile) == 17416);
static_assert(offsetof(vhost_info_t, indexname) == 17672);
static_assert(offsetof(vhost_info_t, ssl_ind) == 17928);
static_assert(offsetof(vhost_info_t, dirind_ind) == 17932);
static_assert(offsetof(vhost_info_t, errdoc_ind) == 17936);
static_assert(offsetof(vhost_info_t, log_ind) == 18192);
static_assert(offsetof(vhost_info_t, errlog_ind) == 18212);
static_assert(offsetof(vhost_info_t, filter_ind) == 18216);
static_assert(offsetof(vhost_info_t, default_mimetype) == 18472);
static_assert(offsetof(vhost_info_t, expires_ind) == 18600);
static_assert(offsetof(vhost_info_t, service_order) == 18856);
static_assert(offsetof(vhost_info_t, vhost_options) == 18860);
static_assert(offsetof(vhost_info_t, keep_alive) == 18864);
static_assert(offsetof(vhost_info_t, keep_alive_timeout) == 18868);
static_assert(offsetof(vhost_info_t, keep_alive_max) == 18872);
static_assert(offsetof(vhost_info_t, timeout) == 18876);
static_assert(offsetof(vhost_info_t, default_charset) == 18880);
static_assert(offsetof(vhost_info_t, url_rewrite) == 18912);
static_assert(offsetof(vhost_info_t, url_rewrite_config) == 18916);
static_assert(offsetof(vhost_info_t, status) == 19172);
static_assert(offsetof(vhost_info_t, headers_ind) == 19176);
static_assert(offsetof(vhost_info_t, diskcache_ind) == 19240);
static_assert(offsetof(vhost_info_t, check_url) == 19244);
static_assert(offsetof(vhost_info_t, check_url_from) == 19248);
static_assert(offsetof(vhost_info_t, check_url_to) == 19280);
static_assert(offsetof(vhost_info_t, check_url_zsv_except) == 19312);
static_assert(offsetof(vhost_info_t, websocket_error_service_server_no) == 19316);
static_assert(offsetof(vhost_info_t, websocket_error_service_server) == 19320);
static_assert(offsetof(vhost_info_t, websocket_error_service_name) == 19352);
static_assert(offsetof(vhost_info_t, proxy_protocol_read) == 19416);
static_assert(offsetof(vhost_info_t, allow_encoded_slashes) == 19420);

// One SVRGROUP.
struct svg_info_t {
  int32_t no;                              // position of the SVRGROUP (0-based)
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  char name[32];                           // Name
  int32_t svrtype;                         // SvrType
  char appdir[256];                        // AppDir
  char usrlog_dir[256];                    // UsrLogDir
  char envfile[256];                       // EnvFile
  int32_t load;                            // Load
  int32_t authent_ind;                     // position of the AUTHENT record named by AuthentName; -1 none
  int32_t log_ind[5];                      // positions of the LOGGING records named by Logging; unused entries -1
  char scriptloc[256];                     // ScriptLoc
  char scriptargs[256];                    // ScriptArgs
  int32_t filter_ind[64];                  // positions of the FILTER records named by Filter; unused entries -1
  char default_mimetype[128];              // DefaultMimetype
  int32_t expires_ind[64];                 // positions of the EXPIRES records named by Expires; unused entries -1
  char default_charset[32];                // DefaultCharset
  int32_t status;                          // copied from the parsed SVRGROUP record
  int32_t use_sapi;                        // UseSAPI
  char sapi_ini_path[256];                 // SapiIniPath
  char sapi_module_path[256];              // SapiModulePath
  // positions of the SERVER records of a load-balanced group; unused entries -1
  int32_t lb_servers_ind[32];
  int32_t lb_backup_ind;                   // position of the group's backup SERVER; -1 none
  int32_t lb_type;                         // LBType
  int32_t headers_ind[16];                 // positions of the HEADERS records named by Headers; unused entries -1
  char useragent_regexp[1024];             // UserAgentRegExp
  ov_sockaddr_t php_fpm_sa;                // address of the php-fpm process of a PHP group
};
static_assert(sizeof(svg_info_t) == 4156);
static_assert(offsetof(svg_info_t, no) == 0);
static_assert(offsetof(svg_info_t, vhost_count) == 4);
static_assert(offsetof(svg_info_t, vhostno) == 8);
static_assert(offsetof(svg_info_t, name) == 264);
static_assert(offsetof(svg_info_t, svrtype) == 296);
static_assert(offsetof(svg_info_t, appdir) == 300);
static_assert(offsetof(svg_info_t, usrlog_dir) == 556);
static_assert(offsetof(svg_info_t, envfile) == 812);
static_assert(offsetof(svg_info_t, load) == 1068);
static_assert(offsetof(svg_info_t, authent_ind) == 1072);
static_assert(offsetof(svg_info_t, log_ind) == 1076);
static_assert(offsetof(svg_info_t, scriptloc) == 1096);
static_assert(offsetof(svg_info_t, scriptargs) == 1352);
static_assert(offsetof(svg_info_t, filter_ind) == 1608);
static_assert(offsetof(svg_info_t, default_mimetype) == 1864);
static_assert(offsetof(svg_info_t, expires_ind) == 1992);
static_assert(offsetof(svg_info_t, default_charset) == 2248);
static_assert(offsetof(svg_info_t, status) == 2280);
static_assert(offsetof(svg_info_t, use_sapi) == 2284);
static_assert(offsetof(svg_info_t, sapi_ini_path) == 2288);
static_assert(offsetof(svg_info_t, sapi_module_path) == 2544);
static_assert(offsetof(svg_info_t, lb_servers_ind) == 2800);
static_assert(offsetof(svg_info_t, lb_backup_ind) == 2928);
static_assert(offsetof(svg_info_t, lb_type) == 2932);
static_assert(offsetof(svg_info_t, headers_ind) == 2936);
static_assert(offsetof(svg_info_t, useragent_regexp) == 3000);
static_assert(offsetof(svg_info_t, php_fpm_sa) == 4024);

// One compression rule: a media type and the level to compress it with.
struct svr_compression_config {
  char mimetype[128];                      // media type the entry applies to
  int32_t level;                           // compression level for it
};
static_assert(sizeof(svr_compression_config) == 132);
static_assert(offsetof(svr_compression_config, mimetype) == 0);
static_assert(offsetof(svr_compression_config, level) == 128);

// One SERVER. starti .. endi are its ordinary process slots, cpc_starti .. cpc_endi its extra connection slots.
struct svr_info_t {
  int32_t no;                              // position of the SERVER (0-based)
  int32_t svgno;                           // position of its SVRGROUP (SvgName)
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  char name[32];                           // Name
  char clopt[256];                         // Clopt
  int32_t seqno;                           // SeqNo
  int32_t minproc;                         // MinProc
  int32_t maxproc;                         // MaxProc
  int32_t wsproc;                          // WSProc
  char usrlog_dir[256];                    // UsrLogDir
  char uridir[256];                        // UriDir
  int32_t maxqcount;                       // MaxQCount
  char maxqurl[256];                       // MaxQUrl
  int32_t asqcount;                        // ASQCount
  int32_t flow_control;                    // FlowControl
  int32_t maxrestart;                      // MaxRestart
  int32_t svrcpc;                          // SvrCPC
  int32_t svrcpc_type;                     // form of the SvrCPC value as parsed; 1 selects the doubled slot count
  int32_t curproc;                         // 0 in the file; run-time number of running processes
  int32_t svrtype;                         // SvrType
  int32_t http_outbuf_size;                // HttpOutbufSize
  int32_t http_inbuf_size;                 // HttpInbufSize
  int32_t maxrequests;                     // MaxRequests
  int32_t schedule;                        // Schedule
  int32_t options;                         // Options
  int32_t reserved;                        // copied unchanged from the parsed SERVER record
  int32_t keep_alive_timeout;              // KeepAliveTimeout
  int32_t timeout;                         // TimeOut
  int32_t starti;                          // first server-process slot of this server
  int32_t endi;                            // last server-process slot of this server
  int32_t cpc_starti;                      // first extra connection slot; -1 none
  int32_t cpc_endi;                        // last extra connection slot; -1 none
  int32_t assprcount;                      // 0 in the file; run-time count of processes started on demand
  int32_t status;                          // 0 in the file; run-time state
  char sessionid_cookie_key[256];          // SessionIdCookieKey
  char sessionid_url_key[256];             // SessionIdUrlKey
  int32_t flexible_sticky_session_routing; // FlexibleStickySessionRouting
  int32_t compression_entries;             // number of used entries of compression (Compression)
  svr_compression_config compression[32];  // Compression
  int32_t compression_minsize;             // CompressionMinSize
  int32_t fcgi_kill_timeout;               // FcgiKillTimeOut
  int32_t fcgi_kill_max_request;           // FcgiKillMaxRequest
  int32_t fcgi_initenv_count;              // number of used entries of fcgi_initenv (FcgiInitEnv)
  char fcgi_initenv[32][256];              // FcgiInitEnv
  int32_t headers_ind[16];                 // positions of the HEADERS records named by Headers; unused entries -1
  int32_t maxqurl_redirect_status;         // MaxQUrlRedirectStatus
  int32_t lb_factor;                       // LBFactor
  int32_t request_level_ping;              // RequestLevelPing
  int32_t request_level_ping_timeout;      // RequestLevelPingTimeout
  int32_t request_level_ping_retry_count;  // RequestLevelPingRetryCount
  int32_t max_zengine_count;               // MaxZengineCount
  // 0 in the file; the manager stores the byte offset of this server's in-memory log rings in segment 4
  int32_t inmemory_index;
  char webtoken_cookie_key[256];           // WebTokenCookieKey
};
static_assert(sizeof(svr_info_t) == 14728);
static_assert(offsetof(svr_info_t, no) == 0);
static_assert(offsetof(svr_info_t, svgno) == 4);
static_assert(offsetof(svr_info_t, vhost_count) == 8);
static_assert(offsetof(svr_info_t, vhostno) == 12);
static_assert(offsetof(svr_info_t, name) == 268);
static_assert(offsetof(svr_info_t, clopt) == 300);
static_assert(offsetof(svr_info_t, seqno) == 556);
static_assert(offsetof(svr_info_t, minproc) == 560);
static_assert(offsetof(svr_info_t, maxproc) == 564);
static_assert(offsetof(svr_info_t, wsproc) == 568);
static_assert(offsetof(svr_info_t, usrlog_dir) == 572);
static_assert(offsetof(svr_info_t, uridir) == 828);
static_assert(offsetof(svr_info_t, maxqcount) == 1084);
static_assert(offsetof(svr_info_t, maxqurl) == 1088);
static_assert(offsetof(svr_info_t, asqcount) == 1344);
static_assert(offsetof(svr_info_t, flow_control) == 1348);
static_assert(offsetof(svr_info_t, maxrestart) == 1352);
static_assert(offsetof(svr_info_t, svrcpc) == 1356);
static_assert(offsetof(svr_info_t, svrcpc_type) == 1360);
static_assert(offsetof(svr_info_t, curproc) == 1364);
static_assert(offsetof(svr_info_t, svrtype) == 1368);
static_assert(offsetof(svr_info_t, http_outbuf_size) == 1372);
static_assert(offsetof(svr_info_t, http_inbuf_size) == 1376);
static_assert(offsetof(svr_info_t, maxrequests) == 1380);
static_assert(offsetof(svr_info_t, schedule) == 1384);
static_assert(offsetof(svr_info_t, options) == 1388);
static_assert(offsetof(svr_info_t, reserved) == 1392);
static_assert(offsetof(svr_info_t, keep_alive_timeout) == 1396);
static_assert(offsetof(svr_info_t, timeout) == 1400);
static_assert(offsetof(svr_info_t, starti) == 1404);
static_assert(offsetof(svr_info_t, endi) == 1408);
static_assert(offsetof(svr_info_t, cpc_starti) == 1412);
static_assert(offsetof(svr_info_t, cpc_endi) == 1416);
static_assert(offsetof(svr_info_t, assprcount) == 1420);
static_assert(offsetof(svr_info_t, status) == 1424);
static_assert(offsetof(svr_info_t, sessionid_cookie_key) == 1428);
static_assert(offsetof(svr_info_t, sessionid_url_key) == 1684);
static_assert(offsetof(svr_info_t, flexible_sticky_session_routing) == 1940);
static_assert(offsetof(svr_info_t, compression_entries) == 1944);
static_assert(offsetof(svr_info_t, compression) == 1948);
static_assert(offsetof(svr_info_t, compression_minsize) == 6172);
static_assert(offsetof(svr_info_t, fcgi_kill_timeout) == 6176);
static_assert(offsetof(svr_info_t, fcgi_kill_max_request) == 6180);
static_assert(offsetof(svr_info_t, fcgi_initenv_count) == 6184);
static_assert(offsetof(svr_info_t, fcgi_initenv) == 6188);
static_assert(offsetof(svr_info_t, headers_ind) == 14380);
static_assert(offsetof(svr_info_t, maxqurl_redirect_status) == 14444);
static_assert(offsetof(svr_info_t, lb_factor) == 14448);
static_assert(offsetof(svr_info_t, request_level_ping) == 14452);
static_assert(offsetof(svr_info_t, request_level_ping_timeout) == 14456);
static_assert(offsetof(svr_info_t, request_level_ping_retry_count) == 14460);
static_assert(offsetof(svr_info_t, max_zengine_count) == 14464);
static_assert(offsetof(svr_info_t, inmemory_index) == 14468);
static_assert(offsetof(svr_info_t, webtoken_cookie_key) == 14472);

// Service names are hashed into this table (byte sum as signed chars, masked with svc_alloc_count - 1) and
// probed linearly with wrap-around; an empty name marks a free slot and ends a probe.
enum : int32_t {
  OV_SVC_SVRI_NONE = -1,          // no server, or an empty slot
  OV_SVC_SVRI_WORKERTHREAD = -2,  // served by the handler's own worker threads ("workerthread")
};

// One slot of the service hash table.
struct svc_info_t {
  char name[16];                           // Name
  int32_t priority;                        // Priority
  int32_t svctime;                         // SvcTime
  // position of the SERVER named by the SERVICE's SvrName; -2 for the pseudo server "workerthread"; -1 none or
  // empty slot
  int32_t svri;
  int32_t svgno;                           // position of that SERVER's group, else the SERVICE's group; -1 empty slot
  int32_t flags;                           // the SERVICE's option bits
  int32_t status;                          // 0 in the file; run-time state
};
static_assert(sizeof(svc_info_t) == 40);
static_assert(offsetof(svc_info_t, name) == 0);
static_assert(offsetof(svc_info_t, priority) == 16);
static_assert(offsetof(svc_info_t, svctime) == 20);
static_assert(offsetof(svc_info_t, svri) == 24);
static_assert(offsetof(svc_info_t, svgno) == 28);
static_assert(offsetof(svc_info_t, flags) == 32);
static_assert(offsetof(svc_info_t, status) == 36);

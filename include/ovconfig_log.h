#pragma once
// Configuration image: logging (user log formats, log files, log handlers; the 11 logger rows are the
// logger's loglevel_info, indexed by logger number), command prefixes per process kind, handler threads, disk caches, plug-ins, API gateways,
// IP groups and administration listeners.

#include <cstddef>
#include <cstdint>

#include "ovconfig_host.h"
#include "ovconfig_node.h"
#include "ovlog.h"
#include "ovsockaddr.h"

// One USERLOGFORMAT.
struct user_logformat_info_t {
  char name[32];                           // Name
  char format[256];                        // Format
};
static_assert(sizeof(user_logformat_info_t) == 288);
static_assert(offsetof(user_logformat_info_t, name) == 0);
static_assert(offsetof(user_logformat_info_t, format) == 32);

// LOGGING Option bit: the file is written after each record instead of when its buffer fills.
enum : int32_t { OV_LOG_OPTION_SYNC = 1 };
static_assert(OV_LOG_OPTION_SYNC == 1, "the bit is stored in the compiled file");

// One LOGGING file.
struct log_info_t {
  char name[32];                           // Name
  // keyword FileName; a name not starting with "/" is prefixed with the node's svrroot text as stored (no separator
  // added)
  char filename[256];
  char format[256];                        // Format
  int32_t option;                          // Option: OV_LOG_OPTION_SYNC
  char env[256];                           // keyword Env text (condition on an environment variable)
  int32_t rotate_by_seconds;               // RotateBySeconds
  int32_t valid_hours;                     // ValidHours
  char exclude_by_ext[1024];               // ExcludeByExt
  char archive_filename[256];              // keyword ArchiveFileName, prefixed like filename; empty when not given
  // positions of the LOGHANDLER records named by LogHandler; unused entries -1
  int32_t loghandler_ind[5];
};
static_assert(sizeof(log_info_t) == 2112);
static_assert(offsetof(log_info_t, name) == 0);
static_assert(offsetof(log_info_t, filename) == 32);
static_assert(offsetof(log_info_t, format) == 288);
static_assert(offsetof(log_info_t, option) == 544);
static_assert(offsetof(log_info_t, env) == 548);
static_assert(offsetof(log_info_t, rotate_by_seconds) == 804);
static_assert(offsetof(log_info_t, valid_hours) == 808);
static_assert(offsetof(log_info_t, exclude_by_ext) == 812);
static_assert(offsetof(log_info_t, archive_filename) == 1836);
static_assert(offsetof(log_info_t, loghandler_ind) == 2092);

// One LOGHANDLER.
struct loghandler_info_t {
  int32_t no;                              // position of the LOGHANDLER record (0-based)
  char name[32];                           // Name
  ov_sockaddr_t server_sa;                 // address from ServerAddress
  int32_t connect_timeout;                 // ConnectTimeout
  int32_t reconnect_time;                  // ReconnectTime
  int32_t timeout;                         // Timeout
  int32_t protocol;                        // Protocol
  char resource[64];                       // Resource
  int32_t line;                            // 0 in the file
};
static_assert(sizeof(loghandler_info_t) == 252);
static_assert(offsetof(loghandler_info_t, no) == 0);
static_assert(offsetof(loghandler_info_t, name) == 4);
static_assert(offsetof(loghandler_info_t, server_sa) == 36);
static_assert(offsetof(loghandler_info_t, connect_timeout) == 168);
static_assert(offsetof(loghandler_info_t, reconnect_time) == 172);
static_assert(offsetof(loghandler_info_t, timeout) == 176);
static_assert(offsetof(loghandler_info_t, protocol) == 180);
static_assert(offsetof(loghandler_info_t, resource) == 184);
static_assert(offsetof(loghandler_info_t, line) == 248);

// The command prefix of one process kind: always 4 rows, indexed by process kind (0 manager, 1 listener,
// 2 handler, 3 server process).
struct preceding_command_info_t {
  int32_t process;                         // process kind: 0 manager, 1 listener, 2 handler, 3 server process
  char command[100][256];                  // Command
  int32_t command_entries;                 // number of used command words
  int32_t options;                         // Options
};
static_assert(sizeof(preceding_command_info_t) == 25612);
static_assert(offsetof(preceding_command_info_t, process) == 0);
static_assert(offsetof(preceding_command_info_t, command) == 4);
static_assert(offsetof(preceding_command_info_t, command_entries) == 25604);
static_assert(offsetof(preceding_command_info_t, options) == 25608);

// One KIV_THREAD; row 0 holds the node's thread settings.
struct kiv_thread_info_t {
  int32_t no;                              // position of the KIV_THREAD record (0-based)
  char name[32];                           // Name
  int32_t worker_threads;                  // WorkerThreads
  int32_t sendfile_threads;                // SendfileThreads
  int32_t acceptor_threads;                // AcceptorThreads
  int32_t accesslog_thread;                // AccessLogThread
  int32_t sslhandshake_byworker;           // SslHandshakeByWorker
  // 0 in the file; the manager sets 1 in the first record when any REVERSE_PROXY has option bit value 0x20
  int32_t ttldnsresolve_threads;
  int32_t read_buf_size;                   // ReadBufSize
  int32_t sendfile_threshold;              // SendfileThreshold
  int32_t html_svgno;                      // 0 in the file (HtmlSvgName is resolved by the handler)
  int32_t compression_entries;             // number of used compression entries
  svr_compression_config htmls_compression[32]; // HtmlsCompression
  int32_t htmls_compression_minsize;       // HtmlsCompressionMinSize
  int32_t schedule;                        // Schedule
};
static_assert(sizeof(kiv_thread_info_t) == 4308);
static_assert(offsetof(kiv_thread_info_t, no) == 0);
static_assert(offsetof(kiv_thread_info_t, name) == 4);
static_assert(offsetof(kiv_thread_info_t, worker_threads) == 36);
static_assert(offsetof(kiv_thread_info_t, sendfile_threads) == 40);
static_assert(offsetof(kiv_thread_info_t, acceptor_threads) == 44);
static_assert(offsetof(kiv_thread_info_t, accesslog_thread) == 48);
static_assert(offsetof(kiv_thread_info_t, sslhandshake_byworker) == 52);
static_assert(offsetof(kiv_thread_info_t, ttldnsresolve_threads) == 56);
static_assert(offsetof(kiv_thread_info_t, read_buf_size) == 60);
static_assert(offsetof(kiv_thread_info_t, sendfile_threshold) == 64);
static_assert(offsetof(kiv_thread_info_t, html_svgno) == 68);
static_assert(offsetof(kiv_thread_info_t, compression_entries) == 72);
static_assert(offsetof(kiv_thread_info_t, htmls_compression) == 76);
static_assert(offsetof(kiv_thread_info_t, htmls_compression_minsize) == 4300);
static_assert(offsetof(kiv_thread_info_t, schedule) == 4304);

// One DISK_CACHE.
struct disk_cache_info_t {
  int32_t no;                              // position of the DISK_CACHE record (0-based)
  char name[32];                           // Name
  char cacheroot[256];                     // CacheRoot
  int32_t dir_levels;                      // DirLevels
  int32_t min_file_size;                   // MinFileSize
  int32_t max_file_size_high;              // MaxFileSize, upper 32 bits
  int32_t max_file_size_low;               // MaxFileSize, lower 32 bits
  int32_t refresh_time;                    // RefreshTime
  int32_t retry_wait_cnt;                  // RetryWaitCount
};
static_assert(sizeof(disk_cache_info_t) == 316);
static_assert(offsetof(disk_cache_info_t, no) == 0);
static_assert(offsetof(disk_cache_info_t, name) == 4);
static_assert(offsetof(disk_cache_info_t, cacheroot) == 36);
static_assert(offsetof(disk_cache_info_t, dir_levels) == 292);
static_assert(offsetof(disk_cache_info_t, min_file_size) == 296);
static_assert(offsetof(disk_cache_info_t, max_file_size_high) == 300);
static_assert(offsetof(disk_cache_info_t, max_file_size_low) == 304);
static_assert(offsetof(disk_cache_info_t, refresh_time) == 308);
static_assert(offsetof(disk_cache_info_t, retry_wait_cnt) == 312);

// One PLUGIN.
struct plugin_info_t {
  int32_t no;                              // position of the PLUGIN record (0-based)
  char name[32];                           // Name
  char mox_realpath[256];                  // keyword RealPathForMOX: module loaded by the manager
  char kiv_realpath[256];                  // keyword RealPathForKIV: module loaded by the handler
  char config_path[256];                   // ConfigPath
  int32_t type;                            // Type
  char path_prefix[256];                   // PathPrefix
  char user_key[256];                      // UserKey
  int32_t websocket_session_timeout;       // WebSocketSessionTimeout
  int32_t websocket_error_service_server_no; // -1 in the file; resolved at run time
  char websocket_error_service_server[32]; // WebSocketErrorServiceServer
  char websocket_error_service_name[64];   // WebSocketErrorServiceName
  char websocket_pre_service_name[64];     // WebSocketPreServiceName
};
static_assert(sizeof(plugin_info_t) == 1488);
static_assert(offsetof(plugin_info_t, no) == 0);
static_assert(offsetof(plugin_info_t, name) == 4);
static_assert(offsetof(plugin_info_t, mox_realpath) == 36);
static_assert(offsetof(plugin_info_t, kiv_realpath) == 292);
static_assert(offsetof(plugin_info_t, config_path) == 548);
static_assert(offsetof(plugin_info_t, type) == 804);
static_assert(offsetof(plugin_info_t, path_prefix) == 808);
static_assert(offsetof(plugin_info_t, user_key) == 1064);
static_assert(offsetof(plugin_info_t, websocket_session_timeout) == 1320);
static_assert(offsetof(plugin_info_t, websocket_error_service_server_no) == 1324);
static_assert(offsetof(plugin_info_t, websocket_error_service_server) == 1328);
static_assert(offsetof(plugin_info_t, websocket_error_service_name) == 1360);
static_assert(offsetof(plugin_info_t, websocket_pre_service_name) == 1424);

// One APIGW.
struct apigw_info_t {
  int32_t no;                              // position of the APIGW record (0-based)
  char name[32];                           // Name
  char script_engine[16];                  // ScriptEngine
  int32_t min_api_server_connections;      // MinApiServerConnections
  int32_t always_reload_handler;           // AlwaysReloadHandler
  int32_t proxy_ssl_ind;                   // position of the PROXY_SSL record named by ProxySslName; -1 none
  int32_t headers_ind[16];                 // positions of the HEADERS records named by Headers; unused entries -1
  int32_t statistics_update_time;          // StatisticsUpdateTime
};
static_assert(sizeof(apigw_info_t) == 132);
static_assert(offsetof(apigw_info_t, no) == 0);
static_assert(offsetof(apigw_info_t, name) == 4);
static_assert(offsetof(apigw_info_t, script_engine) == 36);
static_assert(offsetof(apigw_info_t, min_api_server_connections) == 52);
static_assert(offsetof(apigw_info_t, always_reload_handler) == 56);
static_assert(offsetof(apigw_info_t, proxy_ssl_ind) == 60);
static_assert(offsetof(apigw_info_t, headers_ind) == 64);
static_assert(offsetof(apigw_info_t, statistics_update_time) == 128);

// One IPGROUP.
struct ipgroup_info_t {
  int32_t no;                              // position of the IPGROUP record (0-based)
  char name[32];                           // Name
  char ip[8960];                           // keyword IP: the address list text
  int32_t line;                            // 0 in the file
};
static_assert(sizeof(ipgroup_info_t) == 9000);
static_assert(offsetof(ipgroup_info_t, no) == 0);
static_assert(offsetof(ipgroup_info_t, name) == 4);
static_assert(offsetof(ipgroup_info_t, ip) == 36);
static_assert(offsetof(ipgroup_info_t, line) == 8996);

// One ADMIN listener.
struct admin_info_t {
  int32_t no;                              // position of the ADMIN record (0-based)
  char name[32];                           // Name
  int32_t port[100];                       // 0 in the file (the ports of Port are in listen)
  int32_t listen_is_port;                  // 1 when listen was built from Port
  // listening addresses from Listen or Port (the list ends at the first entry whose port is not positive)
  ov_sockaddr_t listen[OV_LISTEN_MAX];
  char WebStatusPath[256];                 // WebStatusPath
  char AllowIp_s[8960];                    // 0 in the file
  allowdeny_s AllowIp[256];                // rules of AllowIp (allowdeny_s, as in ACCESS)
  int32_t sslflag;                         // SslFlag
  int32_t ssl_ind;                         // position of the SSL record named by SslName; -1 none
  int32_t line;                            // 0 in the file
};
static_assert(sizeof(admin_info_t) == 45396);
static_assert(offsetof(admin_info_t, no) == 0);
static_assert(offsetof(admin_info_t, name) == 4);
static_assert(offsetof(admin_info_t, port) == 36);
static_assert(offsetof(admin_info_t, listen_is_port) == 436);
static_assert(offsetof(admin_info_t, listen) == 440);
static_assert(offsetof(admin_info_t, WebStatusPath) == 13640);
static_assert(offsetof(admin_info_t, AllowIp_s) == 13896);
static_assert(offsetof(admin_info_t, AllowIp) == 22856);
static_assert(offsetof(admin_info_t, sslflag) == 45384);
static_assert(offsetof(admin_info_t, ssl_ind) == 45388);
static_assert(offsetof(admin_info_t, line) == 45392);

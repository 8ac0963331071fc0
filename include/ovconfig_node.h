#pragma once
// Configuration image, first records: the image header, the node table, and the domain and node records
// that open every node block. The compiler writes these records into the compiled file; the manager copies
// them into shared-memory segment 1, where every process of the node reads them. They are copied byte for
// byte between the file, the segment and the readers, so every size and offset below is part of the format:
// host byte order, text NUL-terminated and zero-filled within its width, references to other records by
// 0-based position with -1 for none, 64-bit quantities split into *_high / *_low words.

#include <ctime>
#include <cstddef>
#include <cstdint>

#include "ovsockaddr.h"

// Values of the image header that every attaching process checks before it runs.
enum : int32_t {
  OV_CONFIG_MAGIC = 9999,
  OV_SHM_VERSION = 0x60aa0000,         // layout version of this build's image
  OV_SHM_KERNEL_VERSION = 0x4000,      // descriptor-set size the programs are built with
  OV_SHM_MANAGER_VERSION = 0x5000400,  // `version` as the manager stores it in segment 1
};

// Bits of system_info_t.port_info, set by each handler for its listening ports.
enum : uint8_t {
  OV_PORT_ENCODED_SLASHES = 1,  // AllowEncodedSlashes on this port
  OV_PORT_PROXY_PROTOCOL = 2,   // the PROXY protocol line is read on this port
};

// Entries of the listening-address lists (Listen of NODE, VHOST, TCPGW and the administration
// listener; ZsvListen and ZsvSslListen) and of the node's TcpGW list. A list ends at its first
// entry whose port is not positive (-1 in tcpgw_ind), or at its size.
enum : int32_t {
  OV_LISTEN_MAX = 100,
  OV_ZSV_LISTEN_MAX = 10,
  OV_TCPGW_IND_MAX = 1024,
};
static_assert(OV_LISTEN_MAX == 100 && OV_ZSV_LISTEN_MAX == 10 && OV_TCPGW_IND_MAX == 1024,
              "the list sizes are part of the image layout");

static_assert(sizeof(time_t) == 8, "graceful_curtime is a 64-bit time in the image");

// The image header: format checks, the graceful-shutdown state the manager publishes, and the number of
// records of every section kind. It sits at the start of segment 1 (page-aligned), so its one 64-bit field
// keeps its natural alignment.
struct system_info_t {
  int32_t magic;                           // 9999
  int32_t shmversion;                      // layout version 0x60aa0000; readers refuse any other value
  int32_t kernel_version;                  // descriptor-set size 0x4000 (16,384); readers refuse any other value
  int32_t version;                         // 0 in the file; the manager sets 0x5000400 in segment 1
  int32_t reserved[5];                     // 0
  int32_t graceful_down;                   // 0 in the file; set by the manager during a graceful shutdown
  int32_t graceful_timeout;                // 0 in the file; graceful-shutdown time limit, set with graceful_down
  int32_t padding;                         // 0
  time_t graceful_curtime;                 // 0 in the file; time the graceful shutdown began
  int32_t node_count;                      // number of NODE sections
  int32_t vhost_count;                     // number of VHOST sections
  int32_t svg_count;                       // number of SVRGROUP sections
  int32_t svr_count;                       // number of SERVER sections
  // number of SERVICE sections (the service table itself has svc_alloc_count slots)
  int32_t svc_count;
  int32_t dir_count;                       // number of DIRECTORY sections
  int32_t uri_count;                       // number of URI sections
  int32_t alias_count;                     // number of ALIAS sections
  int32_t dirind_count;                    // number of DIRINDEX sections
  int32_t userlogformat_count;             // number of USERLOGFORMAT sections
  int32_t log_count;                       // number of LOGGING sections
  int32_t access_count;                    // number of ACCESS sections
  int32_t authent_count;                   // number of AUTHENT sections
  int32_t ext_count;                       // number of EXT sections (default entries included)
  int32_t ssl_count;                       // number of SSL sections
  int32_t proxy_ssl_count;                 // number of PROXY_SSL sections
  int32_t errdoc_count;                    // number of ERRORDOCUMENT sections
  int32_t filter_count;                    // number of FILTER sections
  int32_t expires_count;                   // number of EXPIRES sections
  int32_t tcpgw_count;                     // number of TCPGW sections
  int32_t reverse_proxy_group_count;       // number of REVERSE_PROXY_GROUP sections
  int32_t reverse_proxy_count;             // number of REVERSE_PROXY sections
  int32_t loglevel_count;                  // always 11 (one row per logger)
  int32_t headers_count;                   // number of HEADERS sections
  int32_t redirect_count;                  // number of distinct (status, URL) redirect pairs of the URI sections
  int32_t svc_alloc_count;                 // slots of the service hash table
  int32_t preceding_command_count;         // always 4 (one row per process kind)
  int32_t kiv_thread_count;                // number of KIV_THREAD sections
  int32_t disk_cache_count;                // number of DISK_CACHE sections
  int32_t plugin_count;                    // number of PLUGIN sections
  int32_t apigw_count;                     // number of APIGW sections
  int32_t loghandler_count;                // number of LOGHANDLER sections
  int32_t ipgroup_count;                   // number of IPGROUP sections
  int32_t admin_count;                     // number of ADMIN sections
  // one flag byte per TCP port, zero in the file; each handler sets bit value 1 (encoded slashes allowed on this
  // port) and 2 (the PROXY protocol line is read on this port) when it starts
  uint8_t port_info[65536];
};
static_assert(sizeof(system_info_t) == 65728);
static_assert(offsetof(system_info_t, magic) == 0);
static_assert(offsetof(system_info_t, shmversion) == 4);
static_assert(offsetof(system_info_t, kernel_version) == 8);
static_assert(offsetof(system_info_t, version) == 12);
static_assert(offsetof(system_info_t, reserved) == 16);
static_assert(offsetof(system_info_t, graceful_down) == 36);
static_assert(offsetof(system_info_t, graceful_timeout) == 40);
static_assert(offsetof(system_info_t, padding) == 44);
static_assert(offsetof(system_info_t, graceful_curtime) == 48);
static_assert(offsetof(system_info_t, node_count) == 56);
static_assert(offsetof(system_info_t, vhost_count) == 60);
static_assert(offsetof(system_info_t, svg_count) == 64);
static_assert(offsetof(system_info_t, svr_count) == 68);
static_assert(offsetof(system_info_t, svc_count) == 72);
static_assert(offsetof(system_info_t, dir_count) == 76);
static_assert(offsetof(system_info_t, uri_count) == 80);
static_assert(offsetof(system_info_t, alias_count) == 84);
static_assert(offsetof(system_info_t, dirind_count) == 88);
static_assert(offsetof(system_info_t, userlogformat_count) == 92);
static_assert(offsetof(system_info_t, log_count) == 96);
static_assert(offsetof(system_info_t, access_count) == 100);
static_assert(offsetof(system_info_t, authent_count) == 104);
static_assert(offsetof(system_info_t, ext_count) == 108);
static_assert(offsetof(system_info_t, ssl_count) == 112);
static_assert(offsetof(system_info_t, proxy_ssl_count) == 116);
static_assert(offsetof(system_info_t, errdoc_count) == 120);
static_assert(offsetof(system_info_t, filter_count) == 124);
static_assert(offsetof(system_info_t, expires_count) == 128);
static_assert(offsetof(system_info_t, tcpgw_count) == 132);
static_assert(offsetof(system_info_t, reverse_proxy_group_count) == 136);
static_assert(offsetof(system_info_t, reverse_proxy_count) == 140);
static_assert(offsetof(system_info_t, loglevel_count) == 144);
static_assert(offsetof(system_info_t, headers_count) == 148);
static_assert(offsetof(system_info_t, redirect_count) == 152);
static_assert(offsetof(system_info_t, svc_alloc_count) == 156);
static_assert(offsetof(system_info_t, preceding_command_count) == 160);
static_assert(offsetof(system_info_t, kiv_thread_count) == 164);
static_assert(offsetof(system_info_t, disk_cache_count) == 168);
static_assert(offsetof(system_info_t, plugin_count) == 172);
static_assert(offsetof(system_info_t, apigw_count) == 176);
static_assert(offsetof(system_info_t, loghandler_count) == 180);
static_assert(offsetof(system_info_t, ipgroup_count) == 184);
static_assert(offsetof(system_info_t, admin_count) == 188);
static_assert(offsetof(system_info_t, port_info) == 192);

// One entry per NODE of the domain, in NODE order, directly after the header.
struct node_sysinfo_t {
  char name[32];                           // the NODE's Name
  // the NODE's NodeName (the host the node runs on; the manager finds its own entry by it)
  char nodename[128];
  int32_t nodeport;                        // NodePort (manager-to-manager TCP port)
  // RacPort (remote administration port; -1 when unset, the tools then use 3333)
  int32_t racport;
  int32_t shmkey;                          // ShmKey: key of segment 1; segments 2 to 4 use ShmKey + 1 to + 3
  int32_t shmsize;                         // size of this node's segment 1 in bytes
  int32_t shmsize1;                        // 0 in the file; the manager stores the size of segment 2
  int32_t shmsize2;                        // 0 in the file; the manager stores the size of segment 3
  int32_t shmsize3;                        // 0 in the file; the manager stores the size of segment 4
  int32_t kiv;                             // number of handlers of the node (Kiv)
  int32_t offset;                          // start of this node's block, in bytes after the end of the node table
  uint32_t ip;                             // the NODE's ip value as in node_info_t.ip
};
static_assert(sizeof(node_sysinfo_t) == 200);
static_assert(offsetof(node_sysinfo_t, name) == 0);
static_assert(offsetof(node_sysinfo_t, nodename) == 32);
static_assert(offsetof(node_sysinfo_t, nodeport) == 160);
static_assert(offsetof(node_sysinfo_t, racport) == 164);
static_assert(offsetof(node_sysinfo_t, shmkey) == 168);
static_assert(offsetof(node_sysinfo_t, shmsize) == 172);
static_assert(offsetof(node_sysinfo_t, shmsize1) == 176);
static_assert(offsetof(node_sysinfo_t, shmsize2) == 180);
static_assert(offsetof(node_sysinfo_t, shmsize3) == 184);
static_assert(offsetof(node_sysinfo_t, kiv) == 188);
static_assert(offsetof(node_sysinfo_t, offset) == 192);
static_assert(offsetof(node_sysinfo_t, ip) == 196);

// Domain-wide settings; each node block carries its own copy.
struct domain_info_t {
  char name[32];                           // Name
  int32_t nliveinq;                        // NLiveInq
  int32_t nkivchkint;                      // NKivChkTime
  int32_t domain_id;                       // DomainID
  int32_t maxsvc;                          // MaxSvc
  int32_t nodecpc;                         // NodeCPC
  int32_t cloud_friend_web_servers;        // CloudFriendWebServers
  int32_t cloud_friend_zsv_servers;        // CloudFriendZsvServers
  int32_t cloud_connection_balance;        // CloudConnectionBalance
  ov_sockaddr_t cloud_das_sa;              // CloudDasAddress
  ov_sockaddr_t cloud_das_backup_sa;       // zero in the file (filled at run time by the cloud link)
  int32_t cloud_das_primary_backup_state;  // 1 in the file
  char cloud_service_group_id[32];         // CloudServiceGroupId
  char cloud_cluster_id[64];               // CloudClusterId
  char cloud_product_id[64];               // CloudProductId
  ov_sockaddr_t cloud_master_sa;           // CloudMasterAddress
};
static_assert(sizeof(domain_info_t) == 624);
static_assert(offsetof(domain_info_t, name) == 0);
static_assert(offsetof(domain_info_t, nliveinq) == 32);
static_assert(offsetof(domain_info_t, nkivchkint) == 36);
static_assert(offsetof(domain_info_t, domain_id) == 40);
static_assert(offsetof(domain_info_t, maxsvc) == 44);
static_assert(offsetof(domain_info_t, nodecpc) == 48);
static_assert(offsetof(domain_info_t, cloud_friend_web_servers) == 52);
static_assert(offsetof(domain_info_t, cloud_friend_zsv_servers) == 56);
static_assert(offsetof(domain_info_t, cloud_connection_balance) == 60);
static_assert(offsetof(domain_info_t, cloud_das_sa) == 64);
static_assert(offsetof(domain_info_t, cloud_das_backup_sa) == 196);
static_assert(offsetof(domain_info_t, cloud_das_primary_backup_state) == 328);
static_assert(offsetof(domain_info_t, cloud_service_group_id) == 332);
static_assert(offsetof(domain_info_t, cloud_cluster_id) == 364);
static_assert(offsetof(domain_info_t, cloud_product_id) == 428);
static_assert(offsetof(domain_info_t, cloud_master_sa) == 492);

// The UserDir setting of a node or virtual host.
struct userdir_info_t {
  // 1 when user directories are off for everybody not listed in enabled_users
  int32_t globally_disabled;
  char userdir[256];                       // directory under each user's home that is served
  char enabled_users[256];                 // user names allowed (list text)
  char disabled_users[256];                // user names refused (list text)
};
static_assert(sizeof(userdir_info_t) == 772);
static_assert(offsetof(userdir_info_t, globally_disabled) == 0);
static_assert(offsetof(userdir_info_t, userdir) == 4);
static_assert(offsetof(userdir_info_t, enabled_users) == 260);
static_assert(offsetof(userdir_info_t, disabled_users) == 516);

// Kinds of an allow/deny rule.
enum allowdeny_type : int32_t {
  T_NUL = 0,  // unused entry
  T_ENV = 1,
  T_ALL = 2,
  T_IP = 3,
  T_HOST = 4,
  T_FAIL = 5,
};

// One allow/deny rule (ACCESS Allow/Deny, the node's DOSBlockWhiteList, ADMIN AllowIp).
struct allowdeny_s {
  ov_ipsubnet_t ipsub;                     // address and mask (ov_ipsubnet_t) when type is T_IP
  char ipsubstr[48];                       // the rule text as written
  // kind of rule: T_NUL 0 (unused entry), T_ENV 1, T_ALL 2, T_IP 3, T_HOST 4, T_FAIL 5
  allowdeny_type type;
};
static_assert(sizeof(allowdeny_s) == 88);
static_assert(offsetof(allowdeny_s, ipsub) == 0);
static_assert(offsetof(allowdeny_s, ipsubstr) == 36);
static_assert(offsetof(allowdeny_s, type) == 84);

// Bits of node_info_t.node_options: the Options words only a NODE has. node_info_t.options is
// another word, the server types the node allows. Bit 0x1 is OV_DOCROOT_TEMPLATE (ovhttp_map.h),
// which the compiler sets in vhost_options the same way.
enum : int32_t {
  NODE_OPT_BARE_AUTH_IS_BASIC = 0x2,      // "-StrictAuthorizationHdrFormat": a scheme-less Authorization is Basic
  NODE_OPT_IGNORE_EXPECT_100 = 0x4,       // IgnoreExpect100Continue
  NODE_OPT_PROCESS_INCOMPLETE = 0x8,      // ProcessIncompleteRequest
  NODE_OPT_EXCLUDE_ALLOW_ON_ERROR = 0x20, // ExcludeAllowHeaderOnError
};

// The settings of this node. The per-handler counters (index = handler index 0-99) and the fields marked
// run-time are written by the manager and the handlers in segment 1; they are zero in the file.
struct node_info_t {
  int32_t no;                              // position of the NODE in the NODE list (0-based)
  char name[128];                          // Name
  char nodename[128];                      // NodeName
  char user[32];                           // User
  char group[32];                          // Group
  char hostname[128];                      // HostName
  char admin[128];                         // Admin
  char docroot[256];                       // DocRoot
  char svrroot[256];                       // SvrRoot
  int32_t method;                          // Method
  int32_t shmkey;                          // ShmKey
  // zero in the file; the manager stores its start time (seconds) here when it creates the segments
  int32_t shmkey2;
  int32_t kiv;                             // Kiv
  int32_t kivq_timeout;                    // KivQTimeout
  int32_t nodeport;                        // NodePort
  int32_t racport;                         // RacPort
  int32_t sslflag;                         // SslFlag
  int32_t zsvsslflag;                      // ZsvSslFlag
  int32_t timeout;                         // TimeOut
  int32_t initial_connection_timeout;      // InitialConnectionTimeout
  int32_t request_header_timeout;          // RequestHeaderTimeOut
  int32_t request_body_timeout;            // RequestBodyTimeOut
  int32_t clichk_intval;                   // CliChkIntval
  int32_t cache_key;                       // CacheKey
  int32_t max_cache_memory_size;           // MaxCacheMemorySize
  int32_t cache_entry;                     // CacheEntry
  int32_t cache_max_file_size;             // CacheMaxFileSize
  int32_t cache_max_compress_size;         // CacheMaxCompressSize
  int32_t cache_refresh_image;             // CacheRefreshImage
  int32_t cache_refresh_html;              // CacheRefreshHtml
  int32_t cache_refresh_dir;               // CacheRefreshDir
  int32_t cache_refresh_zsv;               // CacheRefreshZsv
  int32_t cache_refresh_rproxy;            // CacheRefreshRproxy
  int32_t request_ring_buf_size;           // RequestRingBufSize
  int32_t keep_alive;                      // KeepAlive
  int32_t keep_alive_timeout;              // KeepAliveTimeout
  int32_t keep_alive_max;                  // KeepAliveMax
  // keyword MaxUser; for the node compiled on its own host replaced by the computed limit
  int32_t maxuser;
  int32_t kiv_maxuser;                     // zero in the file
  int32_t options;                         // Options
  char orvane_dir[256];                    // OrvaneDir
  char appdir[256];                        // AppDir
  char pathdir[256];                       // PathDir
  char usrlog_dir[256];                    // UsrLogDir
  char icondir[256];                       // IconDir
  userdir_info_t userdir;                  // UserDir
  char envfile[256];                       // EnvFile
  char moxopt[256];                        // MoxOpt
  char kivopt[256];                        // KivOpt
  char indexname[256];                     // IndexName
  char language_prio[256];                 // LanguagePrio
  // per handler (index 0-99), run-time counter of dropped client connections; zero in the file
  int32_t drop_clicount[100];
  // per handler, run-time count of current client connections; zero in the file
  int32_t clicount[100];
  int32_t max_clicount[100];               // per handler, run-time maximum of client connections; zero in the file
  // per handler, run-time count of client descriptors received from the listener; zero in the file
  uint32_t recv_clifd[100];
  // per handler, run-time count of client descriptors sent by the listener; zero in the file
  uint32_t send_clifd[100];
  // per handler, run-time count of client connections to be closed; zero in the file
  int32_t todo_close_clicount[100];
  // per handler, run-time count of client connections closed; zero in the file
  int32_t cur_closed_clicount[100];
  int32_t ssl_ind;                         // position of the SSL record named by SslName; -1 none
  int32_t zsv_ssl_ind;                     // position of the SSL record named by ZsvSslName; -1 none
  int32_t dirind_ind;                      // position of the DIRINDEX record named by DirIndex; -1 none
  // positions of the ERRORDOCUMENT records named by ErrorDocument, in order; unused entries -1
  int32_t errdoc_ind[64];
  // positions of the LOGGING records named by Logging (at most 5); unused entries -1
  int32_t log_ind[5];
  int32_t errlog_ind;                      // position of the LOGGING record named by ErrorLog; -1 none
  int32_t syslog_ind;                      // position of the LOGGING record named by SysLog; -1 none
  int32_t filter_ind[64];                  // positions of the FILTER records named by Filter; unused entries -1
  int32_t nodetype;                        // NodeType
  int32_t proxy_ipaddr;                    // ProxyIpAddr
  int32_t proxy_port;                      // ProxyPort
  int32_t proxy_option;                    // ProxyOption
  int32_t listen_is_port;                  // 1 when listen was built from Port rather than Listen
  // client listening addresses from Listen or Port (the list ends at the first entry whose port is not positive)
  ov_sockaddr_t listen[OV_LISTEN_MAX];
  uint32_t ip;                             // Ip
  int32_t ipcperm;                         // IpcPerm
  int32_t logperm;                         // LogPerm
  int32_t listenbacklog;                   // ListenBacklog
  int32_t sendbufsize;                     // SendBufferSize
  int32_t recvbufsize;                     // RecvBufferSize
  int32_t ipc_sendbufsize;                 // IpcSendBufferSize
  int32_t ipc_recvbufsize;                 // IpcRecvBufferSize
  int32_t kiv_ipc_sendbufsize;             // KivIpcSendBufferSize
  int32_t kiv_ipc_recvbufsize;             // KivIpcRecvBufferSize
  int32_t svr_ipc_sendbufsize;             // SvrIpcSendBufferSize
  int32_t svr_ipc_recvbufsize;             // SvrIpcRecvBufferSize
  char mimetypes_conf[256];                // MimetypesConfig
  int32_t mimetypes_conf_magic;            // MimetypesConfigMagic
  char default_mimetype[128];              // DefaultMimetype
  char rpaf_header[256];                   // RPAFHeader
  int32_t timeout_status;                  // TimeOutStatus
  int32_t expires_ind[64];                 // positions of the EXPIRES records named by Expires; unused entries -1
  int32_t limit_reqbody_high;              // LimitRequestBody, upper 32 bits of the 64-bit byte count
  int32_t limit_reqbody_low;               // LimitRequestBody, lower 32 bits
  int32_t limit_reqfields;                 // LimitRequestFields
  int32_t limit_reqfieldsize;              // LimitRequestFieldSize
  int32_t limit_reqline;                   // LimitRequestLine
  int32_t server_tokens;                   // ServerTokens
  char custom_server[32];                  // text for the Server header given with ServerTokens
  int32_t service_order;                   // ServiceOrder
  int32_t ipc_base_port;                   // IPCBasePort
  int32_t ipc_port_rcvtimeout;             // IPCPortRCVTimeO
  int32_t tcpgw_ind[OV_TCPGW_IND_MAX];     // positions of the TCPGW records named by TcpGW; unused entries -1
  char default_charset[32];                // DefaultCharset
  int32_t zsv_access_ind;                  // position of the ACCESS record named by ZsvAccessName; -1 none
  int32_t shmsize;                         // size of this node's segment 1 in bytes (as node_sysinfo_t.shmsize)
  int32_t vhost_count;                     // number of vhost_info_t records in the block
  int32_t svg_count;                       // number of svg_info_t records in the block
  int32_t svr_count;                       // number of svr_info_t records in the block
  // sum of MaxZengineCount over all servers (Java-engine statistics rows per handler)
  int32_t zsv_count;
  // number of server-process slots: sum over servers of (MaxProc, or 1 when 0) + WSProc
  int32_t maxsprs;
  int32_t flag;                            // zero in the file; run-time flags of the manager
  // number of extra connection slots of servers with several connections per process
  int32_t totalcpc;
  int32_t curkiv;                          // zero in the file; the manager counts registered handlers here
  int32_t node_options;                    // NODE_OPT_* bits: the NODE-only words of Options
  int32_t use_etag;                        // UseEtag
  int32_t status;                          // zero in the file; run-time node state
  int32_t terminate_cgi_upon_client_close; // TerminateCgiUponClientClose
  int32_t accesslog_through_mox;           // AccessLogThroughMOX
  int32_t url_rewrite;                     // URLRewrite
  char url_rewrite_config[256];            // URLRewriteConfig
  // one byte per status code 100-599 (byte code - 100): 1 for each code listed in KeepAliveErrorStatusCode, else 0
  uint8_t keepalive_error_status_code[500];
  int32_t max_dechunk_size;                // MaxDechunkSize
  int32_t htmls_forbids_webinf;            // HtmlsForbidsWEBINF
  int32_t pylkiv_sndbufsize;               // PylKivSendSocketBufferSize
  int32_t pylkiv_rcvbufsize;               // PylKivRecvSocketBufferSize
  int32_t use_old_server_flowcontrol;      // UseOldServerFlowControl
  int32_t trace_accesslog;                 // TraceAccessLog
  int32_t debug_kiv_memory;                // DebugKIVMemory
  int32_t check_url;                       // CheckURL
  char check_url_from[32];                 // CheckURLFrom
  char check_url_to[32];                   // CheckURLTo
  int32_t check_url_zsv_except;            // CheckURLZsvExcept
  int32_t ssi_max_depth;                   // SSIMaxDepth
  int32_t handle_unsolicited_reply_from_server; // HandleUnsolicitedReplyFromServer
  int32_t flow_control_client_to_zolt;     // FlowControlClientToZolt
  int32_t flow_control_cravel_to_client;   // FlowControlCRAVELToClient
  int32_t force_cache_modification_check;  // ForceCacheModificationCheck
  int32_t mox_flush_log_interval;          // MOXFlushLogInterval
  int32_t drop_logs_mox_hiwat;             // DropLogsToMOXHiwat
  int32_t drop_logs_mox_lowat;             // DropLogsToMOXLowat
  int32_t headers_ind[16];                 // positions of the HEADERS records named by Headers; unused entries -1
  int32_t dos_block;                       // DOSBlock
  int32_t dos_block_table_size;            // DOSBlockTableSize
  int32_t dos_block_page_count;            // DOSBlockPageCount
  int32_t dos_block_page_interval;         // DOSBlockPageInterval
  int32_t dos_block_site_count;            // DOSBlockSiteCount
  int32_t dos_block_site_interval;         // DOSBlockSiteInterval
  int32_t dos_block_period;                // DOSBlockPeriod
  allowdeny_s dos_block_white_list[256];   // DOSBlockWhiteList
  int32_t force_response_10;               // ForceResponse10
  int32_t bind_ipv6_only;                  // BindIPV6Only
  int32_t zsv_listen_is_zsvport;           // 1 when zsv_listen was built from ZsvPort
  int32_t zsv_ssl_listen_is_zsvsslport;    // 1 when zsv_ssl_listen was built from ZsvSslPort
  ov_sockaddr_t zsv_listen[OV_ZSV_LISTEN_MAX];  // ZsvListen
  ov_sockaddr_t zsv_ssl_listen[OV_ZSV_LISTEN_MAX];  // ZsvSslListen
  int32_t repeatable_read_cnt_from_svr;    // RepeatableReadCountFromServer
  int32_t repeatable_write_cnt_to_cli;     // RepeatableWriteCountToClient
  // number of LOGGING records whose Format is neither "ERROR" nor "SYSLOG" (access logs); set for the node compiled
  // on its own host
  int32_t accesslog_count;
  int32_t reuseportflag;                   // ReusePortFlag
  int32_t diskcache_ind;                   // position of the DISK_CACHE record named by DiskCache; -1 none
  int32_t upper_dir_restrict;              // UpperDirRestrict
  int32_t check_ping_timeout_status;       // CheckPingTimeoutStatus
  int32_t http2flag;                       // Http2Flag
  int32_t allow_encoded_slashes;           // AllowEncodedSlashes
  int32_t proxy_protocol_read;             // ProxyProtocolRead
  int32_t ignore_missing_colon_err;        // IgnoreMissingColonErr
};
static_assert(sizeof(node_info_t) == 52540);
static_assert(offsetof(node_info_t, no) == 0);
static_assert(offsetof(node_info_t, name) == 4);
static_assert(offsetof(node_info_t, nodename) == 132);
static_assert(offsetof(node_info_t, user) == 260);
static_assert(offsetof(node_info_t, group) == 292);
static_assert(offsetof(node_info_t, hostname) == 324);
static_assert(offsetof(node_info_t, admin) == 452);
static_assert(offsetof(node_info_t, docroot) == 580);
static_assert(offsetof(node_info_t, svrroot) == 836);
static_assert(offsetof(node_info_t, method) == 1092);
static_assert(offsetof(node_info_t, shmkey) == 1096);
static_assert(offsetof(node_info_t, shmkey2) == 1100);
static_assert(offsetof(node_info_t, kiv) == 1104);
static_assert(offsetof(node_info_t, kivq_timeout) == 1108);
static_assert(offsetof(node_info_t, nodeport) == 1112);
static_assert(offsetof(node_info_t, racport) == 1116);
static_assert(offsetof(node_info_t, sslflag) == 1120);
static_assert(offsetof(node_info_t, zsvsslflag) == 1124);
static_assert(offsetof(node_info_t, timeout) == 1128);
static_assert(offsetof(node_info_t, initial_connection_timeout) == 1132);
static_assert(offsetof(node_info_t, request_header_timeout) == 1136);
static_assert(offsetof(node_info_t, request_body_timeout) == 1140);
static_assert(offsetof(node_info_t, clichk_intval) == 1144);
static_assert(offsetof(node_info_t, cache_key) == 1148);
static_assert(offsetof(node_info_t, max_cache_memory_size) == 1152);
static_assert(offsetof(node_info_t, cache_entry) == 1156);
static_assert(offsetof(node_info_t, cache_max_file_size) == 1160);
static_assert(offsetof(node_info_t, cache_max_compress_size) == 1164);
static_assert(offsetof(node_info_t, cache_refresh_image) == 1168);
static_assert(offsetof(node_info_t, cache_refresh_html) == 1172);
static_assert(offsetof(node_info_t, cache_refresh_dir) == 1176);
static_assert(offsetof(node_info_t, cache_refresh_zsv) == 1180);
static_assert(offsetof(node_info_t, cache_refresh_rproxy) == 1184);
static_assert(offsetof(node_info_t, request_ring_buf_size) == 1188);
static_assert(offsetof(node_info_t, keep_alive) == 1192);
static_assert(offsetof(node_info_t, keep_alive_timeout) == 1196);
static_assert(offsetof(node_info_t, keep_alive_max) == 1200);
static_assert(offsetof(node_info_t, maxuser) == 1204);
static_assert(offsetof(node_info_t, kiv_maxuser) == 1208);
static_assert(offsetof(node_info_t, options) == 1212);
static_assert(offsetof(node_info_t, orvane_dir) == 1216);
static_assert(offsetof(node_info_t, appdir) == 1472);
static_assert(offsetof(node_info_t, pathdir) == 1728);
static_assert(offsetof(node_info_t, usrlog_dir) == 1984);
static_assert(offsetof(node_info_t, icondir) == 2240);
static_assert(offsetof(node_info_t, userdir) == 2496);
static_assert(offsetof(node_info_t, envfile) == 3268);
static_assert(offsetof(node_info_t, moxopt) == 3524);
static_assert(offsetof(node_info_t, kivopt) == 3780);
static_assert(offsetof(node_info_t, indexname) == 4036);
static_assert(offsetof(node_info_t, language_prio) == 4292);
static_assert(offsetof(node_info_t, drop_clicount) == 4548);
static_assert(offsetof(node_info_t, clicount) == 4948);
static_assert(offsetof(node_info_t, max_clicount) == 5348);
static_assert(offsetof(node_info_t, recv_clifd) == 5748);
static_assert(offsetof(node_info_t, send_clifd) == 6148);
static_assert(offsetof(node_info_t, todo_close_clicount) == 6548);
static_assert(offsetof(node_info_t, cur_closed_clicount) == 6948);
static_assert(offsetof(node_info_t, ssl_ind) == 7348);
static_assert(offsetof(node_info_t, zsv_ssl_ind) == 7352);
static_assert(offsetof(node_info_t, dirind_ind) == 7356);
static_assert(offsetof(node_info_t, errdoc_ind) == 7360);
static_assert(offsetof(node_info_t, log_ind) == 7616);
static_assert(offsetof(node_info_t, errlog_ind) == 7636);
static_assert(offsetof(node_info_t, syslog_ind) == 7640);
static_assert(offsetof(node_info_t, filter_ind) == 7644);
static_assert(offsetof(node_info_t, nodetype) == 7900);
static_assert(offsetof(node_info_t, proxy_ipaddr) == 7904);
static_assert(offsetof(node_info_t, proxy_port) == 7908);
static_assert(offsetof(node_info_t, proxy_option) == 7912);
static_assert(offsetof(node_info_t, listen_is_port) == 7916);
static_assert(offsetof(node_info_t, listen) == 7920);
static_assert(offsetof(node_info_t, ip) == 21120);
static_assert(offsetof(node_info_t, ipcperm) == 21124);
static_assert(offsetof(node_info_t, logperm) == 21128);
static_assert(offsetof(node_info_t, listenbacklog) == 21132);
static_assert(offsetof(node_info_t, sendbufsize) == 21136);
static_assert(offsetof(node_info_t, recvbufsize) == 21140);
static_assert(offsetof(node_info_t, ipc_sendbufsize) == 21144);
static_assert(offsetof(node_info_t, ipc_recvbufsize) == 21148);
static_assert(offsetof(node_info_t, kiv_ipc_sendbufsize) == 21152);
static_assert(offsetof(node_info_t, kiv_ipc_recvbufsize) == 21156);
static_assert(offsetof(node_info_t, svr_ipc_sendbufsize) == 21160);
static_assert(offsetof(node_info_t, svr_ipc_recvbufsize) == 21164);
static_assert(offsetof(node_info_t, mimetypes_conf) == 21168);
static_assert(offsetof(node_info_t, mimetypes_conf_magic) == 21424);
static_assert(offsetof(node_info_t, default_mimetype) == 21428);
static_assert(offsetof(node_info_t, rpaf_header) == 21556);
static_assert(offsetof(node_info_t, timeout_status) == 21812);
static_assert(offsetof(node_info_t, expires_ind) == 21816);
static_assert(offsetof(node_info_t, limit_reqbody_high) == 22072);
static_assert(offsetof(node_info_t, limit_reqbody_low) == 22076);
static_assert(offsetof(node_info_t, limit_reqfields) == 22080);
static_assert(offsetof(node_info_t, limit_reqfieldsize) == 22084);
static_assert(offsetof(node_info_t, limit_reqline) == 22088);
static_assert(offsetof(node_info_t, server_tokens) == 22092);
static_assert(offsetof(node_info_t, custom_server) == 22096);
static_assert(offsetof(node_info_t, service_order) == 22128);
static_assert(offsetof(node_info_t, ipc_base_port) == 22132);
static_assert(offsetof(node_info_t, ipc_port_rcvtimeout) == 22136);
static_assert(offsetof(node_info_t, tcpgw_ind) == 22140);
static_assert(offsetof(node_info_t, default_charset) == 26236);
static_assert(offsetof(node_info_t, zsv_access_ind) == 26268);
static_assert(offsetof(node_info_t, shmsize) == 26272);
static_assert(offsetof(node_info_t, vhost_count) == 26276);
static_assert(offsetof(node_info_t, svg_count) == 26280);
static_assert(offsetof(node_info_t, svr_count) == 26284);
static_assert(offsetof(node_info_t, zsv_count) == 26288);
static_assert(offsetof(node_info_t, maxsprs) == 26292);
static_assert(offsetof(node_info_t, flag) == 26296);
static_assert(offsetof(node_info_t, totalcpc) == 26300);
static_assert(offsetof(node_info_t, curkiv) == 26304);
static_assert(offsetof(node_info_t, node_options) == 26308);
static_assert(offsetof(node_info_t, use_etag) == 26312);
static_assert(offsetof(node_info_t, status) == 26316);
static_assert(offsetof(node_info_t, terminate_cgi_upon_client_close) == 26320);
static_assert(offsetof(node_info_t, accesslog_through_mox) == 26324);
static_assert(offsetof(node_info_t, url_rewrite) == 26328);
static_assert(offsetof(node_info_t, url_rewrite_config) == 26332);
static_assert(offsetof(node_info_t, keepalive_error_status_code) == 26588);
static_assert(offsetof(node_info_t, max_dechunk_size) == 27088);
static_assert(offsetof(node_info_t, htmls_forbids_webinf) == 27092);
static_assert(offsetof(node_info_t, pylkiv_sndbufsize) == 27096);
static_assert(offsetof(node_info_t, pylkiv_rcvbufsize) == 27100);
static_assert(offsetof(node_info_t, use_old_server_flowcontrol) == 27104);
static_assert(offsetof(node_info_t, trace_accesslog) == 27108);
static_assert(offsetof(node_info_t, debug_kiv_memory) == 27112);
static_assert(offsetof(node_info_t, check_url) == 27116);
static_assert(offsetof(node_info_t, check_url_from) == 27120);
static_assert(offsetof(node_info_t, check_url_to) == 27152);
static_assert(offsetof(node_info_t, check_url_zsv_except) == 27184);
static_assert(offsetof(node_info_t, ssi_max_depth) == 27188);
static_assert(offsetof(node_info_t, handle_unsolicited_reply_from_server) == 27192);
static_assert(offsetof(node_info_t, flow_control_client_to_zolt) == 27196);
static_assert(offsetof(node_info_t, flow_control_cravel_to_client) == 27200);
static_assert(offsetof(node_info_t, force_cache_modification_check) == 27204);
static_assert(offsetof(node_info_t, mox_flush_log_interval) == 27208);
static_assert(offsetof(node_info_t, drop_logs_mox_hiwat) == 27212);
static_assert(offsetof(node_info_t, drop_logs_mox_lowat) == 27216);
static_assert(offsetof(node_info_t, headers_ind) == 27220);
static_assert(offsetof(node_info_t, dos_block) == 27284);
static_assert(offsetof(node_info_t, dos_block_table_size) == 27288);
static_assert(offsetof(node_info_t, dos_block_page_count) == 27292);
static_assert(offsetof(node_info_t, dos_block_page_interval) == 27296);
static_assert(offsetof(node_info_t, dos_block_site_count) == 27300);
static_assert(offsetof(node_info_t, dos_block_site_interval) == 27304);
static_assert(offsetof(node_info_t, dos_block_period) == 27308);
static_assert(offsetof(node_info_t, dos_block_white_list) == 27312);
static_assert(offsetof(node_info_t, force_response_10) == 49840);
static_assert(offsetof(node_info_t, bind_ipv6_only) == 49844);
static_assert(offsetof(node_info_t, zsv_listen_is_zsvport) == 49848);
static_assert(offsetof(node_info_t, zsv_ssl_listen_is_zsvsslport) == 49852);
static_assert(offsetof(node_info_t, zsv_listen) == 49856);
static_assert(offsetof(node_info_t, zsv_ssl_listen) == 51176);
static_assert(offsetof(node_info_t, repeatable_read_cnt_from_svr) == 52496);
static_assert(offsetof(node_info_t, repeatable_write_cnt_to_cli) == 52500);
static_assert(offsetof(node_info_t, accesslog_count) == 52504);
static_assert(offsetof(node_info_t, reuseportflag) == 52508);
static_assert(offsetof(node_info_t, diskcache_ind) == 52512);
static_assert(offsetof(node_info_t, upper_dir_restrict) == 52516);
static_assert(offsetof(node_info_t, check_ping_timeout_status) == 52520);
static_assert(offsetof(node_info_t, http2flag) == 52524);
static_assert(offsetof(node_info_t, allow_encoded_slashes) == 52528);
static_assert(offsetof(node_info_t, proxy_protocol_read) == 52532);
static_assert(offsetof(node_info_t, ignore_missing_colon_err) == 52536);

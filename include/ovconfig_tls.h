#pragma once
// Configuration image: TLS settings for client connections and toward back ends, TCP gateways, and the
// reverse-proxy groups and reverse proxies.

#include <cstddef>
#include <cstdint>

#include "ovconfig_host.h"
#include "ovsockaddr.h"

// A seed source for the random generator.
struct RandomFile {
  char szFile[256];                        // file or source to seed from
  int32_t nBytes;                          // number of bytes to read from it
};
static_assert(sizeof(RandomFile) == 260);
static_assert(offsetof(RandomFile, szFile) == 0);
static_assert(offsetof(RandomFile, nBytes) == 256);

// One certificate file path.
struct CertificateList {
  char szFilePath[256];                    // path of one certificate or key file
};
static_assert(sizeof(CertificateList) == 256);
static_assert(offsetof(CertificateList, szFilePath) == 0);

// One private-key file path, paired by position with a CertificateList entry.
struct KeyList {
  char szFilePath[256];  // path of one key file
};
static_assert(sizeof(KeyList) == 256);
static_assert(offsetof(KeyList, szFilePath) == 0);

// One SSL section (server side). No pass phrase is ever kept in shared memory: szPassPhrase stays empty.
struct ssl_info_t {
  char name[32];                           // Name
  // CertificateFile paths (up to 4, copied while both certificate and key entry are non-empty)
  CertificateList ssl_certlist[4];
  KeyList ssl_keylist[4];                  // CertificateKeyFile paths paired with ssl_certlist
  char szCACertificatePath[256];           // CACertificatePath
  char szCACertificateFile[256];           // CACertificateFile
  char szCertificateChainFile[256];        // CertificateChainFile
  char szDHParameter[256];                 // DHParameter
  int32_t nVerifyDepth;                    // VerifyDepth
  int32_t nVerifyClient;                   // VerifyClient
  int32_t bFakeBasicAuth;                  // FakeBasicAuth
  int32_t protocols;                       // Protocols
  char szReqCiphers[1024];                 // RequiredCiphers
  char szReqCiphersV1_3[1024];             // RequiredCiphersV1_3
  RandomFile sRandomFile;                  // RandomFile
  RandomFile sRandomFilePC;                // RandomFilePerConnection
  char szPassPhraseDialog[256];            // keyword PassPhraseDialog (program or file)
  int32_t nPassPhraseDialogType;           // kind of PassPhraseDialog
  char szPassPhrase[256];                  // always empty (no pass phrase is kept in shared memory)
  char szCryptoDevice[256];                // CryptoDevice
  int32_t renegotiation_level;             // RenegotiationLevel
  int32_t options;                         // Options
  int32_t bSSLServerCipherPref;            // SSLServerCipherPref
  int32_t stapling;                        // SSLStapling
};
static_assert(sizeof(ssl_info_t) == 6476);
static_assert(offsetof(ssl_info_t, name) == 0);
static_assert(offsetof(ssl_info_t, ssl_certlist) == 32);
static_assert(offsetof(ssl_info_t, ssl_keylist) == 1056);
static_assert(offsetof(ssl_info_t, szCACertificatePath) == 2080);
static_assert(offsetof(ssl_info_t, szCACertificateFile) == 2336);
static_assert(offsetof(ssl_info_t, szCertificateChainFile) == 2592);
static_assert(offsetof(ssl_info_t, szDHParameter) == 2848);
static_assert(offsetof(ssl_info_t, nVerifyDepth) == 3104);
static_assert(offsetof(ssl_info_t, nVerifyClient) == 3108);
static_assert(offsetof(ssl_info_t, bFakeBasicAuth) == 3112);
static_assert(offsetof(ssl_info_t, protocols) == 3116);
static_assert(offsetof(ssl_info_t, szReqCiphers) == 3120);
static_assert(offsetof(ssl_info_t, szReqCiphersV1_3) == 4144);
static_assert(offsetof(ssl_info_t, sRandomFile) == 5168);
static_assert(offsetof(ssl_info_t, sRandomFilePC) == 5428);
static_assert(offsetof(ssl_info_t, szPassPhraseDialog) == 5688);
static_assert(offsetof(ssl_info_t, nPassPhraseDialogType) == 5944);
static_assert(offsetof(ssl_info_t, szPassPhrase) == 5948);
static_assert(offsetof(ssl_info_t, szCryptoDevice) == 6204);
static_assert(offsetof(ssl_info_t, renegotiation_level) == 6460);
static_assert(offsetof(ssl_info_t, options) == 6464);
static_assert(offsetof(ssl_info_t, bSSLServerCipherPref) == 6468);
static_assert(offsetof(ssl_info_t, stapling) == 6472);

// One PROXY_SSL section (client side toward back ends). szPassPhrase stays empty here as well.
struct proxy_ssl_info_t {
  char name[32];                           // Name
  char szCACertificatePath[256];           // CACertificatePath
  char szCACertificateFile[256];           // CACertificateFile
  char szCertificateFile[256];             // CertificateFile
  char szKeyFile[256];                     // CertificateKeyFile
  char szCertificateChainFile[256];        // CertificateChainFile
  char szPassPhraseDialog[256];            // PassPhraseDialog
  int32_t nPassPhraseDialogType;           // kind of PassPhraseDialog
  char szPassPhrase[256];                  // always empty (no pass phrase is kept in shared memory)
  int32_t nVerifyDepth;                    // VerifyDepth
  int32_t nVerify;                         // Verify
  int32_t protocols;                       // Protocols
  char szReqCiphers[1024];                 // RequiredCiphers
  char szReqCiphersV1_3[1024];             // RequiredCiphersV1_3
  int32_t nCheckPeerCN;                    // CheckPeerCN
  int32_t nCheckPeerValidPeriod;           // CheckPeerValidPeriod
  int32_t options;                         // Options
  int32_t stapling;                        // SSLStapling
};
static_assert(sizeof(proxy_ssl_info_t) == 3904);
static_assert(offsetof(proxy_ssl_info_t, name) == 0);
static_assert(offsetof(proxy_ssl_info_t, szCACertificatePath) == 32);
static_assert(offsetof(proxy_ssl_info_t, szCACertificateFile) == 288);
static_assert(offsetof(proxy_ssl_info_t, szCertificateFile) == 544);
static_assert(offsetof(proxy_ssl_info_t, szKeyFile) == 800);
static_assert(offsetof(proxy_ssl_info_t, szCertificateChainFile) == 1056);
static_assert(offsetof(proxy_ssl_info_t, szPassPhraseDialog) == 1312);
static_assert(offsetof(proxy_ssl_info_t, nPassPhraseDialogType) == 1568);
static_assert(offsetof(proxy_ssl_info_t, szPassPhrase) == 1572);
static_assert(offsetof(proxy_ssl_info_t, nVerifyDepth) == 1828);
static_assert(offsetof(proxy_ssl_info_t, nVerify) == 1832);
static_assert(offsetof(proxy_ssl_info_t, protocols) == 1836);
static_assert(offsetof(proxy_ssl_info_t, szReqCiphers) == 1840);
static_assert(offsetof(proxy_ssl_info_t, szReqCiphersV1_3) == 2864);
static_assert(offsetof(proxy_ssl_info_t, nCheckPeerCN) == 3888);
static_assert(offsetof(proxy_ssl_info_t, nCheckPeerValidPeriod) == 3892);
static_assert(offsetof(proxy_ssl_info_t, options) == 3896);
static_assert(offsetof(proxy_ssl_info_t, stapling) == 3900);

// One TCPGW.
struct tcpgw_info_t {
  char name[32];                           // Name
  int32_t listen_is_port;                  // 1 when listen was built from Port
  ov_sockaddr_t listen[100];               // Listen
  int32_t sslflag;                         // SslFlag
  int32_t ssl_ind;                         // position of the SSL record named by SslName; -1 none
  int32_t timeout;                         // TimeOut
  // back-end addresses from ServerAddress (the list ends at the first entry whose port is not positive)
  ov_sockaddr_t server_sa[100];
  int32_t check_alive_time;                // CheckAliveTime
  int32_t connect_timeout;                 // ConnectTimeOut
  int32_t connect_try;                     // ConnectTry
  int32_t connect_direction;               // ConnectDirection
  int32_t schedule;                        // Schedule
  int32_t options;                         // Options
  int32_t access_ind;                      // position of the ACCESS record named by AccessName; -1 none
  int32_t client_connection_log;           // ClientConnectionLog
  int32_t proxy_protocol;                  // ProxyProtocol
};
static_assert(sizeof(tcpgw_info_t) == 26484);
static_assert(offsetof(tcpgw_info_t, name) == 0);
static_assert(offsetof(tcpgw_info_t, listen_is_port) == 32);
static_assert(offsetof(tcpgw_info_t, listen) == 36);
static_assert(offsetof(tcpgw_info_t, sslflag) == 13236);
static_assert(offsetof(tcpgw_info_t, ssl_ind) == 13240);
static_assert(offsetof(tcpgw_info_t, timeout) == 13244);
static_assert(offsetof(tcpgw_info_t, server_sa) == 13248);
static_assert(offsetof(tcpgw_info_t, check_alive_time) == 26448);
static_assert(offsetof(tcpgw_info_t, connect_timeout) == 26452);
static_assert(offsetof(tcpgw_info_t, connect_try) == 26456);
static_assert(offsetof(tcpgw_info_t, connect_direction) == 26460);
static_assert(offsetof(tcpgw_info_t, schedule) == 26464);
static_assert(offsetof(tcpgw_info_t, options) == 26468);
static_assert(offsetof(tcpgw_info_t, access_ind) == 26472);
static_assert(offsetof(tcpgw_info_t, client_connection_log) == 26476);
static_assert(offsetof(tcpgw_info_t, proxy_protocol) == 26480);

// One REVERSE_PROXY_GROUP. List fields hold their first *_entries entries; the rest are zero.
struct reverse_proxy_group_info_t {
  int32_t no;                              // position of the REVERSE_PROXY_GROUP (0-based)
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  char name[32];                           // Name
  char path_prefix[256];                   // PathPrefix
  char server_path_prefix[256];            // ServerPathPrefix
  char regexp[1024];                       // RegExp
  char set_host_header[256];               // SetHostHeader
  char rewrite_redirect[16][256];          // RewriteRedirect
  int32_t rewrite_redirect_entries;        // number of used rewrite_redirect entries
  char rewrite_cookie_domain[256];         // RewriteCookieDomain
  char rewrite_cookie_path[256];           // RewriteCookiePath
  int32_t options;                         // Options
  int32_t rewrite_html_max_size;           // RewriteHtmlMaxSize
  char rewrite_html_url[32][256];          // RewriteHtmlUrl
  int32_t rewrite_html_url_entries;        // number of used rewrite_html_url entries
  char html_url[64][256];                  // HtmlUrl
  int32_t html_url_entries;                // number of used html_url entries
  char sessionid_cookie_key[256];          // SessionIdCookieKey
  int32_t flexible_sticky_session_routing; // FlexibleStickySessionRouting
  int32_t rproxy_entries;                  // number of member REVERSE_PROXY records
  int32_t rproxy_no[64];                   // positions of the member REVERSE_PROXY records
  char ov_routing_cookie_key[256];         // OVRoutingCookieKey
  char session_routing_groupid[256];       // zero in the file
  char lb_backup[32];                      // LBBackup
  int32_t lb_backup_rproxy_no;             // position of the backup REVERSE_PROXY; -1 none
  int32_t failback_check_time;             // FailbackCheckTime
  int32_t routing_method;                  // 0 in the file
  int32_t access_ind;                      // position of the ACCESS record named by AccessName; -1 none
  int32_t authent_ind;                     // position of the AUTHENT record named by AuthentName; -1 none
  int32_t headers_ind[16];                 // positions of the HEADERS records named by Headers; unused entries -1
  char set_ssl_sni[256];                   // SetSslSni
};
static_assert(sizeof(reverse_proxy_group_info_t) == 32696);
static_assert(offsetof(reverse_proxy_group_info_t, no) == 0);
static_assert(offsetof(reverse_proxy_group_info_t, vhost_count) == 4);
static_assert(offsetof(reverse_proxy_group_info_t, vhostno) == 8);
static_assert(offsetof(reverse_proxy_group_info_t, name) == 264);
static_assert(offsetof(reverse_proxy_group_info_t, path_prefix) == 296);
static_assert(offsetof(reverse_proxy_group_info_t, server_path_prefix) == 552);
static_assert(offsetof(reverse_proxy_group_info_t, regexp) == 808);
static_assert(offsetof(reverse_proxy_group_info_t, set_host_header) == 1832);
static_assert(offsetof(reverse_proxy_group_info_t, rewrite_redirect) == 2088);
static_assert(offsetof(reverse_proxy_group_info_t, rewrite_redirect_entries) == 6184);
static_assert(offsetof(reverse_proxy_group_info_t, rewrite_cookie_domain) == 6188);
static_assert(offsetof(reverse_proxy_group_info_t, rewrite_cookie_path) == 6444);
static_assert(offsetof(reverse_proxy_group_info_t, options) == 6700);
static_assert(offsetof(reverse_proxy_group_info_t, rewrite_html_max_size) == 6704);
static_assert(offsetof(reverse_proxy_group_info_t, rewrite_html_url) == 6708);
static_assert(offsetof(reverse_proxy_group_info_t, rewrite_html_url_entries) == 14900);
static_assert(offsetof(reverse_proxy_group_info_t, html_url) == 14904);
static_assert(offsetof(reverse_proxy_group_info_t, html_url_entries) == 31288);
static_assert(offsetof(reverse_proxy_group_info_t, sessionid_cookie_key) == 31292);
static_assert(offsetof(reverse_proxy_group_info_t, flexible_sticky_session_routing) == 31548);
static_assert(offsetof(reverse_proxy_group_info_t, rproxy_entries) == 31552);
static_assert(offsetof(reverse_proxy_group_info_t, rproxy_no) == 31556);
static_assert(offsetof(reverse_proxy_group_info_t, ov_routing_cookie_key) == 31812);
static_assert(offsetof(reverse_proxy_group_info_t, session_routing_groupid) == 32068);
static_assert(offsetof(reverse_proxy_group_info_t, lb_backup) == 32324);
static_assert(offsetof(reverse_proxy_group_info_t, lb_backup_rproxy_no) == 32356);
static_assert(offsetof(reverse_proxy_group_info_t, failback_check_time) == 32360);
static_assert(offsetof(reverse_proxy_group_info_t, routing_method) == 32364);
static_assert(offsetof(reverse_proxy_group_info_t, access_ind) == 32368);
static_assert(offsetof(reverse_proxy_group_info_t, authent_ind) == 32372);
static_assert(offsetof(reverse_proxy_group_info_t, headers_ind) == 32376);
static_assert(offsetof(reverse_proxy_group_info_t, set_ssl_sni) == 32440);

// The handler's dynamic route of a push server, reached from its reverse_proxy_info_t.
struct dy_rpinfo_s;

// One REVERSE_PROXY. dyrp is a handler-local pointer (0 in the file). The record keeps 4-byte alignment so
// that it can sit at any 4-byte position of a node block, as every other record does.
#pragma pack(push, 4)
struct reverse_proxy_info_t {
  int32_t _padding_tmp;                    // unused, 0
  int32_t no;                              // position of the REVERSE_PROXY (0-based)
  int32_t vhost_count;                     // number of entries in vhostno
  int32_t vhostno[64];                     // positions of the VHOST records named by VhostName
  char name[32];                           // Name
  char path_prefix[256];                   // PathPrefix
  char server_path_prefix[256];            // ServerPathPrefix
  char regexp[1024];                       // RegExp
  char set_host_header[256];               // SetHostHeader
  char rewrite_redirect[16][256];          // RewriteRedirect
  int32_t rewrite_redirect_entries;        // number of used rewrite_redirect entries
  char rewrite_cookie_domain[256];         // RewriteCookieDomain
  char rewrite_cookie_path[256];           // RewriteCookiePath
  ov_sockaddr_t server_sa;                 // back-end address (ServerAddress)
  int32_t options;                         // Options
  int32_t rewrite_html_max_size;           // RewriteHtmlMaxSize
  char rewrite_html_url[32][256];          // RewriteHtmlUrl
  int32_t rewrite_html_url_entries;        // number of used rewrite_html_url entries
  char html_url[64][256];                  // HtmlUrl
  int32_t html_url_entries;                // number of used html_url entries
  char sticky_session_routingid[256];      // StickySessionRoutingId
  int32_t rpgno;                           // position of its REVERSE_PROXY_GROUP; -1 none
  char rpgname[32];                        // name of its REVERSE_PROXY_GROUP
  int32_t min_persistent_server_connections; // MinPersistentServerConnections
  int32_t max_persistent_server_connections; // MaxPersistentServerConnections
  int32_t max_websocket_connections;       // MaxWebSocketConnections
  int32_t websocket_session_timeout;       // WebSocketSessionTimeout
  int32_t websocket_close_timewait;        // WebSocketCloseTimewait
  int32_t persistent_server_check_time;    // PersistentServerCheckTime
  int32_t persistent_server_timeout;       // PersistentServerTimeout
  char persistent_server_check_url[256];   // PersistentServerCheckUrl
  int32_t proxy_sslflag;                   // ProxySslFlag
  int32_t proxy_ssl_ind;                   // position of the PROXY_SSL record named by ProxySslName; -1 none
  int32_t http_inbuf_size;                 // HttpInbufSize
  char routing_cookie_path[256];           // empty in the file
  int32_t access_ind;                      // position of the ACCESS record named by AccessName; -1 none
  int32_t authent_ind;                     // position of the AUTHENT record named by AuthentName; -1 none
  int32_t connect_timeout;                 // ConnectTimeout
  int32_t connect_retry_count;             // ConnectRetryCount
  int32_t use_hidden_path;                 // UseHiddenPath
  char realpath_key[32];                   // RealPathKey
  int32_t headers_ind[16];                 // positions of the HEADERS records named by Headers; unused entries -1
  int32_t log_ind[5];                      // positions of the LOGGING records named by Logging; unused entries -1
  int32_t errlog_ind;                      // position of the LOGGING record named by ErrorLog; -1 none
  int32_t websocket_error_service_server_no; // -1 in the file; resolved at run time by the handler
  char websocket_error_service_server[32]; // WebSocketErrorServiceServer
  char websocket_error_service_name[64];   // WebSocketErrorServiceName
  struct dy_rpinfo_s *dyrp;                // 0 in the file
  char set_ssl_sni[256];                   // SetSslSni
  int32_t compression_entries;             // number of used compression entries
  svr_compression_config compression[32];  // Compression
  int32_t compression_minsize;             // CompressionMinSize
};
static_assert(sizeof(reverse_proxy_info_t) == 37008);
static_assert(offsetof(reverse_proxy_info_t, _padding_tmp) == 0);
static_assert(offsetof(reverse_proxy_info_t, no) == 4);
static_assert(offsetof(reverse_proxy_info_t, vhost_count) == 8);
static_assert(offsetof(reverse_proxy_info_t, vhostno) == 12);
static_assert(offsetof(reverse_proxy_info_t, name) == 268);
static_assert(offsetof(reverse_proxy_info_t, path_prefix) == 300);
static_assert(offsetof(reverse_proxy_info_t, server_path_prefix) == 556);
static_assert(offsetof(reverse_proxy_info_t, regexp) == 812);
static_assert(offsetof(reverse_proxy_info_t, set_host_header) == 1836);
static_assert(offsetof(reverse_proxy_info_t, rewrite_redirect) == 2092);
static_assert(offsetof(reverse_proxy_info_t, rewrite_redirect_entries) == 6188);
static_assert(offsetof(reverse_proxy_info_t, rewrite_cookie_domain) == 6192);
static_assert(offsetof(reverse_proxy_info_t, rewrite_cookie_path) == 6448);
static_assert(offsetof(reverse_proxy_info_t, server_sa) == 6704);
static_assert(offsetof(reverse_proxy_info_t, options) == 6836);
static_assert(offsetof(reverse_proxy_info_t, rewrite_html_max_size) == 6840);
static_assert(offsetof(reverse_proxy_info_t, rewrite_html_url) == 6844);
static_assert(offsetof(reverse_proxy_info_t, rewrite_html_url_entries) == 15036);
static_assert(offsetof(reverse_proxy_info_t, html_url) == 15040);
static_assert(offsetof(reverse_proxy_info_t, html_url_entries) == 31424);
static_assert(offsetof(reverse_proxy_info_t, sticky_session_routingid) == 31428);
static_assert(offsetof(reverse_proxy_info_t, rpgno) == 31684);
static_assert(offsetof(reverse_proxy_info_t, rpgname) == 31688);
static_assert(offsetof(reverse_proxy_info_t, min_persistent_server_connections) == 31720);
static_assert(offsetof(reverse_proxy_info_t, max_persistent_server_connections) == 31724);
static_assert(offsetof(reverse_proxy_info_t, max_websocket_connections) == 31728);
static_assert(offsetof(reverse_proxy_info_t, websocket_session_timeout) == 31732);
static_assert(offsetof(reverse_proxy_info_t, websocket_close_timewait) == 31736);
static_assert(offsetof(reverse_proxy_info_t, persistent_server_check_time) == 31740);
static_assert(offsetof(reverse_proxy_info_t, persistent_server_timeout) == 31744);
static_assert(offsetof(reverse_proxy_info_t, persistent_server_check_url) == 31748);
static_assert(offsetof(reverse_proxy_info_t, proxy_sslflag) == 32004);
static_assert(offsetof(reverse_proxy_info_t, proxy_ssl_ind) == 32008);
static_assert(offsetof(reverse_proxy_info_t, http_inbuf_size) == 32012);
static_assert(offsetof(reverse_proxy_info_t, routing_cookie_path) == 32016);
static_assert(offsetof(reverse_proxy_info_t, access_ind) == 32272);
static_assert(offsetof(reverse_proxy_info_t, authent_ind) == 32276);
static_assert(offsetof(reverse_proxy_info_t, connect_timeout) == 32280);
static_assert(offsetof(reverse_proxy_info_t, connect_retry_count) == 32284);
static_assert(offsetof(reverse_proxy_info_t, use_hidden_path) == 32288);
static_assert(offsetof(reverse_proxy_info_t, realpath_key) == 32292);
static_assert(offsetof(reverse_proxy_info_t, headers_ind) == 32324);
static_assert(offsetof(reverse_proxy_info_t, log_ind) == 32388);
static_assert(offsetof(reverse_proxy_info_t, errlog_ind) == 32408);
static_assert(offsetof(reverse_proxy_info_t, websocket_error_service_server_no) == 32412);
static_assert(offsetof(reverse_proxy_info_t, websocket_error_service_server) == 32416);
static_assert(offsetof(reverse_proxy_info_t, websocket_error_service_name) == 32448);
static_assert(offsetof(reverse_proxy_info_t, dyrp) == 32512);
static_assert(offsetof(reverse_proxy_info_t, set_ssl_sni) == 32520);
static_assert(offsetof(reverse_proxy_info_t, compression_entries) == 32776);
static_assert(offsetof(reverse_proxy_info_t, compression) == 32780);
static_assert(offsetof(reverse_proxy_info_t, compression_minsize) == 37004);
#pragma pack(pop)
static_assert(alignof(reverse_proxy_info_t) == 4);

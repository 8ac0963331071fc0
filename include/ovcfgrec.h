/*
 * Fixes the byte layout of configuration sections, so that the code that fills a record and the
 * code that reads it back agree on where a member lies. Records refer to one another as text, by
 * name, and as a number in members ending in _ind or no. The binding pass stands between filling
 * and use: it sets the svc pointers and expands address texts into arrays, so those members mean
 * something only after it has run. The static_asserts pin sizes and a few offsets; two members of
 * equal size can change places unnoticed, so member order has to be kept by hand.
 */
#pragma once
// Parsed configuration records: one fixed-size record per subsection of the source, one type per
// section kind. The compiler fills them and writes them byte for byte into part 1 of the compiled
// file, and every tool reads them back the same way, so their sizes are part of the file format and
// must never change. Text fields are NUL-terminated arrays; numbers are 32-bit; -1 means "not set";
// name lists hold consecutive NUL-terminated items ended by an empty one. The only pointer is the
// `svc` of the URI and EXT records, which the binding pass sets and which means nothing on disk.

#include <cstddef>
#include <cstdint>

#include "ovconfig_host.h"  // svr_compression_config
#include "ovconfig_node.h"  // userdir_info_t, allowdeny_s
#include "ovconfig_tls.h"   // CertificateList, KeyList, RandomFile
#include "ovsockaddr.h"     // ov_sockaddr_t

struct svc_config_s;

// ---------------------------------------------------------------------------------------------
// DOMAIN: domain-wide settings (one record).
struct domain_config_s {
  char name[32];
  int nliveinq;
  int nkivchkint;
  int domain_id;
  // Bounds svc_config_s::svci: with 1024 slots a service's slot runs from 0 to 1023. A different
  // size can put the same name in another slot, so svci values go together with the maxsvc they
  // were computed for.
  int maxsvc;  // size of the service hash table, a power of two
  int nodecpc;
  int cloud_friend_web_servers;
  int cloud_friend_zsv_servers;
  int cloud_connection_balance;
  ov_sockaddr_t cloud_das_sa;
  char cloud_service_group_id[32];
  char cloud_cluster_id[64];
  char cloud_product_id[64];
  ov_sockaddr_t cloud_master_sa;
  int line;
};
// This total also pins ov_sockaddr_t: the other members take 228 bytes, which leaves 264 for
// cloud_das_sa and cloud_master_sa, 132 each. Growing that type breaks this assert and that of
// every other record embedding it.
static_assert(sizeof(domain_config_s) == 492);

// ---------------------------------------------------------------------------------------------
// NODE: one record per host of the domain.
struct node_config_s {
  int no;
  char name[128];
  char nodename[128];
  char user[32];
  char group[32];
  char hostname[128];
  char admin[128];
  char docroot[256];
  char svrroot[256];
  int method;
  int shmkey;
  int kiv;
  int kivq_timeout;
  int nodeport;
  int port[100];
  int zsvport;
  int zsvsslport;
  int zsvsslflag;
  char zsvsslname[32];
  int racport;
  int sslflag;
  char sslname[32];
  int timeout;
  int initial_connection_timeout;
  int request_header_timeout;
  int request_body_timeout;
  int clichk_intval;
  int cache_key;
  int max_cache_memory_size;
  int cache_entry;
  int cache_max_file_size;
  int cache_max_compress_size;
  int cache_refresh_image;
  int cache_refresh_html;
  int cache_refresh_dir;
  int cache_refresh_zsv;
  int cache_refresh_rproxy;
  int request_ring_buf_size;
  int keepalive;
  int keepalive_timeout;
  int keepalive_max;
  int maxuser;
  char orvane_dir[256];
  char appdir[256];
  char pathdir[256];
  char usrlog_dir[256];
  char icondir[256];
  userdir_info_t userdir;
  char envfile[256];
  char moxopt[256];
  char kivopt[256];
  char indexname[256];
  char dirindex[32];
  int options;
  char error_document[256];
  char language_prio[256];
  char logging[256];
  char errorlog[256];
  char syslog[256];
  char filter[256];
  int nodetype;
  // Being a signed int in network byte order, this can read as negative on a little-endian host,
  // for instance when the address ends in the byte 200. Convert it before comparing or doing
  // arithmetic, and do not use its sign as a test for "set".
  int proxy_ipaddr;  // network byte order
  int proxy_port;
  int proxy_option;
  int listen_is_port;
  ov_sockaddr_t listen[100];
  uint32_t ip;  // network byte order
  int ipcperm;
  int logperm;
  int listenbacklog;
  int sendbufsize;
  int recvbufsize;
  int ipc_sendbufsize;
  int ipc_recvbufsize;
  int kiv_ipc_sendbufsize;
  int kiv_ipc_recvbufsize;
  int svr_ipc_sendbufsize;
  int svr_ipc_recvbufsize;
  char mimetypes_conf[256];
  int mimetypes_conf_magic;
  char default_mimetype[128];
  char rpaf_header[256];
  int timeout_status;
  char expires[256];
  int limit_reqbody_high;
  int limit_reqbody_low;
  int limit_reqfields;
  int limit_reqfieldsize;
  int limit_reqline;
  int server_tokens;
  char custom_server[32];
  int service_order;
  int ipc_base_port;
  int ipc_port_rcvtimeout;
  // A gateway name takes at most 32 bytes with its NUL, so the 1024 references tcpgw_ind can hold
  // need at most 1024 × 32 + 1 = 32769 bytes as a name list. The index array, not this text, is
  // the tighter limit.
  char tcpgw[65536];
  int ssl_ind;
  int zsv_ssl_ind;
  int dirind_ind;
  int errdoc_ind[64];
  int log_ind[5];
  int errlog_ind;
  int syslog_ind;
  int filter_ind[64];
  int expires_ind[64];
  int node_options;
  int tcpgw_ind[1024];
  char default_charset[32];
  char zsv_access_name[32];
  int zsv_access_ind;
  int use_etag;
  int status;
  // The source line is not the last member here, nor in the two TLS records, where stapling
  // follows it. Code shared between record kinds has to reach it by member, not as the last int of
  // the record.
  int line;
  int terminate_cgi_upon_client_close;
  int url_rewrite;
  char url_rewrite_config[256];
  char keepalive_error_status_code[256];
  int accesslog_through_mox;
  int max_dechunk_size;
  int htmls_forbids_webinf;
  int pylkiv_sndbufsize;
  int pylkiv_rcvbufsize;
  int use_old_server_flowcontrol;
  int trace_accesslog;
  int check_url;
  char check_url_from[32];
  char check_url_to[32];
  int check_url_zsv_except;
  int ssi_max_depth;
  int handle_unsolicited_reply_from_server;
  int flow_control_client_to_zolt;
  int flow_control_cravel_to_client;
  int force_cache_modification_check;
  int mox_flush_log_interval;
  int drop_logs_mox_hiwat;
  int drop_logs_mox_lowat;
  int debug_kiv_memory;
  int headers_line;
  char headers[256];
  int headers_ind[16];
  int dos_block;
  int dos_block_table_size;
  int dos_block_page_count;
  int dos_block_page_interval;
  int dos_block_site_count;
  int dos_block_site_interval;
  int dos_block_period;
  allowdeny_s dos_block_white_list[256];
  int force_response_10;
  int bind_ipv6_only;
  int zsv_listen_is_zsvport;
  int zsv_ssl_listen_is_zsvsslport;
  ov_sockaddr_t zsv_listen[10];
  ov_sockaddr_t zsv_ssl_listen[10];
  int repeatable_read_cnt_from_svr;
  int repeatable_write_cnt_to_cli;
  int reuseportflag;
  int diskcache_ind;
  char diskcache[32];
  int upper_dir_restrict;
  int check_ping_timeout_status;
  int http2flag;
  int allow_encoded_slashes;
  int proxy_protocol_read;
  int ignore_missing_colon_err;
};
// More than half of these bytes are tcpgw. A copy by value or a local variable costs about 115 KB
// of stack, so hand these records around by pointer or reference.
static_assert(sizeof(node_config_s) == 117352);

// ---------------------------------------------------------------------------------------------
// VHOST: virtual hosts. -1 in a number or flag means the node's setting applies.
struct vhost_config_s {
  int no;
  char name[32];
  char user[32];
  char group[32];
  char hostname[128];
  // A packed name list: the aliases "one" and "two" are stored as one, NUL, two, NUL, NUL, which
  // is 9 bytes. String functions see just the first alias; walk the items until the empty one,
  // within the array's size.
  char hostalias[2048];
  char admin[128];
  char docroot[256];
  // The comma-separated names of the Method keyword are folded into this one int, and
  // korad_method_text turns it back into text for the administration API. A new method therefore
  // needs both directions changed.
  int method;
  int port[100];
  int listen_is_port;
  // In the VHOST table the api column of the Port row reads listen, while the Listen row gives the
  // API nothing. This array has to carry the entries of both keywords for the API to show them
  // all.
  ov_sockaddr_t listen[100];
  int sslflag;
  char sslname[32];
  char appdir[256];
  char usrlog_dir[256];
  char icondir[256];
  userdir_info_t userdir;
  char envfile[256];
  char indexname[256];
  char dirindex[32];
  int options;
  // Text and index array can each run out first. Seven names of 31 characters take 7 × 32 + 1 =
  // 225 bytes and fit; an eighth would need 257. With short names the 64 slots of errdoc_ind are
  // the limit, so check both.
  char error_document[256];
  char logging[256];
  char errorlog[256];
  char filter[256];
  char default_mimetype[128];
  char expires[256];
  int service_order;
  int keepalive;
  int keepalive_timeout;
  // Three cases share this int: -1 takes the node's value, 0 is no limit, and a positive number is
  // a count. Test for -1 first, since a check such as "not above 0" would turn an unset host into
  // an unlimited one.
  int keepalive_max;
  int timeout;
  int ssl_ind;
  int dirind_ind;
  // The api column of the VHOST table passes the lengths of errdoc_ind and log_ind as the literals
  // 64 and 5. Changing either array length means changing the literal there too, as nothing ties
  // the two together.
  int errdoc_ind[64];
  int log_ind[5];
  int errlog_ind;
  int filter_ind[64];
  int expires_ind[64];
  int vhost_options;
  char default_charset[32];
  int url_rewrite;
  char url_rewrite_config[256];
  int status;
  int headers_line;
  char headers[256];
  int headers_ind[16];
  int diskcache_ind;
  // Narrower than its keyword: the VHOST table reads DiskCache with a width of 256, but just 31
  // characters and the NUL fit here. The length must be checked before the copy, which is why the
  // keyword has its own code instead of a plain text store.
  char diskcache[32];
  int check_url;
  char check_url_from[32];
  char check_url_to[32];
  int check_url_zsv_except;
  int proxy_protocol_read;
  // The same narrowing as for diskcache: the keyword's width is 256 and this member holds 31
  // characters plus the NUL.
  char websocket_error_service_server[32];
  char websocket_error_service_name[64];
  int allow_encoded_slashes;
  int line;
};
// A record cleared to zeros is not an unset one, because 0 is a real value in several members (in
// keepalive_max it lifts the limit). Numbers and flags that inherit from the node have to be set
// to -1 before the keywords are stored.
static_assert(sizeof(vhost_config_s) == 21460);

// ---------------------------------------------------------------------------------------------
// SVRGROUP: server groups.
struct svg_config_s {
  int no;
  int vhost_count;
  int vhostno[64];
  char name[32];
  // Holds the names whose numbers belong in vhostno. Sixty-four names of at most 32 bytes each
  // need 64 × 32 + 1 = 2049 bytes, so the 64 slots fill before this text does. The same pair of
  // sizes recurs in the other records that select virtual hosts.
  char vhostname[4096];
  int svrtype;
  int load;
  char appdir[256];
  char usrlog_dir[256];
  char envfile[256];
  char authent_name[32];
  char logging[256];
  char scriptloc[256];
  char scriptargs[256];
  char filter[256];
  char default_mimetype[128];
  char expires[256];
  int authent_ind;
  int log_ind[5];
  int filter_ind[64];
  int expires_ind[64];
  char default_charset[32];
  int cgi;
  int bgi;
  int bksvg;
  int status;
  int use_sapi;
  char sapi_ini_path[256];
  char sapi_module_path[256];
  char lb_servers[256];
  // Has 32 slots, yet lb_servers is 256 bytes, so long names exhaust the text first: seven of 31
  // characters fit, an eighth does not.
  int lb_servers_ind[32];
  int lb_type;
  char lb_backup[32];
  int lb_backup_ind;
  int headers_line;
  char headers[256];
  int headers_ind[16];
  char useragent_regexp[1024];
  ov_sockaddr_t php_fpm_sa;
  int line;
};
static_assert(sizeof(svg_config_s) == 9616);

// ---------------------------------------------------------------------------------------------
// SERVER: servers (process definitions) of a server group.
struct svr_config_s {
  int no;
  // The number form of svgname, and the step that leads from a server to its group; the service
  // record carries an svgno as well. After renumbering groups, each of these copies has to be set
  // again.
  int svgno;
  char name[32];
  char svgname[32];
  char clopt[256];
  int seqno;
  int minproc;
  int maxproc;
  int wsproc;
  char usrlog_dir[256];
  char uridir[256];
  int maxqcount;
  char maxqurl[256];
  int asqcount;
  int flow_control;
  int maxrestart;
  int svrcpc_type;
  int svrcpc;
  int svrtype;
  int http_outbuf_size;
  int http_inbuf_size;
  int maxrequests;
  int svrchktime;
  int schedule;
  int options;
  int reserved;
  int keepalive_timeout;
  int timeout;
  int backup;
  int status;
  char sessionid_cookie_key[256];
  char sessionid_url_key[256];
  int flexible_sticky_session_routing;
  int compression_entries;
  // Just the first compression_entries elements count, so a loop must stop there and not at 32. An
  // element is 132 bytes, and its size enters the asserted totals of the server, reverse proxy and
  // thread records.
  svr_compression_config compression[32];
  int compression_minsize;
  char vhostname[4096];
  int vhost_count;
  int vhostno[64];
  int fcgi_initenv_count;
  // Fixed rows of 256 bytes, not a packed name list: entry n starts at n × 256, holds at most 255
  // characters, and fcgi_initenv_count tells how many rows are in use.
  char fcgi_initenv[32][256];
  int fcgi_kill_timeout;
  int fcgi_kill_max_request;
  int headers_line;
  char headers[256];
  int headers_ind[16];
  int maxqurl_redirect_status;
  int lb_factor;
  int request_level_ping;
  int request_level_ping_timeout;
  int request_level_ping_retry_count;
  int max_zengine_count;
  char webtoken_cookie_key[256];
  int line;
};
static_assert(sizeof(svr_config_s) == 19100);

// ---------------------------------------------------------------------------------------------
// SERVICE: named services; also the body of the dynamic service-addition message.
struct svc_config_s {
  int no;
  int svci;  // hash slot
  int svgno;
  // Room for 15 characters and the NUL. The svcname members of the URI and EXT records have the
  // same 16 bytes, so widening a service name means widening all three, with their asserted sizes
  // and offsets.
  char name[16];
  char svrname[32];
  int priority;
  int svctime;
  int flags;
  int line;
};
static_assert(sizeof(svc_config_s) == 76);
// Three leading ints put name at 12, its 16 bytes put svrname at 28, and another 32 put priority
// at 60. Because the struct is also a message body, sender and receiver have to agree on these
// offsets, not just on the total.
static_assert(offsetof(svc_config_s, name) == 12);
static_assert(offsetof(svc_config_s, svrname) == 28);
static_assert(offsetof(svc_config_s, priority) == 60);

// ---------------------------------------------------------------------------------------------
// DIRECTORY
struct dir_config_s {
  int no;
  char name[32];
  char directory[256];
  char default_mimetype[128];
  char force_mimetype[128];
  char vhostname[4096];
  char access_name[32];
  // An authentication entry can lead on to an access entry of its own, since authent_config_s has
  // an access_name too. A directory can thus reach ACCESS records by two ways: directly through
  // access_name and by way of this name.
  char authent_name[32];
  int vhost_count;
  int vhostno[64];
  int access_ind;
  int authent_ind;
  int options;
  char default_charset[32];
  char error_document[256];
  int errdoc_ind[64];
  int line;
};
static_assert(sizeof(dir_config_s) == 5528);

// ---------------------------------------------------------------------------------------------
// URI
struct uri_config_s {
  int no;
  char name[32];
  char uri[256];
  int match;
  int svrtype;
  char lbsvgname[32];
  char svrname[32];
  char svcname[16];
  char redirect[256];
  int redirect_status;
  int redirect_ind;
  int redirect_nosub;
  char vhostname[4096];
  int vhost_count;
  int vhostno[64];
  char access_name[32];
  char authent_name[32];
  int access_ind;
  int authent_ind;
  int options;
  // An address is valid only in the process that set it. Write the record with 0 here, and run the
  // binding pass again after reading it back, before anything follows the pointer.
  svc_config_s *svc;  // set by the binding pass; 0 in the file
  ov_sockaddr_t scgi_sa;
  int scgi;
  int priority;
  int fcgi;
  int goto_ext;
  int stop_if_noext;
  char ext[256];
  int use_hidden_path;
  char realpath_key[32];
  int use_posvc;
  char preproc_key[32];
  char postproc_key[32];
  char errorproc_key[32];
  int mainproc;
  int match_method;
  int line;
};
// A 4-byte pointer would shift every member after svc and change the record size, so such a build
// could not read the same file. The check stops the build with that reason in place of a bare size
// mismatch.
static_assert(sizeof(void *) == 8, "the URI and EXT record sizes assume 64-bit pointers");
// The members end at 5644 and the pointer's alignment rounds the size up to 5648. Those four
// padding bytes are written out too, so clear the whole record before filling it if equal sources
// are to give equal files.
static_assert(sizeof(uri_config_s) == 5648);
static_assert(offsetof(uri_config_s, svc) == 5080);

// ---------------------------------------------------------------------------------------------
// ALIAS
struct alias_config_s {
  int no;
  char name[32];
  char uri[256];
  char realpath[256];
  int svrtype;
  char vhostname[4096];
  int vhost_count;
  int vhostno[64];
  int options;
  int line;
};
static_assert(sizeof(alias_config_s) == 4916);

// ---------------------------------------------------------------------------------------------
// DIRINDEX
struct dirind_config_s {
  int no;
  // Node and virtual host records refer to this name through a single dirind_ind, not an array, so
  // a host has at most one such entry, unlike its error documents or filters.
  char name[32];
  int options;
  char ignore[256];
  char default_icon[32];
  char description[256];
  char header_file[32];
  char tail_file[32];
  char icon_ext[256];
  int line;
};
static_assert(sizeof(dirind_config_s) == 908);

// ---------------------------------------------------------------------------------------------
// USERLOGFORMAT
struct user_logformat_config_s {
  int no;
  // Shares one namespace with the built-in format names, because log_config_s::format may hold
  // either a format or a name. A user entry with a built-in name would make that text ambiguous.
  char name[32];
  char format[256];
  int line;
};
static_assert(sizeof(user_logformat_config_s) == 296);

// ---------------------------------------------------------------------------------------------
// LOGGING: access logs and the system log.
struct log_config_s {
  int no;
  char name[32];
  char filename[256];
  char format[256];
  int option;
  char env[256];
  int rotate_by_seconds;
  int valid_hours;
  char exclude_by_ext[1024];
  char archive_filename[256];
  char loghandler[256];
  // Five slots, so at most five receivers for one log. Their names need no more than 5 × 32 + 1 =
  // 161 bytes as a list, which loghandler's 256 bytes hold with room to spare.
  int loghandler_ind[5];
  int line;
};
static_assert(sizeof(log_config_s) == 2376);

// ---------------------------------------------------------------------------------------------
// ACCESS
struct access_allowdenyif_config_s {
  char field[256];       // request header name
  char expression[256];  // regular expression
  int line;
};
static_assert(sizeof(access_allowdenyif_config_s) == 516);

struct access_config_s {
  int no;
  char name[32];
  int method;
  int order;
  char allow_s[8960];
  char deny_s[8960];
  // Source text and parsed form are kept side by side. Until the binding pass has run, only
  // allow_s and deny_s say anything, and editing them later has no effect on these arrays without
  // another pass. For 256 entries the 8960 bytes of text allow 35 bytes each on average.
  allowdeny_s allow[256];  // filled from allow_s by the binding pass
  allowdeny_s deny[256];   // filled from deny_s by the binding pass
  int allowif_count;
  int denyif_count;
  // The first allowif_count elements count, and likewise denyif_count for denyif. Each rule
  // carries its own source line, so a message about a bad expression can point at the rule and not
  // just at the section.
  access_allowdenyif_config_s allowif[32];
  access_allowdenyif_config_s denyif[32];
  int line;
};
static_assert(sizeof(access_config_s) == 96056);

// ---------------------------------------------------------------------------------------------
// AUTHENT
struct authent_config_s {
  int no;
  char name[32];
  int type;
  char userfile[256];
  char groupfile[256];
  char access_name[32];
  int access_ind;
  int line;
};
static_assert(sizeof(authent_config_s) == 592);

// ---------------------------------------------------------------------------------------------
// EXT
struct ext_config_s {
  int no;
  char name[32];
  char extension[32];
  char mimetype[128];
  char regexp[1024];
  int match;
  int svrtype;
  char svrname[32];
  char svcname[16];
  char vhostname[4096];
  int vhost_count;
  int vhostno[64];
  char access_name[32];
  char authent_name[32];
  int access_ind;
  int authent_ind;
  int options;
  char charset[32];
  svc_config_s *svc;  // set by the binding pass; 0 in the file
  int flags;
  ov_sockaddr_t scgi_sa;
  int scgi;
  int priority;
  int fcgi;
  int line;
};
static_assert(sizeof(ext_config_s) == 5904);
// charset ends at 5740, which is not a multiple of 8, so four padding bytes come before svc, and
// none are needed at the end. Inserting one int just before svc would fill that gap: the size and
// this offset would stay the same while the meaning of the bytes changed.
static_assert(offsetof(ext_config_s, svc) == 5744);

// ---------------------------------------------------------------------------------------------
// SSL: TLS for client connections.
struct ssl_config_s {
  int no;
  char name[32];
  // Certificates and keys are two parallel arrays of four, so one server entry can offer several
  // certificates. The PROXY_SSL record has a single file of each instead, so code for one does not
  // carry over to the other.
  CertificateList ssl_certlist[4];
  KeyList ssl_keylist[4];
  char szCACertificatePath[256];
  char szCACertificateFile[256];
  char szCertificateChainFile[256];
  char szDHParameter[256];
  int nVerifyDepth;
  int nVerifyClient;
  int bFakeBasicAuth;
  int protocols;
  char szReqCiphers[1024];
  char szReqCiphersV1_3[1024];
  RandomFile sRandomFile;
  RandomFile sRandomFilePC;
  char szPassPhraseDialog[256];
  int nPassPhraseDialogType;
  char szCryptoDevice[256];
  int renegotiation_level;
  int options;
  int bSSLServerCipherPref;
  int line;
  int stapling;
};
static_assert(sizeof(ssl_config_s) == 6228);

// ---------------------------------------------------------------------------------------------
// PROXY_SSL: TLS toward back ends.
struct proxy_ssl_config_s {
  int no;
  char name[32];
  char szCACertificatePath[256];
  char szCACertificateFile[256];
  char szCertificateFile[256];
  char szKeyFile[256];
  char szCertificateChainFile[256];
  char szPassPhraseDialog[256];
  int nPassPhraseDialogType;
  int nVerifyDepth;
  int nVerify;
  int protocols;
  char szReqCiphers[1024];
  char szReqCiphersV1_3[1024];
  int nCheckPeerCN;
  int nCheckPeerValidPeriod;
  int options;
  int line;
  int stapling;
};
static_assert(sizeof(proxy_ssl_config_s) == 3656);

// ---------------------------------------------------------------------------------------------
// ERRORDOCUMENT
struct errdoc_config_s {
  int no;
  char name[32];
  // The end mark takes a slot, leaving room for 63 codes: 404 and 500 are stored as 404, 500, -1.
  // Zero does not end the list, so an array that was merely cleared has no end; write the negative
  // element even when there are no codes.
  int status[64];  // int list ended by the first negative element
  char url[256];
  int line;
};
static_assert(sizeof(errdoc_config_s) == 552);

// ---------------------------------------------------------------------------------------------
// FILTER: ISAPI filters.
struct filter_config_s {
  int no;
  char name[32];
  char realpath[256];
  int options;
  int line;
};
static_assert(sizeof(filter_config_s) == 300);

// ---------------------------------------------------------------------------------------------
// EXPIRES
struct expires_config_s {
  int no;
  char name[32];
  char mimetype[128];
  char url[256];
  char directory[256];
  char files[256];
  // Selects the moment expires_time is added to. With 3600, code 2 gives an hour from the request,
  // while code 1 gives an hour from the last change of the file, which for an old file is already
  // past.
  int expires_code;  // 1 modification, 2 access
  int expires_time;  // seconds
  int line;
};
static_assert(sizeof(expires_config_s) == 944);

// ---------------------------------------------------------------------------------------------
// TCPGW: TCP gateways.
struct tcpgw_config_s {
  int no;
  char name[32];
  int port[100];
  int listen_is_port;
  ov_sockaddr_t listen[100];
  int sslflag;
  char sslname[32];
  int timeout;
  // The back-end addresses, in the same number as the listening ones. The two arrays of 100 × 132
  // = 13200 bytes make up nearly all of the record.
  ov_sockaddr_t server_sa[100];
  int check_alive_time;
  int connect_timeout;
  int connect_try;
  int connect_direction;
  int schedule;
  int options;
  char access_name[32];
  int ssl_ind;
  int access_ind;
  int client_connection_log;
  int proxy_protocol;
  int line;
};
static_assert(sizeof(tcpgw_config_s) == 26956);

// ---------------------------------------------------------------------------------------------
// REVERSE_PROXY_GROUP
struct reverse_proxy_group_config_s {
  int no;
  int vhost_count;
  int vhostno[64];
  char name[32];
  char vhostname[4096];
  char path_prefix[256];
  char server_path_prefix[256];
  char regexp[1024];
  char set_host_header[256];
  // Counted rows of 256 bytes, as are rewrite_html_url and html_url below. Each has its own length
  // (16, 32 and 64) and its own _entries count, so a bound must never be borrowed from a
  // neighbour.
  char rewrite_redirect[16][256];
  int rewrite_redirect_entries;
  char rewrite_cookie_domain[256];
  char rewrite_cookie_path[256];
  int options;
  int rewrite_html_max_size;
  char rewrite_html_url[32][256];
  int rewrite_html_url_entries;
  char html_url[64][256];
  int html_url_entries;
  char sessionid_cookie_key[256];
  int flexible_sticky_session_routing;
  int rproxy_entries;
  // The link between group and members is kept from both sides: the group lists its proxies here,
  // and each proxy names its group in rpgno and rpgname. Code that adds or removes a member has to
  // update both.
  int rproxy_no[64];
  char ov_routing_cookie_key[256];
  char lb_backup[32];
  int lb_backup_rproxy_no;
  int failback_check_time;
  char access_name[32];
  char authent_name[32];
  int access_ind;
  int authent_ind;
  int headers_line;
  char headers[256];
  int headers_ind[16];
  char set_ssl_sni[256];
  int line;
};
static_assert(sizeof(reverse_proxy_group_config_s) == 36860);

// ---------------------------------------------------------------------------------------------
// REVERSE_PROXY
struct reverse_proxy_config_s {
  int no;
  int vhost_count;
  int vhostno[64];
  char name[32];
  char vhostname[4096];
  char path_prefix[256];
  char server_path_prefix[256];
  char regexp[1024];
  char set_host_header[256];
  char rewrite_redirect[16][256];
  int rewrite_redirect_entries;
  char rewrite_cookie_domain[256];
  char rewrite_cookie_path[256];
  // Up to this point the layout equals that of reverse_proxy_group_config_s. From here on the
  // offsets differ, options for one lying 132 bytes further, so a pointer to one record cannot
  // stand in for the other.
  ov_sockaddr_t server_sa;
  int options;
  int rewrite_html_max_size;
  char rewrite_html_url[32][256];
  int rewrite_html_url_entries;
  char html_url[64][256];
  int html_url_entries;
  char sticky_session_routingid[256];
  int rpgno;
  char rpgname[32];
  int min_persistent_server_connections;
  int max_persistent_server_connections;
  int max_websocket_connections;
  int websocket_session_timeout;
  int websocket_close_timewait;
  int persistent_server_connections;
  int persistent_server_check_time;
  int persistent_server_timeout;
  char persistent_server_check_url[256];
  int proxy_sslflag;
  char proxy_sslname[32];
  int proxy_ssl_ind;
  int http_inbuf_size;
  char access_name[32];
  char authent_name[32];
  int access_ind;
  int authent_ind;
  int connect_timeout;
  int connect_retry_count;
  int use_hidden_path;
  char realpath_key[32];
  int headers_line;
  char headers[256];
  int headers_ind[16];
  char logging[256];
  char errorlog[256];
  int log_ind[5];
  int errlog_ind;
  char websocket_error_service_server[32];
  char websocket_error_service_name[64];
  char set_ssl_sni[256];
  int compression_entries;
  svr_compression_config compression[32];
  int compression_minsize;
  int line;
};
static_assert(sizeof(reverse_proxy_config_s) == 41708);

// ---------------------------------------------------------------------------------------------
// LOGLEVEL: settings of one system logger.
struct loglevel_config_s {
  int no;
  char name[256];
  char level[256];
  int inmemory;
  int inmemory_count;
  int inmemory_index;
  char options[256];
  int rotatebyseconds;
  int rotatebyfilesize_high;
  int rotatebyfilesize_low;
  int include_ssl_dump;
  int line;
};
static_assert(sizeof(loglevel_config_s) == 804);

// ---------------------------------------------------------------------------------------------
// HEADERS: header rules.
struct headers_config_s {
  int no;
  // Other records list these names in 256-byte headers members. There a name needs its NUL and the
  // list's end mark as well, so the longest one that can be referred to has 254 characters,
  // although 255 fit here.
  char name[256];
  int action;
  char field_name[256];
  char field_value[1024];
  char status_code[256];
  char regexp[1024];
  char field_regexp[2048];
  int line;
};
static_assert(sizeof(headers_config_s) == 4876);

// ---------------------------------------------------------------------------------------------
// PRECEDING_COMMAND: a command put in front of the start of a process kind.
struct preceding_command_config_s {
  int no;
  char name[256];
  char command[100][256];
  // Row n is one string of at most 255 characters, and command_entries says how many of the 100
  // rows are in use. The rows take 25600 of the record's 25872 bytes.
  int command_entries;
  int options;
  int line;
};
static_assert(sizeof(preceding_command_config_s) == 25872);

// ---------------------------------------------------------------------------------------------
// KIV_THREAD: the handler's thread pools.
struct kiv_thread_config_s {
  int no;
  char name[32];
  int worker_threads;
  int sendfile_threads;
  int acceptor_threads;
  int accesslog_thread;
  int sslhandshake_byworker;
  int read_buf_size;
  int sendfile_threshold;
  // Derived from html_svgname, so it has no meaning in a record that has not been bound yet.
  int html_svgno;  // set by the binding pass
  char html_svgname[32];
  // Counts the elements of htmls_compression in spite of the shorter name; keep the two in step.
  int compression_entries;
  svr_compression_config htmls_compression[32];
  int htmls_compression_minsize;
  int schedule;
  int line;
};
static_assert(sizeof(kiv_thread_config_s) == 4340);

// ---------------------------------------------------------------------------------------------
// DISK_CACHE
struct disk_cache_config_s {
  int no;
  // The diskcache members of node and virtual host records are 32 bytes as well, so a name that
  // fits here can be referred to in full. Widening it means widening those too.
  char name[32];
  char cacheroot[256];
  int dir_levels;
  int min_file_size;
  int max_file_size_high;
  int max_file_size_low;
  int refresh_time;
  int retry_wait_cnt;
  int line;
};
static_assert(sizeof(disk_cache_config_s) == 320);

// ---------------------------------------------------------------------------------------------
// PLUGIN: HTTP plug-ins.
struct plugin_config_s {
  int no;
  char name[32];
  char mox_realpath[256];
  char kiv_realpath[256];
  char config_path[256];
  int type;
  char path_prefix[256];
  char user_key[256];
  int websocket_session_timeout;
  char websocket_error_service_server[32];
  char websocket_error_service_name[64];
  char websocket_pre_service_name[64];
  int line;
};
static_assert(sizeof(plugin_config_s) == 1488);

// ---------------------------------------------------------------------------------------------
// APIGW
struct apigw_config_s {
  int no;
  char name[32];
  char script_engine[16];
  int min_api_server_connections;
  int always_reload_handler;
  // Refers to a PROXY_SSL entry, the settings for TLS toward back ends, and not to an SSL entry
  // for client connections; proxy_ssl_ind is its number form.
  char proxy_sslname[32];
  int proxy_ssl_ind;
  int headers_line;
  char headers[256];
  int headers_ind[16];
  int statistics_update_time;
  int line;
};
static_assert(sizeof(apigw_config_s) == 428);

// ---------------------------------------------------------------------------------------------
// LOGHANDLER: remote receivers of access-log records.
struct loghandler_config_s {
  int no;
  char name[32];
  ov_sockaddr_t server_sa;
  int connect_timeout;
  int reconnect_time;
  int timeout;
  int protocol;
  char resource[64];
  int line;
};
static_assert(sizeof(loghandler_config_s) == 252);

// ---------------------------------------------------------------------------------------------
// IPGROUP: named address lists.
struct ipgroup_config_s {
  int no;
  char name[32];
  // Has the same 8960 bytes as allow_s, deny_s and AllowIp_s, so the text of a full group fits
  // into any of them. Keep the four sizes together when one changes.
  char ip[8960];
  int line;
};
static_assert(sizeof(ipgroup_config_s) == 9000);

// ---------------------------------------------------------------------------------------------
// ADMIN: the administration and web-status listener.
struct admin_config_s {
  int no;
  char name[32];
  int port[100];
  int listen_is_port;
  ov_sockaddr_t listen[100];
  char WebStatusPath[256];
  char AllowIp_s[8960];
  // Usable only after binding, like the arrays of the ACCESS record. Its 256 elements of 88 bytes
  // take 22528 bytes, about half of this record.
  allowdeny_s AllowIp[256];  // filled from AllowIp_s by the binding pass
  int sslflag;
  char sslname[32];
  int ssl_ind;
  int line;
};
static_assert(sizeof(admin_config_s) == 45428);

#pragma once
// The compiled configuration file as every tool reads it, and the file-name rules they share.
//
// Part 1 of the file (all integers 32-bit, host byte order):
//   0        L  = bytes from offset 4 to the end of part 1
//   4        A  = 132 + the bytes of all records
//   8        section_count[33]
//   140      the records, kind by kind in section-number order, each as it lies in memory but
//            with its pointer members 0 (a reader never follows one)
//   8 + A    the marker OV_CFG_FILE_MARKER
//   12 + A   the source text, every byte XOR-ed with OV_CFG_SCRAMBLE (L - A - 8 bytes)
// Part 2 (the shared-memory image, starting with system_info_t) begins at L + 4.

#include <cstddef>
#include <cstdint>

#include "ovcfgrec.h"
#include "ovconfig.h"
#include "ovsection.h"

constexpr int OV_CFG_KINDS = SEC_EOF;
constexpr int32_t OV_CFG_FILE_MARKER = 0x20050909;
// The one byte every source byte is combined with; the de-compiler uses the same value.
constexpr unsigned char OV_CFG_SCRAMBLE = 0x5a;
// Offset of the first record: L, A and the 33 counts.
constexpr int OV_CFG_RECORDS_OFFSET = 8 + 4 * OV_CFG_KINDS;

// Record sizes of the 33 kinds in section-number order (part of the file format).
extern const int ov_cfg_record_size[OV_CFG_KINDS];

// What config_read fills. The arrays belong to the caller and are never freed; a kind without
// records has a null conf entry and its named view keeps its previous value.
extern int section_count[OV_CFG_KINDS];
extern void *conf[OV_CFG_KINDS];
extern system_info_t ovsysinfo;
extern domain_config_s *domain;
extern node_config_s *node;
extern vhost_config_s *vhost;
extern svg_config_s *svg;
extern svr_config_s *svr;
extern svc_config_s *svc;
extern dir_config_s *dir;
extern uri_config_s *uri;
extern alias_config_s *alias;
extern dirind_config_s *dirind;
extern user_logformat_config_s *userlogformat;
extern log_config_s *hlog;
extern access_config_s *accessc;
extern authent_config_s *authent;
extern ext_config_s *ext;
extern ssl_config_s *ssl;
extern proxy_ssl_config_s *proxy_ssl;
extern errdoc_config_s *errdoc;
extern filter_config_s *filter;
extern expires_config_s *expires;
extern tcpgw_config_s *tcpgw;
extern reverse_proxy_group_config_s *reverse_proxy_group;
extern reverse_proxy_config_s *reverse_proxy;
extern loglevel_config_s *loglevel;
extern headers_config_s *headers;
extern preceding_command_config_s *preceding_command;
extern kiv_thread_config_s *kiv_thread;
extern disk_cache_config_s *disk_cache;
extern plugin_config_s *plugin;
extern apigw_config_s *apigw;
extern loghandler_config_s *loghandler;
extern admin_config_s *admin;

// Reads part 1 and the image header of the compiled file at path: 1, or -1 after a coded message
// (COM-00002 to COM-00007). Views set before a failure must not be used.
int config_read(const char *path);

// Releases the arrays of the last config_read and clears conf and every named view.
void config_free();

// Path of the compiled file (or of the source file) called name: a name beginning with "/" as it
// is, any other ORVANEDIR + "/" (when missing) + "config/" + name. 1, or -1 with COM-00001 when
// ORVANEDIR is unset (or COM-00008 when the path does not fit the size bytes of path).
int get_config_filename(char *path, const char *name, size_t size = 256);
int get_config_infilename(char *path, const char *name, size_t size = 256);

// The installation directory: ORVANEDIR, or else ZOLT_WSDIR, which is then exported as ORVANEDIR
// so that the programs started later find it. Null when neither is set (or the export fails).
const char *_set_orvanedir();

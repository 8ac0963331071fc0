#pragma once
// The section printers of the configuration report and the row helpers they share. Each printer
// writes entry i of its section through the emitter: the console head line and fields, or the
// keys of the entry's JSON object.

#include "adm_config.h"

void cfg_domain(cfg_emit &e, int i);
void cfg_node(cfg_emit &e, int i);
void cfg_kiv_thread(cfg_emit &e, int i);
void cfg_admin(cfg_emit &e, int i);
void cfg_server(cfg_emit &e, int i);
void cfg_tcpgw(cfg_emit &e, int i);
void cfg_disk_cache(cfg_emit &e, int i);
void cfg_vhost(cfg_emit &e, int i);
void cfg_svrgroup(cfg_emit &e, int i);
void cfg_service(cfg_emit &e, int i);
void cfg_uri(cfg_emit &e, int i);
void cfg_ext(cfg_emit &e, int i);
void cfg_directory(cfg_emit &e, int i);
void cfg_alias(cfg_emit &e, int i);
void cfg_logging(cfg_emit &e, int i);
void cfg_loglevel(cfg_emit &e, int i);
void cfg_userlogformat(cfg_emit &e, int i);
void cfg_access(cfg_emit &e, int i);
void cfg_authent(cfg_emit &e, int i);
void cfg_errordocument(cfg_emit &e, int i);
void cfg_expires(cfg_emit &e, int i);
void cfg_dirindex(cfg_emit &e, int i);
void cfg_filter(cfg_emit &e, int i);
void cfg_ipgroup(cfg_emit &e, int i);
void cfg_headers(cfg_emit &e, int i);
void cfg_preceding_command(cfg_emit &e, int i);
void cfg_apigw(cfg_emit &e, int i);
void cfg_plugin(cfg_emit &e, int i);
void cfg_loghandler(cfg_emit &e, int i);
void cfg_ssl(cfg_emit &e, int i);
void cfg_proxy_ssl(cfg_emit &e, int i);
void cfg_reverse_proxy_group(cfg_emit &e, int i);
void cfg_reverse_proxy(cfg_emit &e, int i);

struct bit_word {
  unsigned bit;
  const char *word;
};
// The words of the bits set in value (any: any bit of a word's mask), joined by ", ".
std::string bit_words(unsigned value, std::span<const bit_word> words, bool any = false);
// What follows a console label: " = ", or a blank alone after a label that ends with "=" (the
// few labels written without a blank before it).
const char *eq(const char *label);
// A fixed-width text field up to its first NUL.
std::string fixed_text(const char *field, size_t width);
// A name list packed as NUL-ended texts, ended by an empty one, within width bytes; the first
// name also goes to *first.
std::string packed_join(const char *list, size_t width, const char *sep, std::string *first = nullptr);
// A packed list as one quoted line joined by ", " (JSON: array); CR_CSET / CR_JSET: only when it
// has a name.
void packed_list(cfg_emit &e, const char *label, const char *key, const char *list, size_t width, unsigned f);
// A packed list as one quoted console line joined by ", "; the JSON carries its first name only.
void packed_first(cfg_emit &e, const char *label, const char *key, const char *list, size_t width);
// The head line "    LABEL(i): Name = name" and the JSON name of an entry.
void entry_head(cfg_emit &e, const char *label, int i, const char *name);
// UserDir of a node or virtual host (console lines, always when asked; JSON array when set).
void userdir(cfg_emit &e, const userdir_info_t &u, bool always);
// The quoted names of the virtual hosts by number, when there is one (JSON: array).
void vhosts(cfg_emit &e, const char *label, const char *key, const int32_t *vhostno, int count, unsigned f = CR_BOTH);
// Long status name of server svri in the first handler's statistics ("" outside the section).
const char *svr_status_name(int svri);

// get_httpoptions as the back end words it: the list ends at GATEWAY.
std::string httpoptions_backend(int options);
// A charset: "Off" for a first byte of 1, else the text, quoted; only when set.
void charset(cfg_emit &e, const char *label, const char *key, const char *value);
// The codes 100 to 599 whose flag byte is set, joined by ","; "all" when every one is (with
// all_word); JSON: an array of integers, or "all".
void status_codes(cfg_emit &e, const char *label, const char *key, const uint8_t *flags, bool all_word);
// CheckURL and, when on, its three companions.
void checkurl(cfg_emit &e, int on, const char *to, const char *from, int zsv_except);
// CompressionMinSize (console: only with entries) and one quoted line per compression entry.
void compression(cfg_emit &e, const char *min_label, const char *min_key, int minsize, const char *label,
                 const char *key, const svr_compression_config *c, int entries);

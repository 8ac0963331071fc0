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

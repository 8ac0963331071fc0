#pragma once
// The HTTP plug-in host: user libraries written against usrinc/plugin.h, loaded one per PLUGIN
// record, each answering requests under its own path prefix. Everything here runs on the
// event-loop thread.
#include <ctime>

#include "kiv_core_tables.h"
#include "ovconfig.h"
#include "plugin.h"

// PLUGIN Type values.
enum { PLUGIN_TYPE_APIGW = 0, PLUGIN_TYPE_WEBSOCKET = 1 };

// The entry points of one loaded library; handle null when its record did not load.
struct kiv_plugin_t {
  void *handle;
  PFN_HTTPREQUESTPROCESS request;
  PFN_HTTPCLIENTEXCEPTION client_exception;
  PFN_TIMERSCHEDULERPROCESS timer;
  PFN_MESSAGEDISTRIBUTE message;
  PFN_TERMINATEPLUGIN terminate;
};

extern int plugin_nevent;           // libraries loaded
extern time_t _plugin_expire_time;  // when the plug-ins' timer is due; 0 at start

// Loads the library at path for PLUGIN record `no` (name for the messages). 1 loaded, 0 not.
int plugin_load(int no, const char *name, const char *path);
// Loads every PLUGIN record's library. 1 when at least one loaded, else 0.
int plugin_init();
// TerminatePlugin(0) and close for every loaded library.
void plugin_terminate();
// SET: terminate, then load again.
void plugin_reload();
// SET of a NODE, DOMAIN or PLUGIN setting: the plug-ins are loaded again.
void plugin_setting_changed(int section, int field);
// The loaded library of PLUGIN record i, or null.
const kiv_plugin_t *plugin_of(int i);

// The plug-in choice for a request path and query (query null when none); upgrade: the request
// asked for an Upgrade. 0 no plug-in (or the first record has no prefix), 1 a record matched
// (its index in *plugini; for a WEBSOCKET record the push id "UserKey=id" in user_id), 2 no
// record matches, -1 a WEBSOCKET record matched without Upgrade or without its UserKey.
int plugin_match_path(const char *path, const char *query, bool upgrade, int *plugini, char *user_id, int size);
// Whole path segments: prefix "/api" takes "/api" and "/api/x", not "/apix".
bool plugin_prefix_matches(const char *prefix, const char *path);

// The timer check, every second: 0 without a plug-in, else 1.
int _chk_plugin(time_t now);
// PLUGIN_MSG 313 from another handler: 1 delivered, 0 not. The message is released.
int distribute_plugin_msg(header_t *hp);

// ---- Requests (kiv_plugin_host.cpp) ----
// The plug-in choice for the client's request: as plugin_match_path; a WEBSOCKET match makes
// the client a plug-in WebSocket client with its push id in context_path.
int plugin_match_pathprefix(cli_t *c, header_t *rhp);
// Event PG_NOTIFY_RECEIVE_REQUEST: hands the request to the client's plug-in; negative: error
// (status and text set on the client), 0: not taken (the request goes on), positive: taken (the
// packet is parked in saved_rhp). Event PG_NOTIFY_CLOSE_CLIENT: HttpClientException.
int plugin_handler(cli_t *c, header_t *rhp, int event);
// The plug-ins' dispatch step for a request to the static server (kiv_plugin_step.cpp).
struct step_result;
step_result plugin_step(cli_t *c);
// Per-request clean-up: a request still with the plug-in gets the close notice, then its record
// is released.
void kiv_plugin_reset_cli_state(cli_t *c);
// Releases the client's request record and its header list.
void plugin_release_request(cli_t *c);
// The client's request packet moves to saved_rhp, where the access log finds it.
void plugin_park_request(cli_t *c);

// ---- Call-backs (kiv_plugin_callbacks.cpp) ----
// The table given to PluginPreProcess, built on first use; null when memory ran out.
OV_PLUGIN_PREPROC *plugin_callback_table();
void plugin_callback_table_free();

#pragma once
// URL rewriting: the rule sets read from the rule files at start, and the evaluation that runs on
// the event loop between the parse of a request head and its service choice. A rule may rewrite
// the request in place, decide the reply at once (a redirect or a forced status), or turn the
// request into a reverse-proxy request to an absolute URL.
//
// Everything here runs on the event-loop thread; the evaluation is not re-entrant.

#include "kiv.h"
#include "ovrewrite.h"

// Restarts (flag N) one evaluation may take; a rule set that loops forever would otherwise hold
// the event loop.
constexpr int URL_REWRITE_MAX_ROUNDS = 10000;
// Request paths of this many bytes or more are refused; also the size of the working buffers.
constexpr int URL_REWRITE_BUF_SIZE = 16384;

// ---- Rule sets (kiv_rewrite_init.cpp) ----

// Reads the rule file of every virtual host with URLRewrite on, then the node's. 0, or -1 after
// KIV-00150 (the first failing file ends the reading).
int url_rewrite_init();
// Releases every rule set (the process end and the tests).
void url_rewrite_fini();
// The rule set that serves virtual host vhosti (the node's for an index out of range); null when
// rewriting is off there or the set is empty.
const url_rewrite_config *url_rewrite_rules_for(int vhosti);
// "Orvane/<major>.<minor>", the value of SERVER_SOFTWARE.
const char *url_rewrite_server_software();

// ---- Evaluation (kiv_rewrite_eval.cpp) ----

// -2 no rules for this request; 0 go on with the request (possibly rewritten, possibly now a
// reverse-proxy request); 1 a reply is decided (status in the client, maybe a Location line in
// its error headers); -1 failure (status 500 in the client).
int url_rewrite(header_t *hp, cli_t *c);
// One rule over the current URI: 0 not applied, 1 applied with a new URI, 2 applied without
// substitution, -1 failure. Runs inside url_rewrite only.
int apply_rewrite_rule(const rewriterule_entry *rule);
// The scheme prefix length of an absolute URI, 0 when the text is not one.
int is_absolute_uri(const char *uri);
// The rewrite step of the request reader: true go on (the service chosen again when the request
// was rewritten); false the reply is sent by url_rewrite_send_response (url_rewrite_return set)
// or the service choice failed.
bool process_rewrite_url(cli_t *c);
// Sends the reply the evaluation decided. 0 queued, -1 no request or no reply.
int url_rewrite_send_response(cli_t *c);

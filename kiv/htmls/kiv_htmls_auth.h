#pragma once
// The handler's authentication: the guarded entries found at start-up, the server-group rule, and
// the 401 challenge. The credential checks a worker runs are the library's (ovauth.h).

#include "kiv_core_tables.h"
#include "ovauth.h"

// Start-up: authent_type from every DIRECTORY, URI, EXT, SVRGROUP and reverse-proxy entry, the
// per-section table, and each guarding section's user file opened once. 0, or -1 when the table
// cannot be made.
int _init_authent();

// Server groups: for a request to group svgno (server type svrtype) that the group's AUTHENT
// section guards, the packet's rcode becomes the section and, unless its access list exempts the
// client, the packet is marked for a worker check (KIVP_RQ_AUTH_ON_WORKER). The section index when
// the request carries no credentials (a challenge must go out now), else -1.
int _svg_authent_needed(header_t *rhp, int svgno, int svrtype);

// Answers 401 with the challenge of section authi. 1.
int send_authent_msg(cli_t *c, int authi);

// The credentials checked on a worker (kiv_htmls_auth_task.cpp): the request rhp is handed over
// (1; -1 no task record), and the completion resumes or answers it. The dispatch step hands over
// a request marked KIVP_RQ_AUTH_ON_WORKER.
int http_auth_request_to_worker(cli_t *c, header_t *rhp);
struct wtask_s;
void http_auth_complete(wtask_s *task);
// A script's local redirect hp of client c's request: when the server passed the request's
// credentials for a section (KIVP_RQ_AUTH_DONE, the section in rcode), the client's request
// remembers it as passed there with these credentials, as the handler's own check does.
void htmls_auth_passed_by_server(cli_t *c, const header_t *hp);
// The context of a credential task whose request passed its section with the same credentials
// already (cli_rare_s::auth_pass): the worker gives that outcome again without a check.
const void *htmls_authent_repeat_mark();
struct step_result;
step_result htmls_worker_auth_step(cli_t *c);

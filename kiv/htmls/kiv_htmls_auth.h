#pragma once
// Basic and Digest authentication against user files: the tables built at start-up, the check a
// worker thread runs for a request that carries credentials, the access rule that exempts a
// client, and the 401 challenge.
//
// The tables are written only at start-up on the event-loop thread; afterwards any worker may
// check any section, and each section's open user file is read only under that section's lock.

#include <sys/stat.h>

#include <cstdio>

#include "kiv_core_tables.h"

// Kinds of entry that name an AUTHENT section (authent_type); 0 means none anywhere.
enum : int {
  AUTHENT_BY_SVRGROUP = 0x4,
  AUTHENT_BY_URI = 0x10,
  AUTHENT_BY_DIR = 0x20,
  AUTHENT_BY_EXT = 0x40,
};

// AUTHENT Type values.
enum : int { AUTHENT_BASIC = 1, AUTHENT_DIGEST = 4 };

// Results of _authent_check.
enum : int { AUTHENT_OK = 0, AUTHENT_REFUSED = -1, AUTHENT_SCHEME_MISMATCH = -2 };

extern int authent_type;

// Start-up: authent_type from every DIRECTORY, URI, EXT and SVRGROUP entry, the per-section
// table, and each guarding section's user file opened once. 0, or -1 when the table cannot be made.
int _init_authent();
// Closes the user files and drops the table (shutdown and tests).
void _fini_authent();

// The section's user file rewound to its start, reopened when its modification time changed;
// null when it is missing, not a regular file or unreadable. The caller holds the section's lock.
FILE *authent_file_open(int authi);

// Worker check of the credentials of request rhp against section authi: AUTHENT_OK,
// AUTHENT_REFUSED (bad or no credentials, unknown user, unreadable file) or
// AUTHENT_SCHEME_MISMATCH (the scheme word is not the section's).
int _authent_check(header_t *rhp, int authi);
int basic_authent_check(header_t *rhp, int authi);
int digest_authent_check(header_t *rhp, int authi);

// -1 when section authi names an ACCESS section, the node has ACCESS entries and that section
// lets the request pass (no authentication needed); 1 otherwise.
int _access_check_for_authent(const header_t *rhp, int authi);

// Server groups: for a request to group svgno (server type svrtype) that the group's AUTHENT
// section guards, the packet's rcode becomes the section and, unless its access list exempts the
// client, the packet is marked for a worker check (KIVP_RQ_AUTH_ON_WORKER). The section index when
// the request carries no credentials (a challenge must go out now), else -1.
int _svg_authent_needed(header_t *rhp, int svgno, int svrtype);

// Answers 401 with the challenge of section authi. 1.
int send_authent_msg(cli_t *c, int authi);

#pragma once
// Basic and Digest authentication against the user files the password tool writes, shared by the
// handler and the script servers: the per-section table of open user files, the credential checks
// and the access rule that exempts a client. Each program decides which entries it guards and how
// it sends the 401 challenge (_make_unauthorized_error_msg gives the text).
//
// The table is built once at start-up; afterwards any thread may check any section, and a
// section's open user file is read only under that section's lock.

#include <cstdio>

#include "ovmsg.h"

// Kinds of entry that name an AUTHENT section (authent_type); 0 means none anywhere.
enum : int {
  AUTHENT_BY_SVRGROUP = 0x4,
  AUTHENT_BY_URI = 0x10,
  AUTHENT_BY_DIR = 0x20,
  AUTHENT_BY_EXT = 0x40,
  AUTHENT_BY_RPROXY = 0x80,
};

// AUTHENT Type values.
enum : int { AUTHENT_BASIC = 1, AUTHENT_DIGEST = 4 };

// Results of _authent_check.
enum : int { AUTHENT_OK = 0, AUTHENT_REFUSED = -1, AUTHENT_SCHEME_MISMATCH = -2 };

extern int authent_type;

// Makes the empty table, one record per AUTHENT section of the image, and clears authent_type.
// 0, or -1 (logged) when it cannot be allocated.
int authent_table_make();
// An entry of kind bit names section authi: the bit joins authent_type and the section's user file
// is opened (a failure is only logged; the file is looked for again at each check). Out-of-range
// sections are ignored.
void authent_guard(int authi, int bit);
// Closes the user files and drops the table (shutdown and tests).
void _fini_authent();

// The section's user file rewound to its start, reopened when its modification time changed;
// null when it is missing, not a regular file or unreadable. The caller holds the section's lock.
FILE *authent_file_open(int authi);

// Check of the credentials of request rhp against section authi: AUTHENT_OK, AUTHENT_REFUSED
// (bad or no credentials, unknown user, unreadable file) or AUTHENT_SCHEME_MISMATCH (the scheme
// word is not the section's).
int _authent_check(header_t *rhp, int authi);
int basic_authent_check(header_t *rhp, int authi);
int digest_authent_check(header_t *rhp, int authi);

// -1 when section authi names an ACCESS section, the node has ACCESS entries and that section
// lets the request pass (no authentication needed); 1 otherwise.
int _access_check_for_authent(const header_t *rhp, int authi);

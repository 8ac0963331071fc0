/*
 * Keeps one row per section kind in a macro list and lets the code that includes it choose what
 * each row becomes. OV_SECTION_KINDS(X) calls X once per row with eight arguments, so a user
 * defines an eight-parameter macro, expands the list and undefines the macro again. The enum below
 * does this with the first argument alone, which makes a row's position its number. A table
 * expanded from the same list therefore has its entries at the indexes the enumerators give.
 * Strings, sizes and counts stay plain arguments that cost nothing until an expansion uses them.
 */
#pragma once
// Section kinds of a configuration source, in the order their records are numbered: the compiler
// builds its section table from this list, and the manager's SET command names the section it
// changes by the same numbers.
//
// The 33 kinds: number, prefix, header, plain name (`sec_name_tab`), required, record size,
// keyword count, code of the unknown-keyword message.
#define OV_SECTION_KINDS(X)                                                                         \
  X(SEC_DOMAIN, domain, "*DOMAIN", "DOMAIN", 1, 492, 20, "CFL-00100")                                \
  X(SEC_NODE, node, "*NODE", "NODE", 1, 117352, 144, "CFL-00126")                                    \
  X(SEC_VHOST, vhost, "*VHOST", "VHOST", 0, 21460, 45, "CFL-00168")                                  \
  X(SEC_SVRGROUP, svg, "*SVRGROUP", "SVRGROUP", 0, 9616, 33, "CFL-00176")                            \
  X(SEC_SERVER, svr, "*SERVER", "SERVER", 0, 19100, 42, "CFL-00194")                                 \
  X(SEC_SERVICE, svc, "*SERVICE", "SERVICE", 0, 76, 6, "CFL-00195")                                  \
  X(SEC_DIRECTORY, dir, "*DIRECTORY", "DIRECTORY", 0, 5528, 11, "CFL-00199")                         \
  X(SEC_URI, uri, "*URI", "URI", 0, 5648, 31, "CFL-00201")                                           \
  X(SEC_ALIAS, alias, "*ALIAS", "ALIAS", 0, 4916, 6, "CFL-00203")                                    \
  X(SEC_DIRINDEX, dirind, "*DIRINDEX", "DIRIND", 0, 908, 8, "CFL-00205")                             \
  X(SEC_USERLOGFORMAT, user_logformat, "*USERLOGFORMAT", "USERLOGFORMAT", 0, 296, 2, "CFL-00580")    \
  X(SEC_LOGGING, log, "*LOGGING", "LOGGING", 0, 2376, 10, "CFL-00206")                               \
  X(SEC_ACCESS, access, "*ACCESS", "ACCESS", 0, 96056, 8, "CFL-00226")                               \
  X(SEC_AUTHENT, authent, "*AUTHENT", "AUTHENT", 0, 592, 5, "CFL-00231")                             \
  X(SEC_EXT, ext, "*EXT", "EXT", 0, 5904, 19, "CFL-00235")                                           \
  X(SEC_SSL, ssl, "*SSL", "SSL", 0, 6228, 21, "CFL-00248")                                           \
  X(SEC_PROXY_SSL, proxy_ssl, "*PROXY_SSL", "PROXY_SSL", 0, 3656, 16, "CFL-00549")                   \
  X(SEC_ERRORDOCUMENT, errdoc, "*ERRORDOCUMENT", "ERRORDOCUMENT", 0, 552, 4, "CFL-00246")            \
  X(SEC_FILTER, filter, "*FILTER", "FILTER", 0, 300, 3, "CFL-00245")                                 \
  X(SEC_EXPIRES, expires, "*EXPIRES", "EXPIRES", 0, 944, 6, "CFL-00243")                             \
  X(SEC_TCPGW, tcpgw, "*TCPGW", "TCPGW", 0, 26956, 16, "CFL-00237")                                  \
  X(SEC_REVERSE_PROXY_GROUP, reverse_proxy_group, "*REVERSE_PROXY_GROUP", "REVERSE_PROXY_GROUP", 0,  \
    36860, 22, "CFL-00543")                                                                          \
  X(SEC_REVERSE_PROXY, reverse_proxy, "*REVERSE_PROXY", "REVERSE_PROXY", 0, 41708, 42, "CFL-00215")  \
  X(SEC_LOGLEVEL, loglevel, "*LOGLEVEL", "LOGLEVEL", 0, 804, 9, "CFL-00212")                         \
  X(SEC_HEADERS, headers, "*HEADERS", "HEADERS", 0, 4876, 7, "CFL-00459")                            \
  X(SEC_PRECEDING_COMMAND, preceding_command, "*PRECEDING_COMMAND", "PRECEDING_COMMAND", 0, 25872,   \
    3, "CFL-00515")                                                                                  \
  X(SEC_KIV_THREAD, kiv_thread, "*KIV_THREAD", "KIV_THREAD", 1, 4340, 12, "CFL-05007")               \
  X(SEC_DISK_CACHE, disk_cache, "*DISK_CACHE", "DISK_CACHE", 0, 320, 7, "CFL-05024")                 \
  X(SEC_PLUGIN, plugin, "*PLUGIN", "PLUGIN", 0, 1488, 11, "CFL-05060")                               \
  X(SEC_APIGW, apigw, "*APIGW", "APIGW", 0, 428, 7, "CFL-05074")                                     \
  X(SEC_LOGHANDLER, loghandler, "*LOGHANDLER", "LOGHANDLER", 0, 252, 7, "CFL-05080")                 \
  X(SEC_IPGROUP, ipgroup, "*IPGROUP", "IPGROUP", 0, 9000, 2, "CFL-05087")                            \
  X(SEC_ADMIN, admin, "*ADMIN", "ADMIN", 0, 45428, 7, "CFL-05098")

// No enumerator is given a value, so counting starts at 0 with the first row: SEC_DOMAIN is 0,
// SEC_NODE 1, SEC_VHOST 2. A row inserted in the middle raises the number of every row after it,
// which changes what a number held by another program or in stored data selects.
enum sec_tok_kind {
#define OV_X_SECTION_ENUM(num, prefix, header, plain, must, size, kw, code) num,
  // Each row leaves its name and a comma, so SEC_EOF can follow directly and takes the next
  // number, which equals the count of rows and serves as the bound of an array indexed by kind.
  OV_SECTION_KINDS(OV_X_SECTION_ENUM)
#undef OV_X_SECTION_ENUM
  SEC_EOF  // 33
};
// Stops the build when a row is added or removed without updating these numbers. Two middle rows
// that trade places still pass, since only the last row and the end are compared, so the order
// within the list has to be kept by hand.
static_assert(SEC_ADMIN == 32 && SEC_EOF == 33);
